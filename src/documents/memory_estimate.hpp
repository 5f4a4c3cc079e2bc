#pragma once
// What reading one file will hold in memory, told cheaply (no reader runs, nothing is inflated
// or decoded), for an import that decides how many files it reads at once. A file's size on
// disk is a poor guess for compressed formats: a 7 MB workbook can inflate to a gigabyte.

#include <cstdint>
#include <filesystem>

namespace corvia::documents {

// The bytes that reading the file at `path` may hold at its peak: its own bytes (the import
// reads a file whole) plus what its reader builds from them —
//  - a workbook (xls, xlsx, xlsm, xlsb, ods): the declared inflated sizes of the parts its reader
//    goes through, or the size of its OLE2 workbook stream, held to the bounds of
//    documents/expansion_limits.hpp (what inflates past them is refused as soon as it does);
//  - an office document (docx, docm, dotx, odt, ott, pptx, odp): the declared inflated sizes of its
//    XML parts, as for a workbook, never more than the text bound;
//  - a PDF: as much again as its size (see memory_estimate.cpp), never more than the text bound;
//  - a web page, a mail message or mailbox: its text, at most its size, and the parse tree of one
//    slice of a page, about 16 times a slice of up to 256 KB; an e-book: its text, about 4 times
//    its size, and one such tree (see memory_estimate.cpp);
//  - a text file, or anything else: nothing more, its bytes become its text (a text in another
//    encoding than UTF-8 is decoded into a second copy, which this does not count).
// A file that cannot be looked at gives 0 (the import reports its error when it reads it).
// Never throws.
[[nodiscard]] std::uint64_t estimated_reader_memory(const std::filesystem::path& path) noexcept;

}  // namespace corvia::documents
