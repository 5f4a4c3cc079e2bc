#pragma once
// Readable output of command results for people at a terminal.
#include <ostream>

#include "util/json.hpp"

namespace corvia::cli {

void print_wiki_created(std::ostream& out, const Json& wiki);
void print_wiki_table(std::ostream& out, const Json& wikis);
void print_history(std::ostream& out, const Json& turns);
void print_import_result(std::ostream& out, const Json& result);
void print_system_info(std::ostream& out, const Json& info);
// 17179869184 → "16,0 GB"
std::string format_bytes(std::uint64_t bytes);

}  // namespace corvia::cli
