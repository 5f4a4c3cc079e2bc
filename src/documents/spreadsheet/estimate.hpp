#pragma once
// What reading a workbook will hold in memory, told from its container's directory alone: the
// zip's central directory (xlsx, xlsm, xlsb, ods) or the OLE2 directory (xls), without
// inflating or decoding anything. For the import's read-ahead, which must not take a 7 MB
// workbook that inflates to a gigabyte for a 7 MB one.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "documents/spreadsheet/limits.hpp"

namespace corvia::spreadsheet {

// The bytes the reader of the workbook at `path` may hold besides the file's own bytes: the
// declared inflated sizes of the parts it reads (each held to the entry and ratio bounds, as
// the reader holds it), or the size of the OLE2 workbook stream; never more than the text
// bound and the shared strings' bounds together (an index of 4 bytes a string). nullopt when
// the file is neither a zip nor an OLE2 container, or cannot be opened. Never throws.
[[nodiscard]] std::optional<std::uint64_t> workbook_memory_estimate(const std::filesystem::path& path,
                                                                    const Limits& limits = {}) noexcept;

}  // namespace corvia::spreadsheet
