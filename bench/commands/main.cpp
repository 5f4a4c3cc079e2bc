// Two commands that grow with the data: list_wikis over 20 wikis holding 1,000,000 passages
// in all, which runs on the window's thread and blocks it meanwhile, and chat_history of a
// wiki with 5,000 turns, which the page waits for when it opens a wiki (it runs on the wiki's
// lane). Goal: median under 50 ms each.
//
// Then the same reads as whole processes of the command line, beside sqlite3 (processes.cpp).
//   bench-commands              both
//   bench-commands in-process   the commands in process only
//   bench-commands processes    the processes only
//
// The generated data is kept under build/bench-data/commands and reused by later runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "../common/italian_text.hpp"
#include "processes.hpp"
#include "app/commands.hpp"
#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"
#include "system/allocator.hpp"

using namespace corvia;
using Clock = std::chrono::steady_clock;

namespace {

// Each wiki gets kChunksTotal / kWikis = 50,000 passages, which at kChunksPerDocument = 50 makes
// 1,000 documents per wiki.
constexpr int kWikis = 20;
constexpr int kChunksTotal = 1'000'000;
constexpr int kChunksPerDocument = 50;
constexpr int kTurns = 5000;

// Drops every event so the router can be built with no window to receive them.
class NoEvents final : public app::EventSink {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// Any failed step ends the whole run with status 1, during generation as well as measurement.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// Writes all of a wiki's documents and passages in one transaction with synchronous writes off, so
// a crash only costs generating again.
void fill_wiki(const std::filesystem::path& root, int chunks, bench::ItalianText& text) {
  auto db = database::Connection::open(root / "wiki.sqlite3");
  check(db.has_value(), "open");
  check(db->exec("PRAGMA synchronous=OFF; BEGIN").has_value(), "begin");
  auto doc = db->prepare("INSERT INTO documents(name, original_path, hash, kind) VALUES(?1, ?2, 'h', 'txt')");
  auto chunk = db->prepare("INSERT INTO chunks(document_id, page, content) VALUES(?1, NULL, ?2)");
  check(doc && chunk, "prepare");
  for (int i = 0; i < chunks; ++i) {
    // A new document row starts every kChunksPerDocument passages, before the first of its
    // passages is inserted.
    if (i % kChunksPerDocument == 0) {
      const std::string name = "doc-" + std::to_string(i / kChunksPerDocument) + ".txt";
      doc->reset();
      doc->bind(1, std::string_view(name)).bind(2, std::string_view((root / name).string()));
      check(doc->run().has_value(), "insert document");
    }
    const std::string content = text.text(320);
    chunk->reset();
    // Passage i is bound to document i / kChunksPerDocument + 1, e.g. passage 120 goes to document
    // 3.
    chunk->bind(1, db->last_insert_rowid() ? static_cast<std::int64_t>(i / kChunksPerDocument + 1) : 1)
        .bind(2, std::string_view(content));
    check(chunk->run().has_value(), "insert chunk");
  }
  check(db->exec("COMMIT").has_value(), "commit");
}

// dispatch hands its result to the callback, possibly from another thread; waiting on the future
// here makes the call synchronous, and it also keeps the promise alive until the callback has set
// it.
app::CommandResult call_text(app::CommandRouter& router, std::string_view name, const Json& args) {
  std::promise<app::CommandResult> p;
  router.dispatch(name, args, [&](app::CommandResult r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// Same as call_text but parses the result text into Json, keeping the command's error string when
// it fails.
std::expected<Json, std::string> call(app::CommandRouter& router, std::string_view name, const Json& args) {
  auto r = call_text(router, name, args);
  if (!r) return std::unexpected(r.error());
  return r->parse();
}

// One untimed call warms the page cache first; with 30 timed runs the median is the sorted sample
// at index 15 and p90 the one at index 27.
void measure(const char* label, int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  body();  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %7.2f ms   p90 %7.2f ms   max %7.2f ms   (%d runs; goal < 50 ms)\n", label,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  // No argument means both the in-process commands and the processes are run.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "in-process" && mode != "processes") {
    std::fprintf(stderr, "usage: bench-commands [in-process|processes]\n");
    return 2;
  }
  system::tune_allocator();  // as the program does at start
  const std::filesystem::path base = std::filesystem::path(CORVIA_BINARY_DIR) / "bench-data" / "commands";
  const auto ready_marker = base / "ready";
  const auto registry = base / "registry.sqlite3";
  // The marker is written only after every wiki is complete, so an interrupted generation leaves
  // none and the next run deletes the partial data and starts over.
  if (!std::filesystem::exists(ready_marker)) {
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "wikis");
    std::printf("generating %d wikis with %d passages and %d chat turns (once)...\n", kWikis, kChunksTotal, kTurns);
    check(database::initialize_registry(registry).has_value(), "registry");
    bench::ItalianText text;
    for (int w = 0; w < kWikis; ++w) {
      auto wiki = database::create_wiki(registry, "Archivio " + std::to_string(w), "Italiano", base / "wikis");
      check(wiki.has_value(), "create wiki");
      fill_wiki(wiki->root_path, kChunksTotal / kWikis, text);
      // Only the first wiki gets the long conversation; it is found again later by its name
      // "Archivio 0".
      if (w == 0) {
        auto db = database::Connection::open(std::filesystem::path(wiki->root_path) / "wiki.sqlite3");
        check(db->exec("BEGIN").has_value(), "begin");
        auto insert = db->prepare("INSERT INTO chat_turns(id, question, answer_json, created_at) VALUES(?1, ?2, ?3, ?4)");
        for (int t = 0; t < kTurns; ++t) {
          database::ChatAnswer answer{text.text(600) + " [Fonte 1]", {}, false};
          for (int c = 0; c < 3; ++c) {
            answer.citations.push_back({"documento.pdf", "/documenti/documento.pdf", c + 1, std::nullopt,
                                        text.text(280), std::nullopt});
          }
          char created[40];
          // For turn 4000 the minutes field is 4000 / 3600 = 1, the seconds (4000 / 60) % 60 = 6
          // and the milliseconds 4000 % 1000 = 0, giving "…T00:01:06.000Z".
          std::snprintf(created, sizeof created, "2025-01-01T00:%02d:%02d.%03dZ", t / 3600, (t / 60) % 60, t % 1000);
          insert->reset();
          const std::string id = "turn-" + std::to_string(t), question = text.text(80), json = database::chat_answer_json(answer).value();
          insert->bind(1, std::string_view(id)).bind(2, std::string_view(question)).bind(3, std::string_view(json))
              .bind(4, std::string_view(created));
          check(insert->run().has_value(), "insert turn");
        }
        check(db->exec("COMMIT").has_value(), "commit");
      }
      std::printf("  wiki %d/%d\n", w + 1, kWikis);
    }
    std::ofstream(ready_marker) << "ok\n";
  }

  // The processes mode returns here without building the router, so its in-process setup is
  // skipped.
  if (mode == "processes") return bench::run_processes(registry, std::filesystem::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai");
  NoEvents events;
  app::Runtime runtime(1, 1);
  app::CommandRouter router(app::AppState{registry}, events, runtime);
  auto wikis = call(router, "list_wikis", Json::object());
  check(wikis.has_value(), "list_wikis");
  std::uint64_t chunks = 0;
  // Summing chunkCount over the listed wikis shows that the registry really reaches the generated
  // passages before anything is timed.
  for (const auto& w : *wikis) chunks += w["chunkCount"].get<std::uint64_t>();
  std::printf("%zu wikis, %llu passages\n", wikis->size(), static_cast<unsigned long long>(chunks));
  measure("list_wikis (20 wikis, 1,000,000 passages)", 30,
          [&] { check(call_text(router, "list_wikis", Json::object()).has_value(), "list_wikis"); });
  std::int64_t first_id = 0;
  for (const auto& w : *wikis) {
    if (w["name"] == "Archivio 0") first_id = w["id"];
  }
  auto turns = call(router, "chat_history", Json{{"wikiId", first_id}});
  // The history must hold exactly kTurns turns before timing, so the measurement reads the full
  // conversation.
  check(turns.has_value() && turns->size() == kTurns, "chat_history size");
  measure("chat_history (5,000 turns)", 30,
          [&] { check(call_text(router, "chat_history", Json{{"wikiId", first_id}}).has_value(), "chat_history"); });
  // Only "in-process" stops here; with no argument, the process rows follow the in-process ones.
  if (mode == "in-process") return 0;
  return bench::run_processes(registry, std::filesystem::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai");
}
