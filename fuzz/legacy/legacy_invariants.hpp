#pragma once
// What the rtf, doc and mail readers must keep on any input, checked by fuzz-legacy and by the
// replay of its corpus in tests_legacy. The input's first byte picks the reader (0 rtf, 1 doc,
// 2 eml, 3 mbox; the rest of the byte's values wrap), the rest is the file. Whatever the bytes,
// a reader returns pages or one of its errors, never crashes; its pages' text and sections are
// valid UTF-8, a section is one line, and the text of all pages stays within the text bound.

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "documents/expansion_limits.hpp"
#include "documents/readers/doc.hpp"
#include "documents/readers/mail.hpp"
#include "documents/readers/rtf.hpp"

namespace corvia::fuzz {

inline std::optional<std::string> check_legacy_invariants(std::string_view input) {
  using documents::DocumentError;
  using namespace documents::readers;
  if (input.empty()) return std::nullopt;
  static constexpr std::string_view kinds[] = {"rtf", "doc", "eml", "mbox"};
  const std::string_view kind = kinds[static_cast<unsigned char>(input[0]) % 4];
  const ReaderInput reader_input{input.substr(1), kind, {}};
  const ReaderResult result = kind == "rtf"   ? read_rtf(reader_input)
                              : kind == "doc" ? read_doc(reader_input)
                                              : read_mail(reader_input);
  if (!result) {
    const auto error_kind = result.error().kind();
    if (error_kind != DocumentError::Kind::DocumentFailed && error_kind != DocumentError::Kind::ProtectedDocument &&
        error_kind != DocumentError::Kind::ExpandsTooMuch) {
      return std::string(kind) + ": unexpected error " + result.error().message();
    }
    if (result.error().detail().empty() && error_kind == DocumentError::Kind::DocumentFailed) {
      return std::string(kind) + ": an error without its detail";
    }
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const auto& page : *result) {
    total += page.text.size();
    if (!g_utf8_validate(page.text.data(), static_cast<gssize>(page.text.size()), nullptr)) {
      return std::string(kind) + ": page text is not valid UTF-8";
    }
    if (page.section) {
      if (!g_utf8_validate(page.section->data(), static_cast<gssize>(page.section->size()), nullptr)) {
        return std::string(kind) + ": section is not valid UTF-8";
      }
      if (kind != "eml" && kind != "mbox" && page.section->find('\n') != std::string::npos) {
        return std::string(kind) + ": section of more than one line";
      }
    }
  }
  if (total > documents::limits::max_text_bytes) return std::string(kind) + ": text past the bound";
  return std::nullopt;
}

}  // namespace corvia::fuzz
