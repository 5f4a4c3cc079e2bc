// libFuzzer entry for the rtf, doc and mail readers (input format in legacy_invariants.hpp: the
// first byte picks the reader). Run by hand, for example:
//   ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=fuzz/legacy/lsan.supp \
//     nice -n 10 ./build-fuzz/fuzz/fuzz-legacy -max_total_time=600 -rss_limit_mb=2048 fuzz/legacy/corpus
// (lsan.supp: libgsf's own leak on a damaged OLE2 directory; the slow unwinding lets the leak's
// stack reach libgsf through GLib, which has no frame pointers.)
// CORVIA_FUZZ_LEGACY_READER=rtf|doc|mail gives the whole run to one reader (the first byte is
// then set to pick it; for mail its lowest bit still picks eml or mbox), so that each reader can
// be given its own minutes.
// Inputs that find something belong in fuzz/legacy/corpus/, which tests_legacy replays.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* const only = std::getenv("CORVIA_FUZZ_LEGACY_READER");
  std::string pinned;
  if (only != nullptr && size > 0) {
    pinned.assign(input);
    const auto first = static_cast<unsigned char>(pinned[0]);
    if (std::strcmp(only, "rtf") == 0) pinned[0] = 0;
    else if (std::strcmp(only, "doc") == 0) pinned[0] = 1;
    else if (std::strcmp(only, "mail") == 0) pinned[0] = static_cast<char>(2 + (first & 1));
    input = pinned;
  }
  if (const auto broken = corvia::fuzz::check_legacy_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
