// libFuzzer entry for the rtf, doc and mail readers (input format in legacy_invariants.hpp: the
// first byte picks the reader). Run by hand, for example:
//   ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=fuzz/legacy/lsan.supp \
//     nice -n 10 ./build-fuzz/fuzz/fuzz-legacy -max_total_time=600 -rss_limit_mb=2048 fuzz/legacy/corpus
// (lsan.supp: libgsf's own leak on a damaged OLE2 directory; the slow unwinding lets the leak's
// stack reach libgsf through GLib, which has no frame pointers.)
// Inputs that find something belong in fuzz/legacy/corpus/, which tests_legacy replays.

#include <cstdio>
#include <cstdlib>

#include "legacy_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_legacy_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
