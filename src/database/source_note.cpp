#include "database/source_note.hpp"

#include "database/yaml.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::database {

std::filesystem::path source_note_path(const std::filesystem::path& wiki_folder, std::int64_t document_id) {
  return wiki_folder / "sources" / ("source-" + std::to_string(document_id) + ".md");
}

std::string source_note_text(const std::filesystem::path& document_path, std::string_view hash,
                             std::span<const documents::Chunk> chunks) {
  const std::string name = text::utf8_file_name(document_path).value_or("documento");
  std::string out;
  out += "---\n";
  out += "title: \"" + escape_yaml(name) + "\"\n";
  out += "original_path: \"" + escape_yaml(text::path_text(document_path)) + "\"\n";
  out += "sha256: \"";
  out += hash;
  out += "\"\n";
  out += "---\n";
  out += "\n";
  out += "# " + name + "\n";
  out += "\n";
  for (const documents::Chunk& chunk : chunks) {
    if (chunk.page) out += "## Pagina " + std::to_string(*chunk.page) + "\n\n";
    out += chunk.content;
    out += "\n\n";
  }
  return out;
}

std::expected<void, std::error_code> write_source_note(const std::filesystem::path& wiki_folder,
                                                       std::int64_t document_id,
                                                       const std::filesystem::path& document_path,
                                                       std::string_view hash,
                                                       std::span<const documents::Chunk> chunks) {
  // Written whole through a temporary file and a rename: a crash leaves the old note or
  // the new one. A power cut may leave an empty note; the next import rewrites missing
  // and empty notes of unchanged documents.
  return files::write_whole(source_note_path(wiki_folder, document_id),
                            source_note_text(document_path, hash, chunks));
}

}  // namespace corvia::database
