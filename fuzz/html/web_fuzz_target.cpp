// The libFuzzer entry of fuzz-html and fuzz-epub (web_fuzz.hpp says the input format; the
// target's name picks the reader). Run by hand, for example:
//   nice -n 10 ./build-fuzz/fuzz/fuzz-html -max_total_time=600 -rss_limit_mb=2048 -timeout=20 fuzz/html/corpus
// Inputs that find something belong in fuzz/<target>/corpus/, which tests_documents replays.

#include <cstdio>
#include <cstdlib>

#include "web_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
#if CORVIA_WEB_FUZZ_EPUB
  const auto broken = corvia::fuzz::check_epub_invariants(input);
#else
  const auto broken = corvia::fuzz::check_html_invariants(input);
#endif
  if (broken) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
