/*
 * Formats the command line's results as Italian text on an output stream: each print function
 * reads one JSON result and writes fixed labels plus its fields, with defaults where a field is
 * missing. Tables are aligned by `pad`, which counts code points rather than bytes, so accented
 * names line up. Byte sizes go through `format_bytes`. Sync and import summaries share
 * `print_items_and_failures`, and search output marks highlighted code-point ranges inside each
 * snippet.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "util/text.hpp"

namespace corvia::cli {
namespace {

// Pads with spaces up to `width` code points and never truncates; e.g. "città" (5 code points, 6
// bytes) at width 8 gets 3 spaces.
std::string pad(const std::string& s, std::size_t width) {
  const std::size_t length = text::code_point_count(s);
  return length >= width ? s : s + std::string(width - length, ' ');
}

}  // namespace

// Divides by 1024 until the value drops below 1024 or the unit reaches TB, so larger sizes stay in
// TB. Plain bytes print with no decimals, other units with one decimal and a comma; e.g. 1536
// gives 1.5 and then "1,5 KB", while 500 gives "500 B".
std::string format_bytes(std::uint64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  std::string s = buffer;
  // Only the first dot is replaced; there is at most one, since no thousands separator is printed.
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

void print_wiki_created(std::ostream& out, const Json& wiki) {
  out << "Wiki \xC2\xAB" << wiki.value("name", "") << "\xC2\xBB pronta (id " << wiki.value("id", 0) << ")\n"
      << "  cartella: " << wiki.value("rootPath", "") << "\n";
}

void print_wiki_renamed(std::ostream& out, const Json& wiki) {
  out << "Wiki " << wiki.value("id", 0) << " ora si chiama \xC2\xAB" << wiki.value("name", "") << "\xC2\xBB\n"
      << "  cartella: " << wiki.value("rootPath", "") << " (non cambia)\n";
}

// `files` selects which report is printed: without it only the unchanged folder is reported. With
// it, the removed-file count follows, plus whether the folder survived; a missing `folderKept`
// counts as kept.
void print_wiki_deleted(std::ostream& out, const Json& deleted, bool files, const std::string& root) {
  out << "Wiki " << deleted.value("wikiId", 0) << " rimossa dalla libreria.\n";
  // An empty root still yields a sentence, just without the path.
  const std::string folder = root.empty() ? "La cartella" : "La cartella " + root;
  if (!files) {
    out << folder << " resta com'era, con tutti i suoi file.\n";
    return;
  }
  out << "File scritti dalla Wiki cancellati: " << deleted.value("filesRemoved", 0) << ".\n";
  if (deleted.value("folderKept", true)) {
    out << folder << " resta: contiene file che la Wiki non ha scritto (o che non si potevano cancellare).\n";
  } else {
    out << folder << " era vuota ed \xC3\xA8 stata rimossa.\n";
  }
}

void print_document_removed(std::ostream& out, const Json& removed) {
  out << "Documento " << removed.value("documentId", 0) << " \xC2\xAB" << removed.value("name", "")
      << "\xC2\xBB rimosso dalla Wiki (il file originale resta dov'\xC3\xA8).\n";
}

// The name column is as wide as the longest name in code points, at least 4 (the header's width),
// plus a two-space gap.
void print_wiki_table(std::ostream& out, const Json& wikis) {
  if (wikis.empty()) {
    out << "Nessuna Wiki. Creane una con: corvia-wiki-ai wiki create NOME CARTELLA\n";
    return;
  }
  std::size_t name_width = 4;
  for (const auto& w : wikis) name_width = std::max(name_width, text::code_point_count(w.value("name", "")));
  out << pad("ID", 6) << pad("Nome", name_width + 2) << pad("Lingua", 12) << pad("Documenti", 11)
      << pad("Passaggi", 10) << "Cartella\n";
  for (const auto& w : wikis) {
    out << pad(std::to_string(w.value("id", 0)), 6) << pad(w.value("name", ""), name_width + 2)
        << pad(w.value("language", ""), 12) << pad(std::to_string(w.value("documentCount", 0)), 11)
        << pad(std::to_string(w.value("chunkCount", 0)), 10) << w.value("rootPath", "") << "\n";
  }
}

// Turns whose `answer` is not an object print only the question line. Citation numbers restart at
// 1 for each turn.
void print_history(std::ostream& out, const Json& turns) {
  if (turns.empty()) {
    out << "Nessuna domanda in questa Wiki.\n";
    return;
  }
  for (const auto& turn : turns) {
    out << "[" << turn.value("createdAt", "") << "] Domanda: " << turn.value("question", "") << "\n";
    const Json& answer = turn["answer"];
    if (answer.is_object()) {
      out << "Risposta: " << answer.value("answer", "") << "\n";
      int n = 1;
      for (const auto& c : answer["citations"]) {
        out << "  [Fonte " << n++ << "] " << c.value("documentName", "");
        // A page is printed only when it is a number, so a null or missing page is skipped.
        if (c["page"].is_number()) out << ", pagina " << c["page"].get<std::int64_t>();
        out << "\n";
      }
    }
    out << "\n";
  }
}

namespace {

// Maps an item status to a one-character mark; any unrecognised status, including an empty one,
// gets "!".
const char* status_mark(const std::string& status) {
  if (status == "imported") return "+";
  if (status == "skipped") return "=";
  if (status == "removed") return "-";
  if (status == "moved") return ">";
  if (status == "unreachable") return "?";
  return "!";
}

void print_items_and_failures(std::ostream& out, const Json& result) {
  for (const auto& item : result["items"]) {
    out << status_mark(item.value("status", "")) << " " << item.value("name", "") << " \xE2\x80\x94 "
        << item.value("message", "") << "\n";
  }
  // Entries of `failed` are read as plain strings, one per line.
  if (!result["failed"].empty()) {
    out << "\nNon importati:\n";
    for (const auto& f : result["failed"]) out << "  " << f.get<std::string>() << "\n";
  }
}

}  // namespace

// "Nessun cambiamento" is printed only when there are neither items nor failures, and the counter
// line follows either way. The failed count is the array's size, not a stored number.
void print_sync_result(std::ostream& out, const Json& result) {
  if (result["items"].empty() && result["failed"].empty()) out << "Nessun cambiamento.\n";
  print_items_and_failures(out, result);
  out << "\nImportati: " << result.value("imported", 0) << "   Invariati: " << result.value("skipped", 0)
      << "   Rimossi: " << result.value("removed", 0) << "   Spostati: " << result.value("moved", 0)
      << "   Non raggiungibili: " << result.value("unreachable", 0) << "   Non riusciti: " << result["failed"].size()
      << "   Passaggi: " << result.value("chunks", 0) << "\n";
  // The interruption notice appears only when `interrupted` exists and is a string; any other
  // value, such as null, is ignored.
  if (const auto it = result.find("interrupted"); it != result.end() && it->is_string()) {
    out << "\nAggiornamento interrotto: " << it->get<std::string>() << " \xE2\x80\x94 "
        << result.value("notReached", 0) << " passi non raggiunti (aggiorna di nuovo per completare)\n";
  }
}

// Like the sync summary but without the removed, moved and unreachable counters or the no-change
// line.
void print_import_result(std::ostream& out, const Json& result) {
  print_items_and_failures(out, result);
  out << "\nImportati: " << result.value("imported", 0) << "   Invariati: " << result.value("skipped", 0)
      << "   Non riusciti: " << result["failed"].size() << "   Passaggi: " << result.value("chunks", 0) << "\n";
  if (const auto it = result.find("interrupted"); it != result.end() && it->is_string()) {
    out << "\nImportazione interrotta: " << it->get<std::string>() << " \xE2\x80\x94 "
        << result.value("notReached", 0) << " file non raggiunti (importa di nuovo per completare)\n";
  }
}

void print_lm_status(std::ostream& out, const Json& s) {
  const auto yes_no = [](bool b) { return b ? "s\xC3\xAC" : "no"; };
  out << "Server:        " << s.value("endpoint", "") << " \xE2\x80\x94 "
      << (s.value("serverReachable", false) ? "raggiungibile" : "non raggiungibile") << "\n"
      << "Stato:         " << s.value("message", "") << "\n"
      << "Comando lms:   " << yes_no(s.value("cliFound", false)) << "\n"
      << "App LM Studio: " << yes_no(s.value("appFound", false)) << "\n";
}

void print_models(std::ostream& out, const Json& models) {
  if (models.empty()) {
    out << "Nessun modello installato in LM Studio.\n";
    return;
  }
  // A leading "* " marks a loaded model, and two spaces keep unloaded keys aligned with it. The
  // size is shown only when present and numeric.
  for (const auto& m : models) {
    out << (m.value("loaded", false) ? "* " : "  ") << m.value("key", "") << "  (" << m.value("displayName", "");
    if (m.contains("sizeBytes") && m["sizeBytes"].is_number()) out << ", " << format_bytes(m["sizeBytes"].get<std::uint64_t>());
    out << ")\n";
  }
}

void print_answer(std::ostream& out, const Json& answer) {
  out << answer.value("answer", "") << "\n";
  const Json& citations = answer["citations"];
  // The sources header is omitted when there are no citations.
  if (!citations.empty()) out << "\nFonti:\n";
  int n = 1;
  for (const auto& c : citations) {
    out << "  [Fonte " << n++ << "] " << c.value("documentName", "");
    if (c["page"].is_number()) out << ", pagina " << c["page"].get<std::int64_t>();
    out << "\n    " << c.value("documentPath", "") << "\n    \xC2\xAB" << c.value("excerpt", "") << "\xC2\xBB\n";
  }
}

void print_system_info(std::ostream& out, const Json& info) {
  // Missing sizes fall back to 0 and print as "0 B".
  out << "Sistema:      " << info.value("os", "") << " " << info.value("osVersion", "") << "\n"
      << "Architettura: " << info.value("architecture", "") << "\n"
      << "Processore:   " << info.value("chip", "") << "\n"
      << "Memoria:      " << format_bytes(info.value("totalMemoryBytes", std::uint64_t{0})) << "\n"
      << "Disco libero: " << format_bytes(info.value("availableDiskBytes", std::uint64_t{0})) << "\n";
}

void print_search_results(std::ostream& out, const Json& page, std::int64_t offset) {
  const Json& items = page["items"];
  if (items.empty()) {
    // With a nonzero offset, an empty page means the earlier pages already held every result.
    out << (offset == 0 ? "Nessun passaggio trovato.\n" : "Nessun altro passaggio.\n");
    return;
  }
  // Numbering continues from the offset, so offset 20 starts at 21. After the loop `n` is the
  // offset to ask for next.
  std::int64_t n = offset;
  for (const auto& item : items) {
    out << ++n << ". " << item.value("documentName", "");
    if (item["page"].is_number_integer()) out << " \xC2\xB7 pagina " << item["page"].get<std::int64_t>();
    if (item["section"].is_string()) out << " \xC2\xB7 " << item["section"].get<std::string>();
    out << "\n   ";
    // The highlights count code points of the snippet.
    const std::u32string snippet = text::to_code_points(item.value("snippet", ""));
    std::u32string marked;
    std::size_t at = 0;
    // Each range is a [start, end) pair in code points, clamped to the snippet's length. A range
    // that starts before the previous one ended, or ends before it starts, is skipped; e.g.
    // "abcdef" with [1,3] then [2,4] gives "a[bc]def".
    for (const auto& range : item["highlights"]) {
      const auto start = std::min<std::size_t>(range[0].get<std::size_t>(), snippet.size());
      const auto end = std::min<std::size_t>(range[1].get<std::size_t>(), snippet.size());
      if (start < at || end < start) continue;
      marked += snippet.substr(at, start - at);
      marked += U'[';
      marked += snippet.substr(start, end - start);
      marked += U']';
      at = end;
    }
    // Copies whatever follows the last accepted range, or the whole snippet if none was.
    marked += snippet.substr(at);
    out << text::from_code_points(marked) << "\n\n";
  }
  if (page.value("hasMore", false)) out << "Altri risultati: --offset " << n << "\n";
}

// Uses the same column sizing as the wiki table.
void print_documents(std::ostream& out, const Json& documents) {
  const Json& list = documents["documents"];
  if (list.empty()) {
    out << "Nessun documento in questa Wiki.\n";
    return;
  }
  std::size_t name_width = 4;
  for (const auto& d : list) name_width = std::max(name_width, text::code_point_count(d.value("name", "")));
  out << pad("ID", 6) << pad("Nome", name_width + 2) << pad("Tipo", 7) << pad("Pagine", 8) << pad("Passaggi", 10)
      << pad("Importato", 21) << "Stato\n";
  for (const auto& d : list) {
    out << pad(std::to_string(d.value("id", 0)), 6) << pad(d.value("name", ""), name_width + 2)
        << pad(d.value("kind", ""), 7)
        << pad(d["pages"].is_number_integer() ? std::to_string(d["pages"].get<std::int64_t>()) : "-", 8)
        << pad(std::to_string(d.value("passages", 0)), 10) << pad(d.value("importedAt", ""), 21)
        << d.value("status", "") << "\n";
  }
}

}  // namespace corvia::cli
