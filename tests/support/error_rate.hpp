#pragma once
// How far recognised text is from the text that was drawn: the edit distance over code
// points divided by the reference's length. Shared by the OCR tests and the PDF benchmark;
// callers fold white space first, each with the folding of the reader they check.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace corvia::testing {

// Levenshtein distance in one row of the table.
inline std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// 0 for a perfect reading; an empty reference counts any recognised text as wholly wrong.
inline double character_error_rate(std::string_view recognised, std::string_view reference) {
  const auto a = text::to_code_points(recognised);
  const auto b = text::to_code_points(reference);
  if (b.empty()) return a.empty() ? 0.0 : 1.0;
  return static_cast<double>(edit_distance(a, b)) / static_cast<double>(b.size());
}

}  // namespace corvia::testing
