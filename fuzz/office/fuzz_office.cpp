// The office readers' fuzz target (docx, odt, pptx, odp): the input format and the properties
// checked are in office_invariants.hpp, which tests_office replays over corpus/. Run by hand:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCORVIA_FUZZ=ON
//   cmake --build build-fuzz --target fuzz-office
//   nice -n 10 ./build-fuzz/fuzz/fuzz-office -max_total_time=600 -rss_limit_mb=2048 fuzz/office/corpus
// Inputs that find something belong in fuzz/office/corpus/.

#include <cstdio>
#include <cstdlib>

#include "office_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_office_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
