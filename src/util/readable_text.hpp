#pragma once
// A page's text without what PDF readers leave that is not text: the code points of a music
// or symbol font that has no Unicode mapping (control characters, private-use code points,
// U+FFFD), the notes those glyphs come with, and the dot leaders of contents and index pages.
// Passages are cut from this text and citation excerpts show it, so neither the index nor the
// reader meets «. . . . .» or «□ ª h h N».

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvia::text {

// What the cleaning saw of contents and index entries: words ending in a leader and followed
// by page references («3.1 Notazione . . . . . 23», «\midi . . . . 45, 67», «Prefazione . . . ii»).
// An entry starts after the previous entry's references or at a line break.
struct LeaderEntries {
  std::size_t words = 0;                 // words kept (runs of «.» and «…» are not words)
  std::size_t entry_words = 0;           // of which in an entry: its title and its references
  std::size_t entries = 0;               // entries with at least one page reference
  std::uint64_t largest_reference = 0;   // the largest arabic page number an entry gives
  bool operator==(const LeaderEntries&) const = default;
};

// The readable text of valid UTF-8 (see the file comment), or nullopt when it is already
// readable, so that a clean page is never copied. The rules, each for a reason:
// - Line breaks that are not a line feed (CR LF, CR, VT, FF, NEL, U+2028, U+2029) become one
//   line feed: the chunker and the section finder look for line feeds.
// - Dropped: control characters other than tab and line feed (C0, DEL, C1), private-use code
//   points (U+E000–U+F8FF, planes 15 and 16), noncharacters, U+FFFC, U+FFFD, the soft hyphen
//   (it splits a word the PDF hyphenated) and a byte-order mark inside the text. A word that
//   held one keeps its other characters («gen\u00ADtile» → «gentile»).
// - Glyph debris: a word that is nothing but such code points, or one or two characters left
//   after dropping them, is a glyph of a font without text; the words of at most two
//   characters or only dots that follow it are that font's notes, rests and dots («ª h h hh»,
//   «\u0005 ª . N h», «ª ....») and are dropped with it when there are three or more of them,
//   when another glyph comes before a longer word, or when each is dots or one character
//   that is neither a digit nor a one-letter word (a, e, è, é, i, o). A bullet from a symbol
//   font followed by «Il contratto» keeps «Il contratto».
// - Leaders: a run of «.», «·», «_», «․», «‥», «…», «⋯», spaced by white space within the line
//   and worth four dots or more («…» counts three), or written against a word and worth five
//   or more («Titolo.....45»), becomes one space, or one line break where the run met one;
//   so do two spaced dots or more right before a page number («sovrascrittura . . 135»).
//   «Titolo . . . . 45» becomes «Titolo 45»: the number stays, it is the page the entry points
//   at. Three dots and «…» in prose («Ma… forse», «e poi...»), a menu item's «...» before a
//   full stop («Salva....», «Ma….») and decimal numbers stay as they are.
// - Where something was dropped, the white space around it becomes one space or up to two
//   line feeds; text that was not touched keeps its spacing.
// `entries`, when given, is filled whether or not the text changed.
[[nodiscard]] std::optional<std::string> readable_text_if_changed(std::string_view utf8,
                                                                  LeaderEntries* entries = nullptr);

// The readable text, trimmed of White_Space at both ends. Invalid UTF-8 is read with U+FFFD in
// place of the bad sequences (and those are then dropped).
[[nodiscard]] std::string readable_text(std::string_view bytes);

}  // namespace corvia::text
