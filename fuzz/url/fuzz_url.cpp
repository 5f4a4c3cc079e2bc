// libFuzzer target for the URL parser and the endpoint guard. Run by hand, for example:
//   ./build-fuzz/fuzz/fuzz-url -max_total_time=120 fuzz/url/corpus
// Inputs that find something belong in fuzz/url/corpus/, which tests_url replays.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_url_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
