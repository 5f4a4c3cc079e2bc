#pragma once
// Taking things out of the library: one document out of its wiki (its passages, its row, its
// source note), and a whole wiki out of the registry, with or without the files the wiki
// itself wrote in its folder. The person's own documents are never touched by either.

#include <cstdint>
#include <filesystem>
#include <string>

#include "database/data_error.hpp"
#include "util/json.hpp"

namespace corvia::database {

struct RemovedDocument {
  std::int64_t id = 0;
  std::string name;
};

// { documentId, name }
[[nodiscard]] Json to_json(const RemovedDocument& removed);

// Removes document `document_id` of the wiki in `wiki_folder`: its passages (from both
// full-text indexes), its row, its source note and the recognised words kept for its pages
// (.corvia/ocr-boxes). The rows go in one write transaction, and the note is moved aside
// inside it and deleted after the commit: a failed commit puts the note back, and no import
// can store a document under the same id and write its note before the note is gone.
// DocumentNotFound when the wiki has no such document. The file the document was read from
// stays where it is.
[[nodiscard]] DataResult<RemovedDocument> remove_document(const std::filesystem::path& wiki_folder,
                                                          std::int64_t document_id);

// The path a document was imported from, as stored. DocumentNotFound when there is none.
[[nodiscard]] DataResult<std::filesystem::path> document_source_path(const std::filesystem::path& wiki_folder,
                                                                     std::int64_t document_id);

struct DeletedWiki {
  std::int64_t wiki_id = 0;
  std::uint64_t files_removed = 0;
  bool folder_kept = true;  // the wiki's folder is still there afterwards
};

// { wikiId, filesRemoved, folderKept }
[[nodiscard]] Json to_json(const DeletedWiki& deleted);

// Takes wiki `wiki_id` out of the registry. Without `files` nothing in its folder is opened or
// changed. With `files` the files the wiki wrote go too, found by what they are, never by
// where they are alone: its database with SQLite's -wal, -shm and -journal files; index.md
// and chat-history.md when they still begin as the application writes them; the source notes
// of the documents its database lists (sources/source-<id>.md) and the temporary files of its
// own notes; the words it recognised (.corvia/ocr-boxes/<document>-<page>.json); then its own
// sub-folders that are left empty, and the folder itself when it is then empty. Only regular
// files are removed: a link is left alone, and no folder is entered through one. A file that cannot be removed stays (and so does the
// folder): the registry entry is gone either way. WikiNotFound when there is no such row.
[[nodiscard]] DataResult<DeletedWiki> delete_wiki(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                                  bool files);

}  // namespace corvia::database
