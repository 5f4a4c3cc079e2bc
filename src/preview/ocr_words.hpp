#pragma once
// The words of a scanned page (a page without a text layer) with their boxes, recognised by
// tesseract on demand and kept in the wiki folder, so that a page is recognised once:
// <wiki>/.corvia/ocr-boxes/<document id>-<page>.json, written whole through a rename. The
// cached words name the document's content hash; a document imported again with other bytes
// is recognised again.
//
// tesseract runs as the outside program (its TSV output gives each word's box), as the PDF
// chain's fallback route runs it: the application does not load tesseract itself, and a
// recognition that takes a second costs nothing measurable more as a process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/page_words.hpp"

namespace corvia::preview {

// Pixels per point of the image tesseract reads: 180 dots per inch, as the import's
// recognition draws a scanned page.
inline constexpr double kRecognitionScale = 2.5;

// tesseract's TSV output to words: the rows of level 5 (words) with text, boxes divided by
// the size of the level 1 row (the page); rows that are not numbers where numbers go are
// skipped. Nothing without a page row of positive size.
[[nodiscard]] std::vector<PageWord> words_from_tsv(std::string_view tsv);

// The cache file of one page.
[[nodiscard]] std::filesystem::path ocr_cache_path(const std::filesystem::path& wiki_folder, std::int64_t document_id,
                                                   int page);

// The words kept for a page recognised from the document with content hash `hash`; nothing
// when there are none, they were kept for other bytes, or the file is not what this writes.
[[nodiscard]] std::optional<std::vector<PageWord>> read_cached_words(const std::filesystem::path& cache_file,
                                                                     std::string_view hash);
// Keeps them (folders 0700, file 0600, through a temporary file and a rename).
[[nodiscard]] std::expected<void, std::error_code> write_cached_words(const std::filesystem::path& cache_file,
                                                                      std::string_view hash,
                                                                      const std::vector<PageWord>& words);

struct Recognition {
  // The tesseract program; empty: looked up in the standard folders of the PDF chain.
  std::filesystem::path tesseract;
  std::chrono::milliseconds time_limit{60000};
};

// Draws page `page` of the PDF at kRecognitionScale into `work_image` (a grey PGM, removed
// again before returning) and recognises it (Italian and English models). The error, in Italian:
// tesseract missing or failing, the page not drawable.
[[nodiscard]] std::expected<std::vector<PageWord>, std::string> recognize_page_words(
    const std::filesystem::path& pdf, int page, const std::filesystem::path& work_image,
    const Recognition& recognition = {});

}  // namespace corvia::preview
