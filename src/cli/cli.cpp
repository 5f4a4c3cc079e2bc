#include "cli/cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <random>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "cli/output.hpp"
#include "database/retrieval.hpp"
#include "documents/discovery.hpp"
#include "settings/keyring.hpp"
#include "settings/settings.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace corvia::cli {
namespace {

// Where LM Studio's local server listens unless told otherwise.
constexpr const char* kDefaultEndpoint = "http://127.0.0.1:1234";

// Prints every event as one JSON line on standard error.
class StderrEvents final : public app::EventSink {
 public:
  explicit StderrEvents(bool enabled) : enabled_(enabled) {}
  void emit(std::string_view event, const Json& payload) noexcept override {
    if (!enabled_) return;
    try {
      Json line = Json::object();
      line["event"] = std::string(event);
      line["payload"] = payload;
      const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
      std::fputs(text.c_str(), stderr);  // one call, so lines from threads never interleave
    } catch (...) {
    }
  }

 private:
  bool enabled_;
};

// Draws the import's progress on a terminal: a bar and the percent of the work done, file i of
// n, the elapsed time, the current name and, for a PDF whose reader has said, its page, redrawn
// in place on standard error. A ticker redraws every second so the clock keeps moving while one
// long file (an OCR run) is being read.
class ProgressBar final : public app::EventSink {
 public:
  ProgressBar() : started_(std::chrono::steady_clock::now()) {
    ticker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      while (!stop.stop_requested()) {
        std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        if (!stop.stop_requested() && !last_.is_null() && !done_) draw(last_);
      }
    });
  }
  ~ProgressBar() override {
    ticker_.request_stop();
    ticker_.join();
  }
  void emit(std::string_view event, const Json& payload) noexcept override {
    if (event != "import-progress") return;
    try {
      std::lock_guard lock(mutex_);
      last_ = payload;
      // The last event of an import has no current file (and, when it ended early, fewer
      // files processed than found).
      done_ = payload.value("phase", "") == "indexing" && payload.value("currentFile", "").empty();
      draw(payload);
    } catch (...) {
    }
  }

  // The bar's line for one event, without the carriage return that redraws it. `shown` is the
  // highest percent drawn so far: the work's total may grow as PDFs reveal their pages, and the
  // bar does not go back for it.
  static std::string line(const Json& payload, double& shown, long long seconds) {
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld", seconds / 60, seconds % 60);
    if (payload.value("phase", "") == "scanning") return std::string("Ricerca dei file...  ") + clock;
    const auto done = payload.value("filesDone", payload.value("processed", std::uint64_t{0}));
    const auto total = payload.value("filesTotal", payload.value("total", std::uint64_t{0}));
    const double work_done = payload.value("workDone", 0.0);
    const double work_total = payload.value("workTotal", 0.0);
    const bool over = payload.value("currentFile", "").empty();
    double percent = work_total > 0 ? 100.0 * work_done / work_total : (total ? 100.0 * double(done) / double(total) : 100.0);
    if (over && done == total) percent = 100.0;
    shown = std::clamp(std::max(shown, percent), 0.0, 100.0);
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(kWidth * shown / 100.0);
    char figures[64];
    std::snprintf(figures, sizeof figures, "] %3d %%  ", static_cast<int>(shown));
    std::string text = "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + figures;
    text += std::to_string(std::min(over ? done : done + 1, total)) + "/" + std::to_string(total) + "  " + clock;
    const std::string name = payload.value("currentFile", "");
    if (!name.empty()) text += "  " + text::take_code_points(name, 48);
    const auto page = payload.find("currentPage");
    const auto pages = payload.find("currentPages");
    if (!name.empty() && page != payload.end() && pages != payload.end() && page->is_number_unsigned() &&
        pages->is_number_unsigned() && pages->get<std::uint64_t>() > 0) {
      text += "  pagina " + std::to_string(std::min(page->get<std::uint64_t>() + 1, pages->get<std::uint64_t>())) +
              " di " + std::to_string(pages->get<std::uint64_t>());
    }
    return text;
  }

 private:
  void draw(const Json& payload) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    std::string text = "\r\033[K" + line(payload, shown_, static_cast<long long>(seconds));
    if (done_) text += "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  Json last_;
  bool done_ = false;
  double shown_ = 0;
  std::jthread ticker_;
};

