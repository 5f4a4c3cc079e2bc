/*
 * Finds parts inside a zip package through its relationship parts. read_relationships reads the
 * .rels companion of a part, drops external targets and turns each remaining target into a path
 * from the package root with resolve. office_document_part applies this to the package itself to
 * find the main document. distinct catches sheet lists that repeat a part, and parse_reference
 * turns A1 text into zero-based row and column.
 */
#include "documents/spreadsheet/package.hpp"

#include <algorithm>
#include <charconv>

#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {
namespace {

// A relationship target is relative to the folder of its source part, or absolute from the
// package root; "." and ".." are taken out.
std::string resolve(std::string_view source_part, std::string_view target) {
  std::string base;
  // From "xl/workbook.xml", the target "worksheets/sheet1.xml" takes the base "xl" and gives
  // "xl/worksheets/sheet1.xml", while "/xl/styles.xml" drops its slash and ignores the base.
  if (!target.empty() && target[0] == '/') {
    target.remove_prefix(1);
  } else {
    const auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos) base = std::string(source_part.substr(0, slash));
  }
  std::vector<std::string> parts;
  auto push_all = [&](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto piece = path.substr(0, slash);
      if (piece == "..") {
        // A ".." with nothing left to remove is dropped, so no result climbs above the package
        // root.
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  push_all(base);
  push_all(target);
  std::string out;
  for (const auto& piece : parts) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

std::string rels_part_of(std::string_view part) {
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the package itself ("") gives
  // "_rels/.rels".
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

}  // namespace

bool type_ends_with(std::string_view type, std::string_view last_segment) {
  // The slash check makes ".../officeDocument" match but rejects a bare "officeDocument" or
  // ".../xofficeDocument".
  return type.size() > last_segment.size() && type.ends_with(last_segment) &&
         type[type.size() - last_segment.size() - 1] == '/';
}

std::expected<std::vector<Relationship>, std::string> read_relationships(const ZipArchive& archive,
                                                                         std::string_view part) {
  const std::string rels = rels_part_of(part);
  std::vector<Relationship> out;
  // A part without a .rels part simply has no relationships, which is not an error.
  if (!archive.has(rels)) return out;
  auto xml = XmlStream::open(archive, rels);
  if (!xml) return std::unexpected(xml.error());
  while (true) {
    const auto more = (*xml)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!(*xml)->is_start() || (*xml)->local_name() != "Relationship") continue;
    Relationship relationship;
    bool external = false;
    (*xml)->for_each_attribute([&](std::string_view name, std::string_view value) {
      if (name == "Id") relationship.id = value;
      else if (name == "Type") relationship.type = value;
      else if (name == "Target") relationship.target = value;
      else if (name == "TargetMode") external = value == "External";
    });
    // External targets point outside the package, so they are not resolved as part names.
    if (external) continue;
    relationship.target = resolve(part, relationship.target);
    out.push_back(std::move(relationship));
  }
  return out;
}

std::optional<std::string> office_document_part(const ZipArchive& archive) {
  const auto relationships = read_relationships(archive, "");
  if (!relationships) return std::nullopt;
  // The first officeDocument relationship in file order wins.
  for (const auto& relationship : *relationships) {
    if (type_ends_with(relationship.type, "officeDocument")) return relationship.target;
  }
  return std::nullopt;
}

bool distinct(const std::vector<std::string>& parts) {
  std::vector<std::string> sorted;
  for (const auto& part : parts) {
    // Empty names are left out, so several sheets without a part still count as distinct.
    if (!part.empty()) sorted.push_back(part);
  }
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

std::optional<CellReference> parse_reference(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t column = 0;
  while (i < text.size() && text[i] == '$') ++i;
  const std::size_t letters_start = i;
  while (i < text.size()) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Columns are counted in base 26 with no zero digit, so "AB" gives 1*26+2 = 28, stored as
    // column 27. The bound is checked after each letter, so a long run of letters stops early.
    column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    if (column > max_columns) return std::nullopt;
    ++i;
  }
  if (i == letters_start) return std::nullopt;
  CellReference reference;
  reference.column = column - 1;
  if (i < text.size() && text[i] == '$') ++i;
  // With no digits after the letters, the reference gives only a column and no row.
  if (i == text.size()) return reference;
  std::uint32_t row = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), row);
  // Trailing characters and row 0 are rejected, so "B3" gives row 2.
  if (error != std::errc() || end != text.data() + text.size() || row == 0 || row > max_rows) return std::nullopt;
  reference.row = row - 1;
  return reference;
}

}  // namespace corvia::spreadsheet
