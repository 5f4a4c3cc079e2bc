#pragma once
// What xlsx and xlsb share: the package relationships that say where each part is, the shared
// string table, and A1 cell references.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/limits.hpp"
#include "documents/spreadsheet/workbook.hpp"

namespace corvia::spreadsheet {

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // the part name, resolved against the source part
};

// The relationships of `part` ("" for the package itself); none when it has no .rels part.
std::expected<std::vector<Relationship>, std::string> read_relationships(const ZipArchive& archive,
                                                                         std::string_view part);
// The part a relationship of type ".../officeDocument" points to, when the package says.
std::optional<std::string> office_document_part(const ZipArchive& archive);
[[nodiscard]] bool type_ends_with(std::string_view type, std::string_view last_segment);

// No two sheets share a part: a list that names one part a thousand times would make the
// reader go through it a thousand times.
[[nodiscard]] bool distinct(const std::vector<std::string>& parts);

// The strings of a workbook, held once in one buffer, within the guard's bounds on their count
// and their bytes (which keep the ends within 32 bits).
class SharedStrings {
 public:
  // Makes room at once for the table of a part of `part_bytes` (its declared inflated size),
  // within the bounds: the table never grows by copying itself, which would hold the old and the
  // new copy together. Pages of the room that no string reaches are never touched, so they cost
  // address space, not memory.
  void reserve(std::uint64_t part_bytes, const Limits& limits) {
    text_.reserve(static_cast<std::size_t>(std::min(part_bytes, limits.shared_string_bytes)));
    // The shortest item, <si/> or an empty BrtSSTItem, takes 5 bytes or more.
    ends_.reserve(static_cast<std::size_t>(std::min(part_bytes / 5 + 1, limits.shared_strings)));
  }
  // false, with the bound recorded in the guard, when the string would pass one.
  [[nodiscard]] bool add(std::string_view text, Guard& guard) {
    const Limits& limits = guard.limits();
    if (ends_.size() >= limits.shared_strings) {
      guard.too_many_strings();
      return false;
    }
    const std::uint64_t bound = std::min<std::uint64_t>(limits.shared_string_bytes, UINT32_MAX);
    if (text_.size() + text.size() > bound) {
      guard.strings_too_large();
      return false;
    }
    text_ += text;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    return true;
  }
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::string_view at(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// "B3" → row 2, column 1. nullopt for anything else or past the largest sheet; a reference
// without its row ("B") gives only the column.
struct CellReference {
  std::optional<std::uint32_t> row;
  std::uint32_t column = 0;
};
std::optional<CellReference> parse_reference(std::string_view text);

// What the two zip packages (xlsx and xlsb) hold once opened: the archive, the sheets' names and
// parts in workbook order, the shared strings and which styles show dates. Each format reads its
// sheets' own cell encoding over it.
class PackageReader : public FormatReader {
 public:
  PackageReader(Guard& guard, std::unique_ptr<ZipArchive> archive, std::vector<std::string> names,
                std::vector<std::string> parts, SharedStrings strings, std::vector<bool> date_styles)
      : guard_(guard),
        archive_(std::move(archive)),
        names_(std::move(names)),
        parts_(std::move(parts)),
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)) {}

  const std::vector<std::string>& sheet_names() override { return names_; }

 protected:
  Guard& guard_;
  std::unique_ptr<ZipArchive> archive_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  SharedStrings strings_;
  std::vector<bool> date_styles_;
};

}  // namespace corvia::spreadsheet
