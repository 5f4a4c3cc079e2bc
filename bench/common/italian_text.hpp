#pragma once
// Italian-like text for benchmarks: words drawn by a Zipf law over a large vocabulary
// (Debian's witalian list when installed), with the function words at the top, so word
// frequencies resemble real Italian documents.

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace corvia::bench {

class ItalianText {
 public:
  explicit ItalianText(std::uint64_t seed = 42) : random_(seed) {
    words_ = {"di", "e", "il", "la", "che", "del", "per", "un", "in", "a", "della", "non", "con", "una", "i", "si",
              "le", "da", "al", "dei", "sono", "come", "alla", "anche", "più", "nel", "gli", "ha", "ma", "lo"};
    std::ifstream list("/usr/share/dict/italian");
    std::string word;
    std::vector<std::string> others;
    while (std::getline(list, word)) {
      if (word.size() > 2 && word.find('\'') == std::string::npos) others.push_back(word);
    }
    if (others.empty()) {
      for (const char* w : {"contratto", "fattura", "cliente", "bilancio", "relazione", "progetto", "verbale",
                            "società", "pagamento", "scadenza", "fornitore", "documento", "analisi", "risultato",
                            "città", "comune", "regione", "servizio", "attività", "periodo"}) {
        others.push_back(w);
      }
    }
    std::shuffle(others.begin(), others.end(), random_);
    words_.insert(words_.end(), others.begin(), others.end());
    // Cumulative Zipf weights (s = 1).
    double total = 0;
    cumulative_.reserve(words_.size());
    for (std::size_t i = 0; i < words_.size(); ++i) {
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
    }
  }

  const std::string& word() {
    std::uniform_real_distribution<double> pick(0, cumulative_.back());
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), pick(random_));
    return words_[static_cast<std::size_t>(it - cumulative_.begin())];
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

 private:
  std::mt19937_64 random_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

}  // namespace corvia::bench
