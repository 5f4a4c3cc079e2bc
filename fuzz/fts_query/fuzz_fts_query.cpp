// libFuzzer target for the FTS5 match expression built from a search text. Run by hand:
//   ./build-fuzz/fuzz/fuzz-fts_query -max_total_time=120 WORK_DIR fuzz/fts_query/corpus
// WORK_DIR (any folder outside git) collects what the run finds; fuzz/pick_corpus.py picks the
// few worth keeping. Inputs that break a property belong in fuzz/fts_query/corpus/,
// which tests_fuzz_replay replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fts_query_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_fts_query_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
