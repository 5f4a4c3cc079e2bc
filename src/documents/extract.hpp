#pragma once
// Reading one file into an ExtractedDocument: checks, hash, and the reader for its kind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "documents/document.hpp"
#include "documents/document_error.hpp"
#include "documents/page_progress.hpp"
#include "documents/token_lender.hpp"

namespace corvia::documents {

// Largest file read: 100 MiB. A file of exactly this size is accepted.
inline constexpr std::uint64_t max_file_size = 100ull * 1024 * 1024;

// Reads the file at the absolute `path` (a symbolic link to a regular file is fine) and
// returns its hash, kind and pages. The first failing check decides the error, in this
// order: InvalidPath (relative, missing, not a regular file), CloudOnly (macOS dataless
// file), TooLarge, ReadFailed, then the reader's own error, UnsupportedFormat, NoText.
// Blocking. `stop` is looked at between steps and handed to the PDF and spreadsheet
// readers; once it is requested the call returns DocumentError::stopped() promptly.
[[nodiscard]] std::expected<ExtractedDocument, DocumentError> extract(const std::filesystem::path& path,
                                                                      std::stop_token stop = {});

// A file's bytes as read by `extract`, with their digest, before any reader has looked at them.
struct FileContent {
  std::string bytes;
  std::string hash;  // SHA-256 of `bytes`, 64 lowercase hex digits
};

// The first half of `extract`: the checks (InvalidPath, CloudOnly, TooLarge, ReadFailed, in
// that order), the read and the hash. Cheap next to a reader, so that a caller can tell an
// unchanged file before running OCR on it.
[[nodiscard]] std::expected<FileContent, DocumentError> read_document(const std::filesystem::path& path,
                                                                      std::stop_token stop = {});

// The second half: the reader for the kind of `path`, then the NoText check. `content` is
// what read_document returned for the same path; its bytes are consumed. With a `lender`, the
// OCR helper's extra page workers take their tokens through it (the caller holds one already).
// With `progress`, a PDF's reader tells its pages as they are done (page_progress.hpp).
[[nodiscard]] std::expected<ExtractedDocument, DocumentError> extract_content(
    const std::filesystem::path& path, FileContent content, std::stop_token stop = {},
    std::shared_ptr<TokenLender> lender = nullptr, std::shared_ptr<PageProgress> progress = nullptr);

// Every run of Unicode White_Space becomes one space, and none is left at either end.
// Input must be valid UTF-8.
[[nodiscard]] std::string normalize(std::string_view text);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace corvia::documents
