#pragma once
// Properties of the reader of FTS5's leaf pages on any bytes: a damaged index file must give
// either no list or a well-formed one, never a crash or a read outside a page. Shared by the
// libFuzzer target and by the test that replays its corpus.
//
// Input: records, each a 2-byte big-endian length and its bytes. The first is the structure
// record; the others are the leaf pages 1, 2, ... of the first segment it lists (of segment 1
// when it lists none). The term index sends every term to page 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/fts_segments.hpp"
#include "database/sqlite.hpp"

namespace corvia::fuzz {

// `rows_found`, when given, receives the number of rows of every list read (for the replay to
// see that its seeds are read at all).
inline std::optional<std::string> check_fts_pages_invariants(std::string_view input, std::size_t* rows_found = nullptr) {
  std::vector<std::string_view> records;
  for (std::size_t at = 0; at + 2 <= input.size() && records.size() < 64;) {
    const std::size_t length = (static_cast<unsigned char>(input[at]) << 8) | static_cast<unsigned char>(input[at + 1]);
    at += 2;
    if (length > input.size() - at) break;
    records.push_back(input.substr(at, length));
    at += length;
  }
  if (records.empty()) return std::nullopt;

  auto opened = database::Connection::open(":memory:");
  if (!opened) return "in-memory database: " + opened.error().message;
  auto& db = *opened;
  if (!db.exec("CREATE TABLE t_data(id INTEGER PRIMARY KEY, block BLOB);"
               "CREATE TABLE t_idx(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;")) {
    return std::string("tables");
  }
  // The segment id the structure names first, read leniently (the reader checks it properly):
  // cookie, levels, segments, write counter, then the first level's merge count, segment count
  // and first segment id.
  std::int64_t segment = 1;
  {
    const std::string_view structure = records[0];
    std::size_t at = 4;
    const auto varint = [&]() -> std::uint64_t {
      std::uint64_t value = 0;
      for (int i = 0; i < 9 && at < structure.size(); ++i) {
        const auto byte = static_cast<unsigned char>(structure[at++]);
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) break;
      }
      return value;
    };
    for (int i = 0; i < 5; ++i) varint();
    const std::uint64_t id = varint();
    if (id > 0 && id < 65536) segment = static_cast<std::int64_t>(id);
  }
  {
    auto insert = db.prepare("INSERT INTO t_data(id, block) VALUES(?1, ?2)");
    if (!insert) return std::string("insert");
    for (std::size_t i = 1; i < records.size(); ++i) {
      insert->reset();
      insert->bind(1, (segment << 37) + static_cast<std::int64_t>(i));
      insert->bind(2, records[i]);
      if (!insert->run()) return std::string("insert page");
    }
  }
  if (!db.exec("INSERT INTO t_idx VALUES(" + std::to_string(segment) + ", x'', 2)")) return std::string("index row");

  auto segments = database::FtsSegments::open(db.handle(), "t", reinterpret_cast<const unsigned char*>(records[0].data()),
                                              static_cast<int>(records[0].size()));
  if (!segments) return std::nullopt;
  segments->set_row_range(1, 200);
  for (const std::string_view prefix : {"", "a", "de", "del", "per", "\xC3", "zz"}) {
    for (int whole = 0; whole < 2; ++whole) {
      const auto rows = whole ? segments->rows_of_token(prefix) : segments->rows_with_prefix(prefix);
      if (!rows) continue;
      if (rows_found) *rows_found += rows->size();
      for (std::size_t i = 0; i < rows->size(); ++i) {
        if ((*rows)[i].count <= 0) return "a row without positions for \"" + std::string(prefix) + "\"";
        if (i > 0 && (*rows)[i].rowid <= (*rows)[i - 1].rowid) {
          return "rows out of order for \"" + std::string(prefix) + "\"";
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvia::fuzz
