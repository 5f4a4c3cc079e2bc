#pragma once
// What the office fuzz target checks, and what tests_office replays over its corpus.
//
// An input is one byte of mode, then the rest. Bits 1-2 of the mode choose the reader (docx,
// odt, pptx, odp); bit 0 the container:
//  - clear: the rest is a whole file, read as it is;
//  - set: the rest is parts separated by "\n@@\n", each "name\n" then its bytes, stored
//    uncompressed in a zip built around them (as the workbook fuzz targets do), so that the
//    fuzzer reaches the XML itself, which a compressed, checksummed zip would keep it from.

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/docx.hpp"
#include "documents/readers/odp.hpp"
#include "documents/readers/odt.hpp"
#include "documents/readers/pptx.hpp"
#include "../zip_parts.hpp"

namespace corvia::fuzz {

inline bool office_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The first broken property, or nothing.
inline std::optional<std::string> check_office_invariants(std::string_view input) {
  using documents::DocumentError;
  using Kind = DocumentError::Kind;
  if (input.empty()) return std::nullopt;
  const auto mode = static_cast<unsigned char>(input[0]);
  const std::string bytes = (mode & 1) ? zip_of_parts(input.substr(1)) : std::string(input.substr(1));
  struct Reader {
    std::string_view kind;
    documents::readers::ReadFunction read;
    bool slides;
  };
  static constexpr Reader readers[] = {{"docx", documents::readers::read_docx, false},
                                       {"odt", documents::readers::read_odt, false},
                                       {"pptx", documents::readers::read_pptx, true},
                                       {"odp", documents::readers::read_odp, true}};
  const Reader& reader = readers[(mode >> 1) % 4];
  const auto result = reader.read({bytes, reader.kind, {}});
  const std::string name(reader.kind);
  if (!result) {
    const DocumentError& error = result.error();
    if (error.kind() == Kind::DocumentFailed) {
      if (error.detail().empty() || !office_valid_utf8(error.detail())) return name + ": failure without a readable detail";
      return std::nullopt;
    }
    if (error.kind() == Kind::ProtectedDocument || error.kind() == Kind::ExpandsTooMuch) return std::nullopt;
    return name + ": unexpected error kind: " + error.message();
  }
  std::uint64_t total = 0;
  std::uint64_t number = 0;
  for (const auto& page : *result) {
    total += page.text.size();
    if (!office_valid_utf8(page.text)) return name + ": page text is not UTF-8";
    if (page.section && (page.section->empty() || !office_valid_utf8(*page.section))) return name + ": bad section";
    if (reader.slides) {
      if (page.page != ++number) return name + ": slides not numbered 1, 2, 3…";
    } else {
      if (page.page) return name + ": a text document gave a page number";
      // A part with a section starts with its heading line: "#"s, a space, the section.
      if (page.section) {
        const auto hashes = page.text.find_first_not_of('#');
        if (hashes == 0 || hashes == std::string::npos ||
            !std::string_view(page.text).substr(hashes).starts_with(" " + *page.section + "\n")) {
          return name + ": a part does not start with its heading";
        }
      }
    }
  }
  if (total > documents::limits::max_text_bytes) return name + ": text past the bound";
  return std::nullopt;
}

}  // namespace corvia::fuzz
