// libFuzzer target for the reader of FTS5's leaf pages. Run by hand:
//   ./build-fuzz/fuzz/fuzz-fts_pages -max_total_time=300 WORK_DIR fuzz/fts_pages/corpus
// The seeds are pages of real indexes written by fuzz/fts_pages/make_seeds.py; inputs that break
// a property belong in fuzz/fts_pages/corpus/, which tests_fuzz_replay replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fts_pages_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_fts_pages_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
