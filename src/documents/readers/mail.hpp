#pragma once
// E-mail: one message (eml) or a mailbox of them (mbox), parsed with GMime. Each message gives
// one page: its subject, sender, recipients and date as lines of their own, then the text of its
// body — the plain text part of each alternative (its HTML part only when it has no plain one,
// reduced to its visible text), every text part of a mixed message in order, a forwarded message
// (message/rfc822) with its own headers — and last the names of its attachments, which are
// listed, not read. The page's section is the subject. A message of a mailbox is a page numbered
// from 1; the one message of an eml file has no page number.

#include <cstddef>

#include "documents/readers/reader.hpp"

namespace corvia::documents::readers {

// Parts nested deeper than this (multiparts and forwarded messages inside each other), or more
// parts than max_mail_parts in one file, make the file a MIME bomb, refused: real mail nests a
// handful of levels and holds tens of parts.
inline constexpr std::size_t max_mail_depth = 32;
inline constexpr std::size_t max_mail_parts = 10000;

// Errors: DocumentError::document_failed for bytes that hold no message (or a mailbox with none)
// and for a MIME bomb; expands_too_much past the text bound; DocumentError::stopped() once
// `input.stop` is requested (looked at between messages and parts). A message whose body is
// encrypted (S/MIME, OpenPGP) gives its headers and a line saying its content is encrypted.
[[nodiscard]] ReaderResult read_mail(const ReaderInput& input);

}  // namespace corvia::documents::readers
