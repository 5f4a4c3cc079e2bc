#pragma once
// The readable copy of one imported document in the wiki folder: sources/source-<id>.md.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "documents/chunking.hpp"

namespace corvia::database {

// The note's path: wiki_folder / "sources" / ("source-" + id + ".md").
[[nodiscard]] std::filesystem::path source_note_path(const std::filesystem::path& wiki_folder,
                                                     std::int64_t document_id);

// The note's full text: YAML front matter (title, original_path, sha256), the name as a
// heading, then each chunk's content (after «## Pagina N» when it has a page), every
// element followed by an empty line. The name is the path's last component, or
// "documento" when that is not valid UTF-8; the path is written with U+FFFD in place of
// invalid bytes.
[[nodiscard]] std::string source_note_text(const std::filesystem::path& document_path, std::string_view hash,
                                           std::span<const documents::Chunk> chunks);

// Writes the note, replacing an earlier one of the same id. The text goes to a temporary
// file in the sources folder, is flushed to disk and then renamed over the note, so a
// crash leaves either the old note or the new one, never half of one. The sources folder
// is not created: when it is missing the error is the system's (ENOENT). On failure the
// temporary file is removed.
[[nodiscard]] std::expected<void, std::error_code> write_source_note(const std::filesystem::path& wiki_folder,
                                                                     std::int64_t document_id,
                                                                     const std::filesystem::path& document_path,
                                                                     std::string_view hash,
                                                                     std::span<const documents::Chunk> chunks);

}  // namespace corvia::database
