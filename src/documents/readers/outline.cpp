#include "documents/readers/outline.hpp"

#include <algorithm>

namespace corvia::documents::readers {

std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool Outline::count(std::size_t bytes) {
  bytes_ += bytes;
  if (bytes_ > bound_) over_ = true;
  return !over_;
}

bool Outline::paragraph(std::string_view text, int heading_level) {
  text = trim_ascii(text);
  if (text.empty() || over_) return !over_;
  // A NUL (a \u0 of RTF, a byte 0 of a code page) is no text and would end the text early for
  // whatever reads it as a C string.
  std::string cleaned;
  if (text.find('\0') != std::string_view::npos) {
    cleaned.assign(text);
    std::erase(cleaned, '\0');
    return paragraph(cleaned, heading_level);
  }
  if (heading_level >= 1 && heading_level <= 9) {
    // A heading is one line: a line feed inside it (a soft break) would end the Markdown line.
    std::string title(text);
    std::ranges::replace(title, '\n', ' ');
    std::ranges::replace(title, '\t', ' ');
    ExtractedPage part;
    part.text = heading_marks(heading_level);
    part.text += ' ';
    part.text += title;
    part.text += '\n';
    part.section = std::move(title);
    if (!count(part.text.size())) return false;
    parts_.push_back(std::move(part));
    return true;
  }
  if (parts_.empty()) parts_.emplace_back();
  if (!count(text.size() + 1)) return false;
  auto& out = parts_.back().text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += text;
  out += '\n';
  return true;
}

bool Outline::note(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty() || over_) return !over_;
  if (text.find('\0') != std::string_view::npos) {
    std::string cleaned(text);
    std::erase(cleaned, '\0');
    return note(cleaned);
  }
  if (!count(text.size() + 1)) return false;
  notes_ += text;
  notes_ += '\n';
  return true;
}

std::vector<ExtractedPage> Outline::finish() {
  if (!notes_.empty()) {
    // The notes belong to no heading of the body: their own part, without section, so that a
    // passage of them is not cited under the last chapter's title.
    ExtractedPage part;
    part.text = std::move(notes_);
    parts_.push_back(std::move(part));
  }
  std::erase_if(parts_, [](const ExtractedPage& part) { return trim_ascii(part.text).empty(); });
  for (auto& part : parts_) {
    while (!part.text.empty() && part.text.back() == '\n') part.text.pop_back();
  }
  return std::move(parts_);
}

}  // namespace corvia::documents::readers
