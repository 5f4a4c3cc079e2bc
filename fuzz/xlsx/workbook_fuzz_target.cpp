// The libFuzzer entry shared by the four workbook targets (fuzz-xls, fuzz-xlsx, fuzz-xlsb,
// fuzz-ods): the input format is in workbook_fuzz.hpp, so each target differs only by the
// seeds of its corpus/ (whole files of its format and their parts, steering the fuzzer to
// that reader). Run by hand, for example:
//   nice -n 10 ./build-fuzz/fuzz/fuzz-ods -max_total_time=600 -rss_limit_mb=2048 fuzz/ods/corpus
// Inputs that find something belong in fuzz/<format>/corpus/, which tests_spreadsheet replays.

#include <cstdio>
#include <cstdlib>

#include "workbook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_workbook_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
