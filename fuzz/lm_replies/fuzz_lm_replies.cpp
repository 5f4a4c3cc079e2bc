// libFuzzer target for the readers of LM Studio's model list and chat replies; every input is
// given to both. Run by hand, for example:
//   ./build-fuzz/fuzz/fuzz-lm_replies -max_total_time=120 -max_len=4096 \
//     -dict=fuzz/lm_replies/lm_replies.dict WORK_DIR fuzz/lm_replies/corpus
// WORK_DIR (any folder outside git) collects what the run finds; fuzz/pick_corpus.py picks the
// few worth keeping. Inputs that break a property belong in fuzz/lm_replies/corpus/,
// which tests_fuzz_replay replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lm_reply_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_lm_reply_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
