#include "preview/page_words.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "database/italian_words.hpp"
#include "util/text.hpp"

namespace corvia::preview {
namespace {

bool is_word_char(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

// A hyphen that breaks a word at a line end: ASCII hyphen-minus, the soft hyphen, the
// Unicode hyphen.
bool is_break_hyphen(char32_t c) { return c == U'-' || c == 0xAD || c == 0x2010; }

struct Pieces {
  std::vector<std::string> runs;  // the letter-and-digit runs, folded
  bool ends_with_hyphen = false;  // the last run is followed only by a hyphen
  bool starts_lower = false;      // the first run begins with a lower-case letter
};

Pieces pieces_of(std::string_view word) {
  Pieces out;
  const std::string valid = text::is_valid_utf8(word) ? std::string(word) : text::lossy_utf8(word);
  const std::u32string cps = text::to_code_points(valid);
  std::u32string run;
  std::size_t last_run_end = 0;
  auto flush = [&](std::size_t end) {
    if (run.empty()) return;
    if (out.runs.empty()) out.starts_lower = u_islower(static_cast<UChar32>(run.front())) != 0;
    out.runs.push_back(database::fold_word(text::from_code_points(run)));
    run.clear();
    last_run_end = end;
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (is_word_char(cps[i])) {
      run.push_back(cps[i]);
    } else {
      flush(i);
    }
  }
  flush(cps.size());
  if (!out.runs.empty() && last_run_end + 1 == cps.size() && is_break_hyphen(cps.back())) {
    out.ends_with_hyphen = true;
  }
  return out;
}

}  // namespace

std::vector<Token> tokenize_words(const std::vector<std::string>& words) {
  std::vector<Token> tokens;
  bool join_next = false;  // the last token is a word's first half, broken by a hyphen
  for (std::size_t w = 0; w < words.size(); ++w) {
    Pieces pieces = pieces_of(words[w]);
    if (pieces.runs.empty()) {
      join_next = false;
      continue;
    }
    std::size_t first = 0;
    if (join_next && pieces.starts_lower && !tokens.empty()) {
      tokens.back().folded += pieces.runs.front();
      tokens.back().last_word = w;
      first = 1;
    }
    for (std::size_t r = first; r < pieces.runs.size(); ++r) tokens.push_back({std::move(pieces.runs[r]), w, w});
    join_next = pieces.ends_with_hyphen;
  }
  return tokens;
}

std::vector<Token> tokenize_text(std::string_view text) {
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
  std::vector<std::string> words;
  const std::u32string cps = text::to_code_points(valid);
  std::u32string word;
  for (char32_t c : cps) {
    if (text::is_white_space(c)) {
      if (!word.empty()) words.push_back(text::from_code_points(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(text::from_code_points(word));
  return tokenize_words(words);
}

namespace {

// Matched pairs (passage token, page token), both ascending.
struct Pair {
  std::size_t p;
  std::size_t w;
};

// The longest common subsequence of the two token lists, as pairs. The table is n×m 16-bit
// cells; a passage is at most 1800 code points (a few hundred tokens) and a page a few
// thousand tokens, so this is a few megabytes at worst. Past kMaxCells the page is compared
// only where the passage's opening tokens occur in order.
constexpr std::size_t kMaxCells = std::size_t{16} << 20;

std::vector<Pair> common_subsequence(const std::vector<Token>& p, const std::vector<Token>& w) {
  const std::size_t n = p.size();
  const std::size_t m = w.size();
  std::vector<Pair> pairs;
  if (n == 0 || m == 0) return pairs;
  if (n * m > kMaxCells || n >= 65535 || m >= 65535) {
    for (std::size_t start = 0; start < m; ++start) {
      std::size_t k = 0;
      while (k < n && start + k < m && p[k].folded == w[start + k].folded) ++k;
      if (k >= std::min<std::size_t>(n, 6)) {
        for (std::size_t i = 0; i < k; ++i) pairs.push_back({i, start + i});
        return pairs;
      }
    }
    return pairs;
  }
  std::vector<std::uint16_t> table((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * (m + 1) + j]; };
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      at(i, j) = p[i - 1].folded == w[j - 1].folded ? static_cast<std::uint16_t>(at(i - 1, j - 1) + 1)
                                                    : std::max(at(i - 1, j), at(i, j - 1));
    }
  }
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 && j > 0) {
    if (p[i - 1].folded == w[j - 1].folded) {
      pairs.push_back({i - 1, j - 1});
      --i;
      --j;
    } else if (at(i - 1, j) >= at(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Two matches further apart than this on the page belong to different stretches.
constexpr std::size_t kStretchGap = 20;
// A stretch other than the largest is kept when it has at least this many matches: a line of
// the passage the second recognition read differently splits the passage in two stretches.
constexpr std::size_t kSecondStretch = 8;
// Between two matches, this many tokens replaced one for one (a misread word) are lit too.
constexpr std::size_t kSubstitution = 3;

}  // namespace

std::vector<std::size_t> passage_words(const std::vector<PageWord>& page, std::string_view passage) {
  std::vector<std::string> texts;
  texts.reserve(page.size());
  for (const auto& word : page) texts.push_back(word.text);
  const std::vector<Token> page_tokens = tokenize_words(texts);
  const std::vector<Token> passage_tokens = tokenize_text(passage);
  const std::vector<Pair> pairs = common_subsequence(passage_tokens, page_tokens);
  if (pairs.empty()) return {};

  // Stretches of matches, split where the page skips more than kStretchGap tokens.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;  // [first, last] into pairs
  std::size_t begin = 0;
  for (std::size_t k = 1; k <= pairs.size(); ++k) {
    if (k == pairs.size() || pairs[k].w - pairs[k - 1].w > kStretchGap) {
      stretches.emplace_back(begin, k - 1);
      begin = k;
    }
  }
  std::size_t largest = 0;
  for (const auto& [first, last] : stretches) largest = std::max(largest, last - first + 1);

  std::vector<bool> lit(page_tokens.size(), false);
  for (const auto& [first, last] : stretches) {
    const std::size_t size = last - first + 1;
    if (size != largest && size < kSecondStretch) continue;
    for (std::size_t k = first; k <= last; ++k) {
      lit[pairs[k].w] = true;
      if (k > first) {
        const std::size_t dp = pairs[k].p - pairs[k - 1].p;
        const std::size_t dw = pairs[k].w - pairs[k - 1].w;
        if (dp == dw && dw > 1 && dw - 1 <= kSubstitution) {
          for (std::size_t t = pairs[k - 1].w + 1; t < pairs[k].w; ++t) lit[t] = true;
        }
      }
    }
  }
  std::vector<std::size_t> words;
  for (std::size_t t = 0; t < page_tokens.size(); ++t) {
    if (!lit[t]) continue;
    for (std::size_t w = page_tokens[t].first_word; w <= page_tokens[t].last_word; ++w) words.push_back(w);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace corvia::preview
