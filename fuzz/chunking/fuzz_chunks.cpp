// libFuzzer target for chunking: any bytes, read as a text file is read, must give passages
// that keep the chunking rules. Run by hand, for example:
//   ./build-fuzz/fuzz/fuzz-chunking -max_len=20000 -max_total_time=120 WORK_DIR fuzz/chunking/corpus
// WORK_DIR (any folder outside git) collects what the run finds; fuzz/pick_corpus.py picks the
// few worth keeping. Inputs that break a property belong in fuzz/chunking/corpus/,
// which tests_fuzz_replay replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chunking_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_chunking_invariants(bytes)) {
    std::fprintf(stderr, "chunking rule broken: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
