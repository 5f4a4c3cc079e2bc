#pragma once
// Random wikis and questions for the property tests of the rankings: words that share
// prefixes and stems, differ only by accents or case, a few of other scripts; passages with
// ties on purpose; indexes in the shapes a wiki's index takes over time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database/retrieval.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvia::database {
inline namespace random_wiki {

using testing::TempDir;

// Words that share prefixes, differ only by accents or case, and a few of other scripts, so
// that prefix terms gather several words and folding matters.
inline std::vector<std::string> vocabulary() {
  const std::vector<std::string> stems = {"citt",  "contratt", "affitt", "scadenz", "canon", "del",    "per",
                                          "tra",   "document", "pagam",  "fattur",  "rat",   "perch", "qual",
                                          "condomin", "spes",  "verbal", "assemble", "inquilin", "propriet"};
  const std::vector<std::string> endings = {"",  "a",  "o",  "i", "e", "\xC3\xA0" /* à */, "\xC3\xA9" /* é */,
                                            "ino", "azione", "ale"};
  std::vector<std::string> words;
  std::mt19937 shuffle(7);
  for (const auto& stem : stems) {
    for (const auto& ending : endings) {
      if (shuffle() % 3 == 0) words.push_back(stem + ending);
    }
    words.push_back(stem + "o");
  }
  for (const char* other : {"Citt\xC3\xA0", "CONTRATTO", "na\xC3\xAFve", "\xC3\xBC" "ber", "\xCE\xB6\xCF\x89\xCE\xAE",
                            "\xE6\x9D\xB1\xE4\xBA\xAC", "2120", "art", "il", "di", "la"}) {
    words.emplace_back(other);
  }
  std::shuffle(words.begin(), words.end(), shuffle);
  return words;
}

class Zipf {
 public:
  explicit Zipf(std::size_t size) {
    double total = 0;
    for (std::size_t i = 0; i < size; ++i) cumulative_.push_back(total += 1.0 / static_cast<double>(i + 1));
  }
  std::size_t operator()(std::mt19937_64& random) const {
    std::uniform_real_distribution<double> pick(0, cumulative_.back());
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), pick(random)) -
                                    cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

struct Corpus {
  std::vector<std::string> passages;
};

inline std::string random_passage(std::mt19937_64& random, const std::vector<std::string>& words, const Zipf& zipf) {
  std::uniform_int_distribution<int> kind(0, 9), shorter(1, 6), medium(10, 60), longer(100, 400), glue(0, 19);
  const int k = kind(random);
  const int count = k < 3 ? shorter(random) : k < 8 ? medium(random) : longer(random);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      const int g = glue(random);
      out += g == 0 ? ". " : g == 1 ? "\n" : g == 2 ? ", " : g == 3 ? "'" : " ";
    }
    out += words[zipf(random)];
  }
  return out;
}

// Passages with ties on purpose: exact copies of earlier ones, and the same words in
// another order (same counts and length, so the same score).
inline Corpus random_corpus(std::mt19937_64& random, const std::vector<std::string>& words, const Zipf& zipf) {
  std::uniform_int_distribution<int> size(1, 400), coin(0, 99);
  Corpus corpus;
  const int n = size(random);
  for (int i = 0; i < n; ++i) {
    const int c = coin(random);
    if (!corpus.passages.empty() && c < 15) {
      std::uniform_int_distribution<std::size_t> earlier(0, corpus.passages.size() - 1);
      corpus.passages.push_back(corpus.passages[earlier(random)]);
    } else if (!corpus.passages.empty() && c < 22) {
      std::uniform_int_distribution<std::size_t> earlier(0, corpus.passages.size() - 1);
      std::string source = corpus.passages[earlier(random)];
      std::vector<std::string> pieces;
      std::size_t start = 0;
      for (std::size_t at; (at = source.find(' ', start)) != std::string::npos; start = at + 1) {
        pieces.push_back(source.substr(start, at - start));
      }
      pieces.push_back(source.substr(start));
      std::shuffle(pieces.begin(), pieces.end(), random);
      std::string out;
      for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
      corpus.passages.push_back(out);
    } else {
      corpus.passages.push_back(random_passage(random, words, zipf));
    }
  }
  return corpus;
}

