#pragma once
// The wiki of generated Italian-like passages that the retrieval and search benchmarks share
// (build/bench-data/retrieval for 1,000,000 passages): documents of 1 to 39 passages, pdf ones
// with pages, a fifth of the passages with a section, through the wiki's own schema (its
// triggers fill both indexes).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "italian_text.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"

namespace corvia::bench {

// Written into the ready marker beside the data: a database generated from other text is
// generated again.
inline constexpr const char* kGeneratedWikiVersion = "text v2: a Zipf law over stems";
inline constexpr int kGeneratedBatch = 2000;

inline void generated_check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "generating the wiki: %s\n", what.c_str());
    std::exit(1);
  }
}

using GeneratorClock = std::chrono::steady_clock;


// ---- data ---------------------------------------------------------------------------

// Passage lengths shaped like the chunker's output: most passages fill a window of 1350 to
// 1800 characters, the last one of each page is shorter.
inline std::size_t passage_length(std::mt19937_64& random) {
  std::uniform_int_distribution<int> full(1350, 1800), tail(150, 1350), coin(0, 99);
  return static_cast<std::size_t>(coin(random) < 55 ? full(random) : tail(random));
}

// Up to `limit` bytes of generated text, ending at a word boundary.
inline std::string passage(ItalianText& text, std::size_t limit) {
  std::string out = text.text(limit);
  if (out.size() > limit) {
    const auto cut = out.rfind(' ', limit);
    out.resize(cut == std::string::npos ? limit : cut);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

inline void generate_wiki(const std::filesystem::path& base, const std::filesystem::path& registry, int passages) {
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "wikis");
  generated_check(database::initialize_registry(registry).has_value(), "registry");
  auto wiki = database::create_wiki(registry, "Archivio", "Italiano", base / "wikis");
  generated_check(wiki.has_value(), "create wiki");
  const std::filesystem::path root = wiki->root_path;

  auto db = database::Connection::open(root / database::kIndexDatabaseName);
  generated_check(db.has_value(), "open");
  // Only the generator gives up durability: a crash here just means generating again.
  generated_check(db->exec("PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;").has_value(), "pragmas");
  auto document = db->prepare(
      "INSERT INTO documents(name, original_path, hash, kind, modified_at) VALUES(?1, ?2, ?3, ?4, 1700000000)");
  auto chunk = db->prepare("INSERT INTO chunks(document_id, page, section, content) VALUES(?1, ?2, ?3, ?4)");
  generated_check(document && chunk, "prepare");

  ItalianText text;
  auto& random = text.random();
  std::uniform_int_distribution<int> chunks_per_document(1, 39), kind(0, 3), coin(0, 99), words(1, 4);
  const char* extensions[] = {"pdf", "pdf", "md", "txt"};
  std::int64_t document_id = 0;
  int left_in_document = 0;
  std::int64_t page = 1;
  bool paged = false;
  const auto started = GeneratorClock::now();
  generated_check(db->exec("BEGIN").has_value(), "begin");
  for (int i = 0; i < passages; ++i) {
    if (left_in_document == 0) {
      const int k = kind(random);
      const std::string name = "documento-" + std::to_string(document_id + 1) + "." + extensions[k];
      const std::string path = "/home/utente/Documenti/archivio/" + std::to_string(document_id % 97) + "/" + name;
      const std::string hash = std::to_string(random());
      document->reset();
      document->bind(1, std::string_view(name))
          .bind(2, std::string_view(path))
          .bind(3, std::string_view(hash))
          .bind(4, std::string_view(k < 2 ? "pdf" : k == 2 ? "md" : "txt"));
      generated_check(document->run().has_value(), "insert document");
      document_id = db->last_insert_rowid();
      left_in_document = chunks_per_document(random);
      paged = k < 2;
      page = 1;
    }
    --left_in_document;
    std::optional<std::string> section;
    if (coin(random) < 20) {
      std::string label;
      for (int w = words(random); w > 0; --w) label += (label.empty() ? "" : " ") + text.word();
      section = label;
    }
    const std::string content = passage(text, passage_length(random));
    chunk->reset();
    chunk->bind(1, document_id)
        .bind(2, paged ? std::optional<std::int64_t>(page) : std::nullopt)
        .bind(3, section)
        .bind(4, std::string_view(content));
    generated_check(chunk->run().has_value(), "insert chunk");
    if (paged && coin(random) < 50) ++page;
    if ((i + 1) % kGeneratedBatch == 0) {
      generated_check(db->exec("COMMIT; BEGIN").has_value(), "commit");
      if ((i + 1) % 50'000 == 0) {
        const double s = std::chrono::duration<double>(GeneratorClock::now() - started).count();
        std::printf("  %d passages, %.0f s\n", i + 1, s);
        std::fflush(stdout);
      }
    }
  }
  generated_check(db->exec("COMMIT").has_value(), "commit");
  generated_check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
}

}  // namespace corvia::bench
