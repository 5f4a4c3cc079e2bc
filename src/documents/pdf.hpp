#pragma once
// The text of a PDF page by page, whichever reader of the chain gets it:
//   1. the OCR helper `corvia-ocr`, when found; its answer is final, failure included;
//   2. otherwise pdftotext, and when it finds no text at all pdftoppm + tesseract (OCR);
//   3. otherwise the built-in extractor (poppler in process), without OCR.
// Outside programs are looked for in three fixed folders only, never through PATH, so
// what an import does does not depend on the environment it was started from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.hpp"
#include "documents/document_error.hpp"
#include "documents/expansion_limits.hpp"
#include "documents/page_progress.hpp"
#include "documents/token_lender.hpp"

namespace corvia::documents {

struct PdfExtraction {
  std::vector<ExtractedPage> pages;  // numbered from 1, folded by normalize, never blank
  bool used_ocr = false;

  bool operator==(const PdfExtraction&) const = default;
};

// Where the chain looks for its readers. The production value is PdfChain::standard();
// tests build their own to take each route on a machine that has every program.
struct PdfChain {
  // Candidate paths of the OCR helper, in order; the first that is a regular file
  // (following symbolic links) is run.
  std::vector<std::filesystem::path> helper_places;
  // Folders searched, in order, for pdftotext, pdftoppm and tesseract.
  std::vector<std::filesystem::path> search_folders;
  // Where the OCR step makes its temporary folder; empty means the system's temporary
  // folder (TMPDIR, else /tmp), looked up when the step runs.
  std::filesystem::path temp_root;
  // When set, the helper's extra page workers draw their tokens from it (its first worker
  // runs on the caller's own token); otherwise the helper sizes its pool by itself.
  std::shared_ptr<TokenLender> lender;
  // When set, told about the pages as they are done (see page_progress.hpp): the helper is
  // given a socket for its page reports, the OCR step reports each recognised page.
  std::shared_ptr<PageProgress> progress;
  // The most text one PDF may give, all its pages together; past it (or past a quarter more in
  // a program's output, which is killed then) the file fails with ExpandsTooMuch. Tests lower it.
  std::uint64_t text_limit = limits::max_text_bytes;

  // The helper beside the running executable ("corvia-ocr"), then where an installation puts
  // it, <executable's folder>/../lib/corvia-wiki-ai/corvia-ocr (both left out when the
  // executable cannot be located), then the development copy
  // <core source folder>/binaries/corvia-ocr-<target triple> when the build defines one;
  // the folders "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"; the system temp folder.
  [[nodiscard]] static PdfChain standard();
};

// The OCR step's temporary folders are named "corvia-pdf-<process id>-XXXXXX".
inline constexpr std::string_view temp_folder_prefix = "corvia-pdf-";

// Removes this user's OCR temporary folders under `root` (the system's temporary folder when
// empty) whose process is gone: a program killed in the middle of a scan cannot remove its own.
// Folders of the older "corvia-pdf-XXXXXX" form, which name no process, go once nothing has
// changed in them for `unowned_age`. Returns how many were removed; failures are ignored.
std::size_t sweep_stale_temp_folders(const std::filesystem::path& root = {},
                                     std::chrono::seconds unowned_age = std::chrono::hours(1));

// The three folders where outside programs are looked for, in order.
[[nodiscard]] std::span<const std::filesystem::path> standard_search_folders();

// `path` is the absolute path that `extract` received, `bytes` the file's content already
// read (only the built-in extractor reads them; the programs read the file at `path`).
// Errors: PdfFailed, ReadFailed, NoText, or ExpandsTooMuch when the text passes
// `chain.text_limit`. The returned pages may be empty only on the
// built-in route (`extract` then reports NoText). When `stop` is requested the chain gives
// up promptly, killing the program it is waiting for, and returns DocumentError::stopped();
// the OCR step's temporary folder is removed on every way out.
[[nodiscard]] std::expected<PdfExtraction, DocumentError> extract_pdf(const std::filesystem::path& path,
                                                                      std::string_view bytes,
                                                                      std::stop_token stop = {},
                                                                      const PdfChain& chain = PdfChain::standard());

// The first of `folders` holding an entry `program` that is a regular file once symbolic
// links are followed; whether it is executable is not looked at.
[[nodiscard]] std::optional<std::filesystem::path> command_path(std::string_view program,
                                                                std::span<const std::filesystem::path> folders);
[[nodiscard]] std::optional<std::filesystem::path> command_path(std::string_view program);

// The page number in an image name made by pdftoppm («pagina-07.jpg» → 7): the decimal
// digits after the last hyphen of the name without its last extension, one leading "+"
// allowed. 0 when the name is not UTF-8, the part is empty, holds anything else, or does
// not fit 64 bits.
[[nodiscard]] std::uint64_t page_number(const std::filesystem::path& image);

// pdftotext's output split at its form feeds: piece k is page k, read as UTF-8 with
// invalid sequences replaced, folded by normalize; pieces left empty are left out.
[[nodiscard]] std::vector<ExtractedPage> text_pages(std::string_view output);

// The helper's answer, {"pages": [{"page": N, "text": "…"}, …], "usedOCR": bool}: both keys
// of each object required, others ignored. Pages keep their order and numbers; texts are
// folded by normalize and blank ones left out. The error is the description of what is
// wrong (the JSON reader's own text for a syntax error).
[[nodiscard]] std::expected<PdfExtraction, std::string> decode_native_extraction(std::string_view json);

// Reader 1: runs the helper at `helper` on `path`, lending it tokens through `lender` when
// one is given. Errors: PdfFailed (could not start it, it failed — its message is its standard
// error —, or its answer is not valid), NoText.
[[nodiscard]] std::expected<PdfExtraction, DocumentError> extract_pdf_with_native_helper(
    const std::filesystem::path& helper, const std::filesystem::path& path, std::stop_token stop = {},
    std::shared_ptr<TokenLender> lender = nullptr, std::shared_ptr<PageProgress> progress = nullptr);

// One line of the helper's page reports ("pages N", "page K", "scan K", "ocr K") passed on to
// `progress`; false, and nothing told, for any other line.
bool relay_page_report(std::string_view line, PageProgress& progress);

// The OCR step of reader 2: pdftoppm renders every page to a JPEG at 180 dpi in a fresh
// temporary folder under `chain.temp_root`, tesseract reads each image in page order; a
// page tesseract fails on is left out. Errors: PdfFailed (a program missing from
// `chain.search_folders`, one that cannot be started, pdftoppm failing), ReadFailed (the
// temporary folder), NoText.
[[nodiscard]] std::expected<PdfExtraction, DocumentError> extract_pdf_with_ocr(const std::filesystem::path& path,
                                                                               const PdfChain& chain,
                                                                               std::stop_token stop = {});

}  // namespace corvia::documents
