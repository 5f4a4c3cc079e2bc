#pragma once
// Reading the fixtures of tests/fixtures/legacy (written by LibreOffice and Python's email
// package, see make.sh there) and comparing texts word by word.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "documents/readers/reader.hpp"

namespace corvia::legacy_tests {

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(CORVIA_SOURCE_DIR) / "tests" / "fixtures" / "legacy" / name;
}

inline std::string fixture(std::string_view name) {
  std::ifstream file(fixture_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The words of a text: runs of ASCII letters and of any non-ASCII character, so that digits
// (page numbers, note citations) and punctuation play no part.
inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || byte >= 0x80;
    if (letter) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

inline std::string joined(const std::vector<documents::ExtractedPage>& pages) {
  std::string out;
  for (const auto& page : pages) out += page.text + "\n";
  return out;
}

}  // namespace corvia::legacy_tests