inline std::string random_question(std::mt19937_64& random, const std::vector<std::string>& words, const Zipf& zipf) {
  std::uniform_int_distribution<int> count(1, 8), kind(0, 9);
  std::uniform_int_distribution<std::size_t> any(0, words.size() - 1);
  std::string out;
  for (int n = count(random); n > 0; --n) {
    std::string word = kind(random) < 5 ? words[zipf(random)] : words[any(random)];
    const int k = kind(random);
    if (k == 0 && word.size() > 3) word.resize(3 + random() % (word.size() - 3));  // a prefix
    if (k == 1) {
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (k == 2) word = "assente" + std::to_string(random() % 5);  // in no passage
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

class Wiki {
 public:
  Wiki() {
    root_ = dir_.path() / "wiki";
    std::filesystem::create_directories(root_);
    EXPECT_TRUE(initialize_wiki(database()).has_value());
  }
  std::filesystem::path database() const { return root_ / kIndexDatabaseName; }
  const std::filesystem::path& root() const { return root_; }

  // Chunks spread over a few documents, with explicit ids in shuffled order so that
  // ascending ids are not insertion order.
  void fill(const Corpus& corpus, std::mt19937_64& random) {
    auto db = Connection::open(database());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN"));
    std::uniform_int_distribution<int> documents(1, 8), coin(0, 9);
    const int document_count = documents(random);
    // Names that share words with the passages (the stemmed index weighs them as titles).
    const std::vector<std::string> names = {"contratto", "affitto canone", "scadenze", "verbale assemblea"};
    for (int d = 1; d <= document_count; ++d) {
      const std::string name = (coin(random) < 5 ? names[static_cast<std::size_t>(d) % names.size()] + " " : "") + "doc" +
                               std::to_string(d) + ".pdf";
      ASSERT_TRUE(db->exec("INSERT INTO documents(id, name, original_path, hash, kind) VALUES(" + std::to_string(d) +
                           ", '" + name + "', '/d/" + std::to_string(d) + "', 'h', 'pdf')"));
    }
    std::vector<std::int64_t> ids(corpus.passages.size());
    // Ids a few apart, or (one wiki in four) thousands apart, as after many passages were
    // deleted: the shortcut then keeps the rows it meets in a hash table instead of an array.
    const std::int64_t spacing = coin(random) < 3 ? 5003 : 3;
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) * spacing + 1 + coin(random) % 3;
    std::shuffle(ids.begin(), ids.end(), random);
    auto insert = db->prepare("INSERT INTO chunks(id, document_id, page, section, content) VALUES(?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert);
    std::uniform_int_distribution<int> document(1, document_count);
    // The index in the shapes a wiki's index takes over time: several segments (one per
    // import transaction), small pages that cut doclists, rows deleted and indexed again.
    if (coin(random) < 3) {
      const std::string page_size = std::to_string(32 << coin(random) % 4);
      ASSERT_TRUE(db->exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('pgsz', " + page_size + ")"));
      ASSERT_TRUE(db->exec("INSERT INTO chunks_stem(chunks_stem, rank) VALUES('pgsz', " + page_size + ")"));
    }
    const std::size_t per_transaction = ids.size() / static_cast<std::size_t>(1 + coin(random) % 6) + 1;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0 && i % per_transaction == 0) ASSERT_TRUE(db->exec("COMMIT; BEGIN"));
      insert->reset();
      insert->bind(1, ids[i])
          .bind(2, static_cast<std::int64_t>(document(random)))
          .bind(3, coin(random) < 5 ? std::optional<std::int64_t>(coin(random)) : std::nullopt)
          .bind(4, coin(random) < 3 ? std::optional<std::string>(coin(random) < 5 ? "Sezione" : "Scadenze del canone")
                                    : std::nullopt)
          .bind(5, std::string_view(corpus.passages[i]));
      ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
    if (coin(random) < 3) {
      ASSERT_TRUE(db->exec("DELETE FROM chunks WHERE id % 11 = 0"));
      ASSERT_TRUE(db->exec("UPDATE chunks SET content = content || ' ' || content WHERE id % 13 = 0"));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

inline std::string describe(const std::vector<SourceChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += "  [" + c.wiki_path + "] " + c.content.substr(0, 80) + "\n";
  return out;
}

inline std::uint64_t property_seed() {
  if (const char* fixed = std::getenv("CORVIA_RETRIEVAL_SEED")) return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

}  // namespace random_wiki
}  // namespace corvia::database
