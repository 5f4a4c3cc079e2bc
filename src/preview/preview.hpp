#pragma once
// What the window shows of a cited passage without leaving the app: the passage in its note
// (any kind of document, or a PDF whose file is gone), a PDF page with the passage's words
// boxed (from the text layer, or recognised for a scan), the page's image, and a wiki's
// notes and index as they are on disk. Every call opens its own connection and files; any
// thread. Errors are the Italian text the window shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/ocr_words.hpp"
#include "util/json.hpp"

namespace corvia::preview {

// The largest note or index.md read_note and wiki_index give whole (a note of a 100 MB
// document would hang the page that renders it).
inline constexpr std::uint64_t kMaxNoteBytes = 8u << 20;

// The preview's image scale, pixels per point: the page asks for 2 (sharp on a high-density
// screen at 100% zoom), its zoom for more or less, within these bounds.
inline constexpr double kMinScale = 0.5;
inline constexpr double kMaxScale = 4.0;
inline constexpr double kDefaultScale = 2.0;

// One block of a note around a passage.
struct NoteBlock {
  std::string text;
  std::string kind;  // "heading", "paragraph", "table-row", "page"
  bool passage = false;
  bool operator==(const NoteBlock&) const = default;
};

// The blocks of a source note's body (front matter left out): a heading line is a block
// ("## Pagina N" is a "page" block "Pagina N", other headings lose their #s), a line of table
// cells (" | " between cells, or tabs) is a "table-row" block, other lines run together
// into paragraphs up to an empty line. The blocks that share bytes with [start, end) are
// the passage's; `context` blocks before the first and after the last are given with them.
[[nodiscard]] std::vector<NoteBlock> note_blocks(std::string_view note, std::size_t start, std::size_t end,
                                                 std::size_t context);

// The passage whose citation showed `excerpt`: among `candidates` (id and content, in the
// document's order), the one whose citation excerpt is exactly it; else the one holding the
// longest run of the excerpt's opening words (at least three, or all when it is shorter;
// the excerpt's last word may have been cut); else nothing.
struct Candidate {
  std::int64_t id = 0;
  std::string content;
};
[[nodiscard]] std::optional<std::int64_t> match_excerpt(const std::vector<Candidate>& candidates,
                                                        std::string_view excerpt);

// preview_passage's result (see README: the commands).
[[nodiscard]] std::expected<Json, std::string> preview_passage(const std::filesystem::path& registry,
                                                               std::int64_t wiki_id, std::int64_t chunk_id);
// The same for a stored citation, which names its document by path, its page, and the
// excerpt it showed: the passage is found by match_excerpt on that page's passages, then on
// the whole document's (a re-import may have moved it), else it is the page's first passage.
// When no document of the wiki is at that path any more: the passage of another document that
// holds every word of the excerpt, in order (the file was moved or renamed and the sync followed
// it), else the citation itself (the document was removed): documentId and chunkId null,
// missing true, view "text", the message «Il documento è stato rimosso dalla wiki: ecco il
// passaggio citato.» and the excerpt as the passage's block, after its page's.
[[nodiscard]] std::expected<Json, std::string> preview_citation(const std::filesystem::path& registry,
                                                                std::int64_t wiki_id, std::string_view document_path,
                                                                std::optional<std::int64_t> page,
                                                                std::string_view excerpt);

// preview_page's result: the page's size as shown, its image's address, the passage's word
// boxes when `chunk_id` names a passage of this page (recognised, then kept, for a scan).
[[nodiscard]] std::expected<Json, std::string> preview_page(const std::filesystem::path& registry,
                                                            std::int64_t wiki_id, std::int64_t document_id,
                                                            std::int64_t page, std::optional<std::int64_t> chunk_id,
                                                            const Recognition& recognition = {});

// The page drawn at `scale` (within kMinScale..kMaxScale) as PNG bytes: only a PDF of the
// wiki, named by the ids, whose file is where the wiki recorded it.
[[nodiscard]] std::expected<std::string, std::string> page_png(const std::filesystem::path& registry,
                                                               std::int64_t wiki_id, std::int64_t document_id,
                                                               std::int64_t page, double scale);

// { name, path, markdown, notePath }: the document's name and path, its source note's text.
[[nodiscard]] std::expected<Json, std::string> read_note(const std::filesystem::path& registry, std::int64_t wiki_id,
                                                         std::int64_t document_id);
// { markdown }: the wiki's index.md.
[[nodiscard]] std::expected<Json, std::string> wiki_index(const std::filesystem::path& registry,
                                                          std::int64_t wiki_id);

}  // namespace corvia::preview
