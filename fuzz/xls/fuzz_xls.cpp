// libFuzzer target for the xls reader (the input format is in workbook_fuzz.hpp; the seeds
// in corpus/ are whole xls files and their Workbook streams). Run by hand, for example:
//   nice -n 10 ./build-fuzz-sheet/fuzz/fuzz-xls -max_total_time=600 -rss_limit_mb=2048 fuzz/xls/corpus
// Inputs that find something belong in fuzz/xls/corpus/, which tests_spreadsheet replays.

#include <cstdio>
#include <cstdlib>

#include "../xlsx/workbook_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto broken = corvia::fuzz::check_workbook_invariants(input)) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
