#pragma once
// Text in the encodings that Italian files are written in, turned into UTF-8 through ICU: its
// converters (ucnv) for the decoding and its charset detector (ucsdet) for bytes that do not say
// what they are. Shared by the plain text reader and the HTML reader (which first honours what
// the page declares).
//
// Valid UTF-8 is never touched: a file that is valid UTF-8 is read as UTF-8, whatever a detector
// would make of it, and a UTF-8 byte-order mark stays in the text as it always has.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "documents/document_error.hpp"
#include "documents/expansion_limits.hpp"

namespace corvia::documents::encoding {

// What a byte-order mark at the start of the bytes says: an ICU converter name ("UTF-8",
// "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE") and the mark's length in bytes.
struct ByteOrderMark {
  std::string_view charset;
  std::size_t length = 0;
};
// nullopt when the bytes begin with no mark. FF FE 00 00 is read as UTF-32LE, as every decoder
// that knows UTF-32 reads it (a UTF-16 text cannot begin with U+0000).
[[nodiscard]] std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// For bytes that carry no byte-order mark and are not valid UTF-8: which of the encodings Italian
// files use they are in, as an ICU converter name.
//  - "UTF-8" when at least half of what is beyond ASCII is valid UTF-8 (a UTF-8 file with a stray byte,
//    cut in the middle of a letter, or two files joined): reading it as a one-byte charset would
//    turn each of its accented letters into two;
//  - "UTF-16LE" or "UTF-16BE" when ICU's detector takes the bytes for UTF-16 without a mark;
//  - otherwise one of the one-byte charsets, chosen from the bytes themselves, since ICU's
//    detector names the family (ISO-8859-1 or windows-1252) but cannot tell them apart from
//    ISO-8859-15: "windows-1252" when a byte of 0x80..0x9F appears (C1 controls are no text, so
//    these are the curly quotes, dashes and euro sign of Windows' charset), "ISO-8859-15" when
//    0xA4 does (the euro sign of Latin-9: the "¤" of Latin-1 is next to unknown in Italian text),
//    "ISO-8859-1" else.
// `markup`: the bytes are HTML or XML, whose tags ICU's detector is told to look past.
[[nodiscard]] std::string_view guess(std::string_view bytes, bool markup = false);

// The ICU converter for a charset label as a page or an XML declaration writes it ("utf-8",
// "ISO-8859-1", "cp1252", "Shift_JIS"…), or nullopt when ICU knows no such charset. As browsers
// do, the labels of Latin-1 and ASCII name windows-1252 (pages labelled so are written in it),
// and a UTF-16 label in bytes that were readable as ASCII to find it names UTF-8.
[[nodiscard]] std::optional<std::string> charset_for_label(std::string_view label);

// The bytes, in the charset ICU knows as `charset`, as UTF-8: every sequence that is invalid in
// it becomes U+FFFD (maximal subparts, as text::lossy_utf8 does for UTF-8). A byte-order mark of
// the charset itself is dropped. Fails with expands_too_much once the text passes `max_bytes`
// (checked as it grows: a one-byte charset can take three bytes of UTF-8 a byte), with stopped()
// once `stop` is requested (looked at every megabyte), and with document_failed when ICU has no
// converter of that name.
[[nodiscard]] std::expected<std::string, DocumentError> to_utf8(std::string_view bytes, std::string_view charset,
                                                                const std::stop_token& stop = {},
                                                                std::uint64_t max_bytes = limits::max_text_bytes);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// The plain text rule, for bytes that do not say their encoding:
//  1. a byte-order mark decides: UTF-16 or UTF-32 are decoded without it; after a UTF-8 mark
//     the bytes are UTF-8, the mark kept as in valid text;
//  2. valid UTF-8 is returned as it is, the same bytes (moved, never copied);
//  3. UTF-16 without a mark, when most of what is beyond ASCII is not valid UTF-8 and ICU's
//     detector finds it (see guess);
//  4. anything else line by line: a line that is valid UTF-8 keeps its bytes, a line that is
//     at least half valid UTF-8 is read as UTF-8 (its stray bytes become U+FFFD), any other line in the
//     one-byte charset of the file (see guess). So a Windows text loses no accented letter, a
//     UTF-8 file with a stray byte loses only that byte, and a file of lines appended by two
//     editors loses nothing of either.
// `markup`: the bytes are HTML or XML (see guess). Errors as for to_utf8.
[[nodiscard]] std::expected<std::string, DocumentError> decode_text(std::string bytes,
                                                                    const std::stop_token& stop = {},
                                                                    std::uint64_t max_bytes = limits::max_text_bytes,
                                                                    bool markup = false);

// Steps 3 and 4 of decode_text alone, for bytes that carry no byte-order mark and are not valid
// UTF-8 (a page that declares no charset): the result is always a new text.
[[nodiscard]] std::expected<std::string, DocumentError> decode_unmarked(std::string_view bytes,
                                                                       const std::stop_token& stop = {},
                                                                       std::uint64_t max_bytes = limits::max_text_bytes,
                                                                       bool markup = false);

}  // namespace corvia::documents::encoding