// Calls a command through the table and waits for its one reply.
app::CommandResult call(app::CommandRouter& router, std::string_view name, const Json& arguments) {
  std::promise<app::CommandResult> promise;
  auto future = promise.get_future();
  if (!router.dispatch(name, arguments, [&promise](app::CommandResult r) { promise.set_value(std::move(r)); })) {
    return std::unexpected(app::unknown_command_message(name));
  }
  return future.get();
}

std::optional<app::AppState> start_or_report() {
  auto folder = app::application_data_folder();
  if (!folder) {
    std::cerr << "Failed to setup app: " << folder.error() << "\n";
    return std::nullopt;
  }
  auto state = app::start_up(*folder);
  if (!state) {
    std::cerr << "Failed to setup app: " << state.error() << "\n";
    return std::nullopt;
  }
  return std::move(*state);
}

// Ctrl-C (or SIGTERM) while an import runs stops it at its next file: the programs it started
// are killed and the report of what was stored is printed. A second one ends the program at
// once. The handler only writes a byte to a pipe (all a signal handler may safely do, and it
// works whichever thread the signal lands on, the libraries' own included); a thread of ours
// reads it and asks for the stop.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_first) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_end = pipe_[1];
    struct sigaction action {};
    action.sa_handler = &InterruptWatcher::handle;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
    thread_ = std::jthread([this, on_first = std::move(on_first)] {
      char byte = 0;
      while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte == 's') on_first();
    });
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher() {
    if (write_end < 0) return;
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    const char done = 'q';
    while (::write(pipe_[1], &done, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    write_end = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  static void handle(int signal) {
    if (asked.exchange(true)) {
      ::signal(signal, SIG_DFL);
      ::raise(signal);
      return;
    }
    const int saved = errno;
    const char stop = 's';
    if (write_end >= 0 && ::write(write_end, &stop, 1) < 0) {
      // Nothing can be reported from here; the import then runs to its end.
    }
    errno = saved;
  }
  static inline std::atomic<bool> asked{false};
  static inline std::atomic<int> write_end{-1};

  int pipe_[2] = {-1, -1};
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  std::jthread thread_;
};

// Asks a yes-or-no question on the terminal (standard error, so that standard output keeps the
// result alone) and reads one line of standard input: «s», «sì», «si», «y» or «yes» in any case
// is a yes, anything else (an empty line, the end of the input) a no.
bool confirm(const std::string& question) {
  std::cerr << question << " [s/N] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << "\n";
    return false;
  }
  std::string answer = text::trim(line);
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "s" || answer == "si" || answer == "s\xC3\xAC" || answer == "y" || answer == "yes";
}

int report(const app::CommandResult& result, bool json, const std::function<void(const Json&)>& show) {
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  if (json) {
    std::cout << result->text << "\n";
  } else {
    show(result->parse());
  }
  return 0;
}

// "2025-01-31T09:15:02.123Z", the form the page uses.
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buffer;
}

std::string new_turn_id() {
  std::random_device random;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "cli-%llx-%08x",
                static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count()),
                random());
  return buffer;
}

