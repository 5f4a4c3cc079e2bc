// libFuzzer target for the chat record reader, checker and writer. Run by hand, for example:
//   ./build-fuzz/fuzz/fuzz-chat_records -max_total_time=120 -max_len=4096 \
//     -dict=fuzz/chat_records/chat_records.dict WORK_DIR fuzz/chat_records/corpus
// WORK_DIR (any folder outside git) collects what the run finds; fuzz/pick_corpus.py picks the
// few worth keeping. Inputs that break a property belong in fuzz/chat_records/corpus/,
// which tests_fuzz_replay replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chat_record_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_chat_record_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
