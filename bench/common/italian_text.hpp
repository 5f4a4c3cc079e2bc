#pragma once
// Italian-like text for benchmarks: words drawn by a Zipf law over a large vocabulary
// (Debian's witalian list when installed), with the function words at the top, so that word
// frequencies resemble real Italian documents.
//
// The law is over lemmas, not over the list's entries. witalian spells out every inflection
// (a verb has fifty forms or more), so a Zipf law over its entries would give a rare verb's
// stem the weight of fifty words: once the stemmed index folds the forms together, nearly
// every stem would sit in a few per cent of the passages and none would be rare. So the
// entries are grouped by their Snowball stem, as the index groups them, each group is one
// rank of the law, and a word is a form of the drawn group, its forms themselves drawn by a
// Zipf law (one inflection is common, the others less so). The stop words of the index
// (forms of essere, avere, fare and stare, pronouns, joined prepositions) are ranks of their
// own, spread over the first two thousand, since some are among the commonest words of
// Italian and others ("stettero") are not; the thirty commonest function words come first.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/italian_words.hpp"

namespace corvia::bench {

class ItalianText {
 public:
  explicit ItalianText(std::uint64_t seed = 42) : random_(seed) {
    std::vector<std::vector<std::string>> lemmas;
    for (const char* w : {"di", "e", "il", "la", "che", "del", "per", "un", "in", "a", "della", "non", "con", "una", "i",
                          "si", "le", "da", "al", "dei", "sono", "come", "alla", "anche", "più", "nel", "gli", "ha",
                          "ma", "lo"}) {
      lemmas.push_back({w});
    }
    std::vector<std::string> entries;
    {
      std::ifstream list("/usr/share/dict/italian");
      std::string word;
      while (std::getline(list, word)) {
        if (word.size() > 2 && word.find('\'') == std::string::npos) entries.push_back(word);
      }
    }
    if (entries.empty()) {
      entries = {"contratto", "contratti", "fattura", "fatture", "cliente", "clienti", "bilancio", "relazione",
                 "progetto", "progetti", "verbale", "società", "pagamento", "pagamenti", "scadenza", "scadenze",
                 "fornitore", "documento", "analisi", "risultato", "città", "comune", "regione", "servizio",
                 "attività", "periodo", "questo", "loro", "erano"};
    }
    std::vector<std::string> stop_words;
    std::vector<std::vector<std::string>> groups;
    std::map<std::string, std::size_t> group_of_stem;
    for (auto& entry : entries) {
      const std::string folded = database::fold_word(entry);
      if (std::find_if(lemmas.begin(), lemmas.begin() + kFunctionWords,
                       [&](const auto& l) { return l.front() == entry; }) != lemmas.begin() + kFunctionWords) {
        continue;
      }
      if (database::is_stop_word(folded)) {
        stop_words.push_back(std::move(entry));
        continue;
      }
      const auto [at, added] = group_of_stem.emplace(database::italian_stem(folded), groups.size());
      if (added) groups.emplace_back();
      groups[at->second].push_back(std::move(entry));
    }
    std::shuffle(groups.begin(), groups.end(), random_);
    for (auto& group : groups) std::shuffle(group.begin(), group.end(), random_);
    std::shuffle(stop_words.begin(), stop_words.end(), random_);
    for (auto& stop_word : stop_words) {
      std::uniform_int_distribution<std::size_t> place(0, std::min<std::size_t>(kStopWordSpread, groups.size()));
      groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(place(random_)), {std::move(stop_word)});
    }
    lemmas.insert(lemmas.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    // Cumulative Zipf weights (s = 1), over the lemmas and over each lemma's forms.
    double total = 0;
    for (std::size_t i = 0; i < lemmas.size(); ++i) {
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
      std::vector<double> forms;
      double within = 0;
      for (std::size_t k = 0; k < lemmas[i].size(); ++k) forms.push_back(within += 1.0 / static_cast<double>(k + 1));
      form_cumulative_.push_back(std::move(forms));
    }
    lemmas_ = std::move(lemmas);
  }

  const std::string& word() {
    const std::size_t lemma = draw(cumulative_);
    return lemmas_[lemma][lemmas_[lemma].size() == 1 ? 0 : draw(form_cumulative_[lemma])];
  }

  // About `bytes` bytes of sentences, with a line break now and then.
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    std::uniform_int_distribution<int> sentence(6, 22);
    while (out.size() < bytes) {
      const int n = sentence(random_);
      for (int i = 0; i < n; ++i) {
        std::string w = word();
        if (i == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        out += w;
        out += i + 1 == n ? ". " : " ";
      }
      if (random_() % 5 == 0) out += "\n";
    }
    return out;
  }

  std::mt19937_64& random() { return random_; }

  // A hash of the vocabulary in its drawing order (FNV-1a over every form). The grouping
  // follows the index's stemmer and stop words, so a change there draws other text from the
  // same seed: data generated earlier is told apart by this.
  std::uint64_t fingerprint() const {
    std::uint64_t hash = 14695981039346656037ull;
    for (const auto& lemma : lemmas_) {
      for (const auto& form : lemma) {
        for (const char c : form + '\n') hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      }
      hash = (hash ^ 0xff) * 1099511628211ull;
    }
    return hash;
  }

 private:
  static constexpr std::ptrdiff_t kFunctionWords = 30;
  static constexpr std::size_t kStopWordSpread = 2000;

  std::size_t draw(const std::vector<double>& cumulative) {
    std::uniform_real_distribution<double> pick(0, cumulative.back());
    const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), pick(random_));
    return std::min(static_cast<std::size_t>(it - cumulative.begin()), cumulative.size() - 1);
  }

  std::mt19937_64 random_;
  std::vector<std::vector<std::string>> lemmas_;  // each lemma's forms, commonest first
  std::vector<double> cumulative_;
  std::vector<std::vector<double>> form_cumulative_;
};

}  // namespace corvia::bench