int run_tour(const std::string& help) {
  std::cout << help << "\n";
  std::cout << "Giro di prova: creo una Wiki in una cartella temporanea e la elenco.\n\n";
  char pattern[] = "/tmp/corvia-tour-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::cerr << "impossibile creare una cartella temporanea\n";
    return 1;
  }
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    auto state = app::start_up(folder / "dati");
    if (!state) {
      std::cerr << "Failed to setup app: " << state.error() << "\n";
      std::filesystem::remove_all(folder);
      return 1;
    }
    StderrEvents events(false);
    app::Runtime runtime(2, 1);
    app::CommandRouter router(*state, events, runtime);
    std::cout << "$ corvia-wiki-ai wiki create \"Wiki di prova\" " << (folder / "wikis").string() << "\n";
    std::filesystem::create_directories(folder / "wikis");
    auto created = call(router, "create_wiki",
                        Json{{"name", "Wiki di prova"}, {"language", "Italiano"}, {"rootPath", (folder / "wikis").string()}});
    status |= report(created, false, [](const Json& w) { print_wiki_created(std::cout, w); });
    std::cout << "\n$ corvia-wiki-ai wiki list\n";
    status |= report(call(router, "list_wikis", Json::object()), false,
                     [](const Json& list) { print_wiki_table(std::cout, list); });
  }
  std::filesystem::remove_all(folder);
  std::cout << "\n(cartella temporanea rimossa; senza argomenti corvia-wiki-ai apre la finestra dell'applicazione)\n";
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Corvia Wiki AI " + std::string(app::kVersion) + " \xE2\x80\x94 Wiki AI locale e privata con fonti verificabili",
               "corvia-wiki-ai"};
  cli.set_help_flag("-h,--help", "Mostra questo aiuto");
  // "corvia-wiki-ai 0.1.0-beta.1", the form help2man and bug reports expect.
  cli.set_version_flag("--version", "corvia-wiki-ai " + std::string(app::kVersion), "Mostra la versione ed esce");
  cli.require_subcommand(0, 1);

  bool events = false;
  std::string command_name;
  std::string json_args = "{}";
  auto* invoke = cli.add_subcommand("invoke", "Esegue un comando per nome con argomenti JSON");
  invoke->add_option("COMMAND", command_name, "Nome del comando (per esempio list_wikis)")->required();
  invoke->add_option("JSON-ARGS", json_args, "Oggetto JSON con gli argomenti (predefinito {})");
  invoke->add_flag("--events", events, "Stampa ogni evento come riga JSON sullo standard error");

  bool json = false;
  auto* wiki = cli.add_subcommand("wiki", "Crea, elenca, rinomina o toglie le Wiki");
  wiki->require_subcommand(1);
  std::string wiki_name, wiki_folder, language = "Italiano";
  auto* wiki_create = wiki->add_subcommand("create", "Crea una Wiki");
  wiki_create->add_option("NAME", wiki_name, "Nome della Wiki")->required();
  wiki_create->add_option("FOLDER", wiki_folder, "Cartella di conservazione (assoluta)")->required();
  wiki_create->add_option("--language", language, "Lingua (predefinita Italiano)");
  wiki_create->add_flag("--json", json, "Risultato in JSON");
  auto* wiki_list = wiki->add_subcommand("list", "Elenca le Wiki");
  wiki_list->add_flag("--json", json, "Risultato in JSON");
  std::int64_t managed_wiki = 0;
  auto* wiki_rename = wiki->add_subcommand("rename", "Cambia il nome di una Wiki (la cartella resta)");
  wiki_rename->add_option("ID", managed_wiki, "Identificativo della Wiki")->required();
  wiki_rename->add_option("NAME", wiki_name, "Il nuovo nome")->required();
  wiki_rename->add_flag("--json", json, "Risultato in JSON");
  bool delete_files = false;
  bool assume_yes = false;
  auto* wiki_delete = wiki->add_subcommand(
      "delete", "Toglie una Wiki dalla libreria; con --files cancella anche i file che la Wiki ha scritto");
  wiki_delete->add_option("ID", managed_wiki, "Identificativo della Wiki")->required();
  wiki_delete->add_flag("--files", delete_files,
                        "Cancella anche i file scritti dalla Wiki (indice, note, cronologia), mai i tuoi documenti");
  wiki_delete->add_flag("--yes", assume_yes, "Non chiede conferma");
  wiki_delete->add_flag("--json", json, "Risultato in JSON");

  std::int64_t wiki_id = 0;
  auto* history = cli.add_subcommand("history", "Mostra la cronologia chat di una Wiki");
  history->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  history->add_flag("--json", json, "Risultato in JSON");

  std::vector<std::string> import_paths;
  auto* import = cli.add_subcommand("import", "Importa file e cartelle in una Wiki");
  import->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  // The kinds come from discovery, so the help lists every reader the import has.
  std::string kinds;
  for (const std::string_view kind : documents::supported_kinds()) kinds += (kinds.empty() ? "" : ", ") + std::string(kind);
  import->add_option("PATH", import_paths, "File o cartelle da importare (" + kinds + ")")->required();
  import->add_flag("--json", json, "Risultato in JSON");

  auto* sync = cli.add_subcommand("sync", "Aggiorna una Wiki secondo le sue cartelle: file nuovi, cambiati, rimossi o spostati");
  sync->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  sync->add_flag("--json", json, "Risultato in JSON");

  // LM Studio: the token is read from a file so that it never shows in the process list. What
  // is not given comes from what the window saved (settings.json, the keyring), else from the
  // defaults.
  std::string endpoint;
  std::string token_file;
  std::string model;
  std::string question;
  auto add_server_options = [&](CLI::App* sub) {
    sub->add_option("--endpoint", endpoint,
                    "Indirizzo del server LM Studio (predefinito: quello salvato nella finestra, altrimenti "
                    "http://127.0.0.1:1234)");
    sub->add_option("--token-file", token_file,
                    "File che contiene il token API di LM Studio (predefinito: quello salvato nella finestra)");
    sub->add_flag("--json", json, "Risultato in JSON");
  };
  auto* status = cli.add_subcommand("status", "Controlla LM Studio e il suo server locale");
  add_server_options(status);
  auto* models = cli.add_subcommand("models", "Elenca i modelli installati in LM Studio");
  add_server_options(models);
  auto* ask = cli.add_subcommand("ask", "Fa una domanda a una Wiki");
  ask->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  ask->add_option("DOMANDA", question, "La domanda")->required();
  ask->add_option("--model", model, "Chiave del modello in LM Studio (predefinito: quello scelto nella finestra)");
  // Checked by the parser, so that a misspelt name stops before start-up instead of reaching
  // the command (which would refuse it too, but only after the data folder is opened).
  std::string ranking = "italian";
  ask->add_option("--ranking", ranking,
                  "Come cercare le fonti: italian (predefinita; radici italiane e correzioni) o classic (le parole "
                  "esatte, come nelle prime versioni)")
      ->check(CLI::Validator(
          [](const std::string& name) -> std::string {
            if (database::ranking_from_name(name)) return {};
            return "\xC2\xAB" + name + "\xC2\xBB non \xC3\xA8 un tipo di ricerca: usa italian o classic";
          },
          "italian|classic"));
  add_server_options(ask);

  std::string search_text;
  std::int64_t search_offset = 0;
  std::int64_t search_limit = 20;
  auto* search = cli.add_subcommand("search", "Cerca i passaggi di una Wiki, senza modello");
  search->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  search->add_option("TESTO", search_text, "Il testo da cercare")->required();
  search->add_option("--limit", search_limit, "Quanti passaggi (da 1 a 100, predefinito 20)");
  search->add_option("--offset", search_offset, "Da quale passaggio partire (predefinito 0)");
  search->add_flag("--json", json, "Risultato in JSON");

  std::int64_t document_id = 0;
  auto* remove = cli.add_subcommand("remove", "Toglie un documento da una Wiki (il file originale resta)");
  remove->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  remove->add_option("DOCUMENT_ID", document_id, "Identificativo del documento (vedi: documents WIKI_ID)")->required();
  remove->add_flag("--json", json, "Risultato in JSON");
  auto* reread = cli.add_subcommand("reread", "Legge di nuovo un documento dal suo file, anche se non \xC3\xA8 cambiato");
  reread->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  reread->add_option("DOCUMENT_ID", document_id, "Identificativo del documento (vedi: documents WIKI_ID)")->required();
  reread->add_flag("--json", json, "Risultato in JSON");

  auto* documents_list = cli.add_subcommand("documents", "Elenca i documenti di una Wiki");
  documents_list->add_option("WIKI_ID", wiki_id, "Identificativo della Wiki")->required();
  documents_list->add_flag("--json", json, "Risultato in JSON");

  auto* sysinfo = cli.add_subcommand("sysinfo", "Descrive questo computer");
  sysinfo->add_flag("--json", json, "Risultato in JSON");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  if (cli.get_subcommands().empty()) return run_tour(cli.help());

  // Arguments are checked before start-up, so bad input touches nothing.
  Json arguments;
  if (invoke->parsed()) {
    try {
      arguments = Json::parse(json_args);
    } catch (const std::exception& e) {
      std::cerr << "argomenti JSON non validi: " << e.what() << "\n";
      return 2;
    }
    if (!arguments.is_object()) {
      std::cerr << "gli argomenti devono essere un oggetto JSON, per esempio {\"wikiId\": 1}\n";
      return 2;
    }
  }

  auto state = start_or_report();
  if (!state) return 1;
  StderrEvents stderr_events(events);
  // The router it calls is made below; until then a Ctrl-C has nothing to stop.
  app::CommandRouter* router_for_signals = nullptr;
  std::optional<InterruptWatcher> interrupts;
  if (import->parsed() || reread->parsed() || sync->parsed()) {
    const bool syncing = sync->parsed();
    interrupts.emplace([&router_for_signals, wiki_id, syncing] {
      std::fputs(syncing ? "\nInterruzione: l'aggiornamento si ferma al prossimo file (Ctrl-C di nuovo per uscire subito)\n"
                         : "\nInterruzione: l'importazione si ferma al prossimo file (Ctrl-C di nuovo per uscire subito)\n",
                 stderr);
      if (router_for_signals != nullptr) {
        router_for_signals->dispatch("cancel_import", Json{{"wikiId", wiki_id}}, [](app::CommandResult) {});
      }
    });
  }
  // The bar's ticker is a thread: made only when there is a bar to draw.
  const bool draw_bar = (import->parsed() || reread->parsed() || sync->parsed()) && !json && ::isatty(STDERR_FILENO);
  std::optional<ProgressBar> bar;
  if (draw_bar) bar.emplace();
  app::EventSink& sink = draw_bar ? static_cast<app::EventSink&>(*bar) : stderr_events;
  // One command at a time here, so one thread a pool: a command's task waits on the blocking
  // pool or on its wiki's lane, never on its own pool (commands.cpp). The window's sizes would
  // start ten threads, about 9 ms of every `wiki list` (bench-commands processes).
  app::Runtime runtime(1, 1, 1);
  app::CommandRouter router(*state, sink, runtime);
  router_for_signals = &router;

  if (invoke->parsed()) {
    auto result = call(router, command_name, arguments);
    if (!result) {
      std::cerr << result.error() << "\n";
      return 1;
    }
    std::cout << result->text << "\n";
    return 0;
  }
  if (wiki_create->parsed()) {
    std::error_code ec;
    std::filesystem::path folder = wiki_folder;
    // People type relative folders; the command itself accepts only absolute ones.
    if (folder.is_relative()) folder = std::filesystem::absolute(folder, ec);
    return report(call(router, "create_wiki",
                       Json{{"name", wiki_name}, {"language", language}, {"rootPath", folder.string()}}),
                  json, [](const Json& w) { print_wiki_created(std::cout, w); });
  }
  if (wiki_list->parsed()) {
    return report(call(router, "list_wikis", Json::object()), json,
                  [](const Json& list) { print_wiki_table(std::cout, list); });
  }
  if (wiki_rename->parsed()) {
    return report(call(router, "rename_wiki", Json{{"wikiId", managed_wiki}, {"name", wiki_name}}), json,
                  [](const Json& w) { print_wiki_renamed(std::cout, w); });
  }
  if (wiki_delete->parsed()) {
    // The folder is named in the questions and the report, as the list gives it now.
    std::string label = std::to_string(managed_wiki);
    std::string root;
    if (auto listed = call(router, "list_wikis", Json::object())) {
      for (const auto& w : listed->parse()) {
        if (w.value("id", std::int64_t{0}) != managed_wiki) continue;
        label = "\xC2\xAB" + w.value("name", "") + "\xC2\xBB (" + label + ")";
        root = w.value("rootPath", "");
      }
    }
    if (!assume_yes) {
      const bool first = confirm("Togliere la Wiki " + label + " dalla libreria?");
      const bool second = first && (!delete_files ||
                                    confirm("Cancellare anche i file che la Wiki ha scritto" +
                                            (root.empty() ? std::string() : " in " + root) +
                                            " (indice, note, cronologia)? I tuoi documenti restano dove sono."));
      if (!second) {
        std::cerr << "Annullato: non \xC3\xA8 cambiato nulla.\n";
        return 1;
      }
    }
    return report(call(router, "delete_wiki", Json{{"wikiId", managed_wiki}, {"files", delete_files}}), json,
                  [&](const Json& d) { print_wiki_deleted(std::cout, d, delete_files, root); });
  }
  if (remove->parsed()) {
    return report(call(router, "remove_document", Json{{"wikiId", wiki_id}, {"documentId", document_id}}), json,
                  [](const Json& r) { print_document_removed(std::cout, r); });
  }
  if (reread->parsed()) {
    const auto result = call(router, "reread_document", Json{{"wikiId", wiki_id}, {"documentId", document_id}});
    router_for_signals = nullptr;
    const int status = report(result, json, [](const Json& r) { print_import_result(std::cout, r); });
    // A file that could not be read again, or a reading stopped, did not do what was asked.
    if (status == 0) {
      const Json r = result->parse();
      if (!r["interrupted"].is_null() || !r["failed"].empty()) return 1;
    }
    return status;
  }
  if (search->parsed()) {
    return report(call(router, "search_passages",
                       Json{{"wikiId", wiki_id}, {"query", search_text}, {"offset", search_offset},
                            {"limit", search_limit}}),
                  json, [&](const Json& page) { print_search_results(std::cout, page, search_offset); });
  }
  if (documents_list->parsed()) {
    return report(call(router, "list_documents", Json{{"wikiId", wiki_id}}), json,
                  [](const Json& list) { print_documents(std::cout, list); });
  }
  if (history->parsed()) {
    return report(call(router, "chat_history", Json{{"wikiId", wiki_id}}), json,
                  [](const Json& turns) { print_history(std::cout, turns); });
  }
  if (import->parsed()) {
    Json paths = Json::array();
    for (const auto& p : import_paths) {
      std::error_code ec;
      std::filesystem::path path = p;
      if (path.is_relative()) path = std::filesystem::absolute(path, ec);
      paths.push_back(path.string());
    }
    const auto result = call(router, "import_documents", Json{{"wikiId", wiki_id}, {"paths", paths}});
    router_for_signals = nullptr;
    const int status = report(result, json, [](const Json& result) { print_import_result(std::cout, result); });
    // An import that ended early printed its report, but did not do all it was asked.
    if (status == 0 && !result->parse()["interrupted"].is_null()) return 1;
    return status;
  }
  if (sync->parsed()) {
    const auto result = call(router, "sync_wiki", Json{{"wikiId", wiki_id}});
    router_for_signals = nullptr;
    const int status = report(result, json, [](const Json& result) { print_sync_result(std::cout, result); });
    // A sync that ended early printed its report, but did not do all it was asked.
    if (status == 0 && !result->parse()["interrupted"].is_null()) return 1;
    return status;
  }
  if (status->parsed() || models->parsed() || ask->parsed()) {
    const settings::Settings saved = settings::read_settings(state->registry_path.parent_path());
    if (endpoint.empty()) endpoint = saved.endpoint.value_or(kDefaultEndpoint);
    if (ask->parsed() && model.empty()) {
      if (!saved.model) {
        std::cerr << "Nessun modello scelto: indica --model CHIAVE (corvia-wiki-ai models elenca quelli "
                     "installati) oppure sceglilo nella finestra.\n";
        return 2;
      }
      model = *saved.model;
    }
    Json token = nullptr;
    if (token_file.empty()) {
      // The keyring only inside a desktop session: without its bus, asking would start one.
      if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus != nullptr && *bus != '\0') {
        if (auto kept = settings::keyring::lookup_token(); kept && *kept) token = **kept;
      }
    } else {
      auto read = files::read_whole(token_file);
      if (!read) {
        std::cerr << "impossibile leggere il file del token: " << read.error().message() << "\n";
        return 1;
      }
      token = text::trim(text::lossy_utf8(*read));
    }
    if (status->parsed()) {
      return report(call(router, "lm_status", Json{{"endpoint", endpoint}, {"token", token}}), json,
                    [](const Json& s) { print_lm_status(std::cout, s); });
    }
    if (models->parsed()) {
      return report(call(router, "list_models", Json{{"endpoint", endpoint}, {"token", token}}), json,
                    [](const Json& list) { print_models(std::cout, list); });
    }
    // The conversation so far gives the question its context, as the window does.
    auto history = call(router, "chat_history", Json{{"wikiId", wiki_id}});
    if (!history) {
      std::cerr << history.error() << "\n";
      return 1;
    }
    return report(call(router, "ask_wiki",
                       Json{{"wikiId", wiki_id},
                            {"question", question},
                            {"model", model},
                            {"endpoint", endpoint},
                            {"token", token},
                            {"history", history->parse()},
                            {"turnId", new_turn_id()},
                            {"createdAt", utc_timestamp()},
                            {"ranking", ranking}}),
                  json, [](const Json& answer) { print_answer(std::cout, answer); });
  }
  if (sysinfo->parsed()) {
    return report(call(router, "system_info", Json::object()), json,
                  [](const Json& info) { print_system_info(std::cout, info); });
  }
  return 0;
}

}  // namespace corvia::cli
