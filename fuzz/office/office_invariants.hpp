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

namespace corvia::fuzz {

inline constexpr std::string_view office_part_separator = "\n@@\n";

inline std::string office_zip_of_parts(std::string_view rest) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (target) zip_source_free(target);
    return {};
  }
  zip_source_keep(target);
  std::vector<std::string> contents;  // libzip reads the data when the archive is closed
  contents.reserve(64);
  while (!rest.empty() && contents.size() < 64) {
    const auto end = rest.find(office_part_separator);
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + office_part_separator.size());
    const auto newline = part.find('\n');
    if (newline == std::string_view::npos || newline == 0) continue;
    const std::string name(part.substr(0, newline));
    contents.emplace_back(part.substr(newline + 1));
    zip_source_t* data = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    if (!data) continue;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(target);
    return out;
  }
  zip_stat_t stat;
  if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
    out.resize(stat.size);
    const zip_int64_t got = zip_source_read(target, out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    zip_source_close(target);
  }
  zip_source_free(target);
  return out;
}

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
  const std::string bytes = (mode & 1) ? office_zip_of_parts(input.substr(1)) : std::string(input.substr(1));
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
