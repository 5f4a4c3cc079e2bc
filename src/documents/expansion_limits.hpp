#pragma once
// How far a file may expand once decoded. A workbook or a PDF is compressed: 7 MB on disk can
// hold a gigabyte of XML or of page text, so a file's size on disk says little about the memory
// its reading takes. Every reader stops at these bounds and the file fails with
// DocumentError::expands_too_much, whose message names the bound that was passed.
// Header only: the workbook readers (a library of their own) and the PDF chain share it.

#include <cstdint>
#include <string>

namespace corvia::documents::limits {

// The text one file may give, all its pages together: as much as the largest text file an
// import takes (100 MiB, max_file_size), so that the import, which is sized for a 100 MiB file
// read alone (see the read-ahead in the import driver), holds no more for a workbook or a PDF.
// A real workbook is far below it: a sheet of a million rows of ten short columns gives about
// 60 MB of text. A PDF's text is tens of kilobytes a page: 100 MiB is tens of thousands of pages.
inline constexpr std::uint64_t max_text_bytes = 100ull << 20;

// The least compressed size of a zip entry for what it inflates to: 1/100, Apache POI's default
// (ZipSecureFile's minimum inflate ratio). The real workbooks we have inflate at most 27x (an ods
// content.xml; xlsx and xlsb parts stay under 7x), and text or XML compressed by deflate rarely
// passes 20x unless it repeats one pattern, which is what a bomb does. Checked as the bytes come
// out, against the compressed bytes taken in so far (deflate, which office programs use; another
// method against the entry's whole compressed size), never against the declared sizes, which
// can lie.
inline constexpr double min_inflate_ratio = 0.01;
// Entries smaller than this once inflated are not held to the ratio: a small part of repeated
// markup (a styles part, an empty sheet's padding) may well pass 100x and costs nothing.
inline constexpr std::uint64_t inflate_ratio_grace_bytes = 1ull << 20;
// The most one zip entry may inflate to. A sheet's XML takes 5 to 15 bytes for each byte of
// text it gives, so an entry past 1 GiB would give more text than max_text_bytes anyway; the
// bound keeps a reader from inflating and parsing for minutes before it finds that out.
inline constexpr std::uint64_t max_entry_bytes = 1ull << 30;

// The shared string table (xlsx, xlsb, xls) is the one thing a workbook reader holds whole.
// 64 MiB of text is a table no 100 MB workbook fills with text its cells show. 8 million strings
// is about the most unique ones a 100 MB file can hold: unique strings that many need five
// letters or more, 26 bytes and more each as <si><t>…</t></si>, and the cells that show them as
// much again. The two together hold at most 96 MiB (each string costs 4 bytes of index).
inline constexpr std::uint64_t max_shared_string_bytes = 64ull << 20;
inline constexpr std::uint64_t max_shared_strings = 1ull << 23;

// One cell's text. Excel holds at most 32,767 characters in a cell (under 128 KiB of UTF-8);
// LibreOffice allows more, and 1 MiB leaves it room. The bound is checked while a cell's text
// is gathered, which in ods or through XML's CDATA sections can come in any number of pieces.
inline constexpr std::uint64_t max_cell_bytes = 1ull << 20;

// Cells that ods repeats (number-columns-repeated, number-rows-repeated) beyond the one the file
// writes, all sheets together. LibreOffice writes repeats for runs of equal neighbours; 16
// million copies is a full sheet of 16 columns by a million rows of one value. A cell repeated
// more costs time even when its text is blank and so never counts against max_text_bytes.
inline constexpr std::uint64_t max_repeated_cells = 1ull << 24;

// One record of a binary workbook with the CONTINUE records that extend it (xls), or one BIFF12
// record (xlsb): the shared string table is the largest real one, and it is held by
// max_shared_string_bytes once decoded.
inline constexpr std::uint64_t max_record_bytes = 64ull << 20;

// "100 MiB", "1 GiB", "64 KiB" or a number of bytes: how the messages name a bound.
inline std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " byte";
}

// The detail of the error when a file's text passes max_text_bytes (or a smaller bound).
inline std::string text_over(std::uint64_t bound) { return "il testo supera " + size_text(bound); }

}  // namespace corvia::documents::limits
