#pragma once
// Readable output of command results for people at a terminal.
#include <ostream>
#include <string>

#include "util/json.hpp"

namespace corvia::cli {

void print_wiki_created(std::ostream& out, const Json& wiki);
void print_wiki_table(std::ostream& out, const Json& wikis);
void print_history(std::ostream& out, const Json& turns);
void print_import_result(std::ostream& out, const Json& result);
// The sync's report: its items as the import's ("-" removed, ">" moved, "?" unreachable beside
// "+", "=" and "!"), then its counters.
void print_sync_result(std::ostream& out, const Json& result);
void print_lm_status(std::ostream& out, const Json& status);
void print_models(std::ostream& out, const Json& models);
void print_answer(std::ostream& out, const Json& answer);
void print_system_info(std::ostream& out, const Json& info);
// One block per passage: "N. document · pagina P · section", then the snippet with the matched
// words in [ ]; a last line telling the --offset of the next page when more follow.
void print_search_results(std::ostream& out, const Json& page, std::int64_t offset);
void print_documents(std::ostream& out, const Json& documents);
void print_document_removed(std::ostream& out, const Json& removed);
void print_wiki_renamed(std::ostream& out, const Json& wiki);
// `root` is the wiki's folder as the list gave it before the deletion (empty when unknown).
void print_wiki_deleted(std::ostream& out, const Json& deleted, bool files, const std::string& root);
// 17179869184 → "16,0 GB"
std::string format_bytes(std::uint64_t bytes);

}  // namespace corvia::cli
