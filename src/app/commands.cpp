#include "app/commands.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <memory>

#include "app/open_source.hpp"
#include "app/running_answers.hpp"
#include "app/running_imports.hpp"
#include "database/wiki_manage.hpp"
#include "settings/settings.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "database/answer.hpp"
#include "database/chat_history.hpp"
#include "database/document_list.hpp"
#include "database/passage_search.hpp"
#include "import/import.hpp"
#include "import/wiki_queue.hpp"
#include "database/registry.hpp"
#include "database/retrieval.hpp"
#include "lm_studio/models.hpp"
#include "lm_studio/status.hpp"
#include "preview/preview.hpp"
#include "sync/sync.hpp"
#include "sync/watch.hpp"
#include "system/system_info.hpp"

namespace corvia::app {
namespace {

constexpr std::string_view kEmptyConversation = "La conversazione \xC3\xA8 vuota: non c'\xC3\xA8 nulla da salvare.";
constexpr std::string_view kNoSaveDialog =
    "la conversazione si salva dalla finestra dell'applicazione (qui non c'\xC3\xA8 una finestra di dialogo)";

// The application data folder: the registry's folder, where start-up made both.
std::filesystem::path data_folder(const AppState& state) { return state.registry_path.parent_path(); }

std::string json_type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "un booleano";
  if (value.is_number_float()) return "un numero non intero";
  if (value.is_number()) return "un intero";
  if (value.is_string()) return "una stringa";
  if (value.is_array()) return "un array";
  return "un oggetto";
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "argomenti non validi per il comando `" + std::string(command) + "`: `" + std::string(key) + "` " +
         std::string(reason);
}

std::expected<ArgValue, std::string> extract_one(const ArgSpec& spec, const Json* value) {
  const bool absent = value == nullptr || value->is_null();
  switch (spec.type) {
    case ArgType::OptionalInteger: {
      if (absent) return std::optional<std::int64_t>{};
      auto integer = extract_one({spec.key, ArgType::Integer}, value);
      if (!integer) {
        if (!value->is_number()) return std::unexpected("deve essere un intero o null, ricevuto " + json_type_name(*value));
        return std::unexpected(integer.error());
      }
      return std::optional<std::int64_t>(std::get<std::int64_t>(*integer));
    }
    case ArgType::Integer: {
      if (value == nullptr) return std::unexpected(std::string("manca"));
      if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
      if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(u);
        }
        return std::unexpected(std::string("è fuori dall'intervallo degli interi a 64 bit"));
      }
      return std::unexpected("deve essere un intero, ricevuto " + json_type_name(*value));
    }
    case ArgType::String:
      if (value == nullptr) return std::unexpected(std::string("manca"));
      if (!value->is_string()) return std::unexpected("deve essere una stringa, ricevuto " + json_type_name(*value));
      return value->get<std::string>();
    case ArgType::OptionalString:
      if (absent) return std::optional<std::string>{};
      if (!value->is_string()) {
        return std::unexpected("deve essere una stringa o null, ricevuto " + json_type_name(*value));
      }
      return std::optional<std::string>(value->get<std::string>());
    case ArgType::StringArray: {
      if (value == nullptr) return std::unexpected(std::string("manca"));
      if (!value->is_array()) return std::unexpected("deve essere un array, ricevuto " + json_type_name(*value));
      std::vector<std::string> out;
      for (std::size_t i = 0; i < value->size(); ++i) {
        if (!(*value)[i].is_string()) {
          return std::unexpected("deve contenere solo stringhe (elemento " + std::to_string(i) + ": " +
                                 json_type_name((*value)[i]) + ")");
        }
        out.push_back((*value)[i].get<std::string>());
      }
      return out;
    }
    case ArgType::Boolean:
      if (value == nullptr) return std::unexpected(std::string("manca"));
      if (!value->is_boolean()) return std::unexpected("deve essere un booleano, ricevuto " + json_type_name(*value));
      return ArgValue(std::in_place_type<bool>, value->get<bool>());
    case ArgType::ChatTurns: {
      if (value == nullptr) return std::unexpected(std::string("manca"));
      if (!value->is_array()) return std::unexpected("deve essere un array, ricevuto " + json_type_name(*value));
      std::vector<database::ChatTurn> out;
      for (std::size_t i = 0; i < value->size(); ++i) {
        auto turn = database::chat_turn_from_value((*value)[i]);
        if (!turn) {
          return std::unexpected("contiene un turno non valido (elemento " + std::to_string(i) + ": " + turn.error() +
                                 ")");
        }
        out.push_back(std::move(*turn));
      }
      return out;
    }
  }
  return std::unexpected(std::string("ha un tipo sconosciuto"));
}

Json to_json_value(const std::vector<database::WikiSummary>& wikis) {
  Json out = Json::array();
  for (const auto& w : wikis) out.push_back(database::to_json(w));
  return out;
}
Json to_json_value(const std::optional<database::WikiSummary>& wiki) {
  return wiki ? database::to_json(*wiki) : Json(nullptr);
}
Json to_json_value(const database::WikiSummary& wiki) { return database::to_json(wiki); }
Json to_json_value(const importer::ImportResult& result) { return importer::to_json(result); }

// The ranking a question asks for: absent or null is the default (italian). Any other name is
// refused as an argument error, before the search starts: a misspelt "classic" must not
// quietly search with the other ranking.
std::expected<database::Ranking, std::string> ranking_arg(const Args& a) {
  const auto& name = a.optional_string("ranking");
  if (!name) return database::Ranking::italian;
  if (auto ranking = database::ranking_from_name(*name)) return *ranking;
  return std::unexpected(argument_error("ask_wiki", "ranking",
                                        "deve essere \"italian\" o \"classic\", ricevuto \"" + *name + "\""));
}

template <typename T>
CommandResult data_reply(database::DataResult<T>&& result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return JsonText{"null"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonText{std::move(*result)};  // already JSON text
  } else {
    return JsonText::from(to_json_value(*result));
  }
}

CommandResult json_reply(std::expected<Json, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return JsonText::from(*result);
}

// An import's (or a sync's) progress as the page's "import-progress" events; the sink is safe
// to call from any thread.
importer::ProgressEvents progress_events(EventSink& events) {
  return [&events](const importer::ImportProgress& progress) {
    events.emit("import-progress", importer::to_json(progress));
  };
}

// The reply of an import run on the blocking pool; one that threw says so in the reply.
CommandResult import_reply(std::future<database::DataResult<importer::ImportResult>>& work) {
  try {
    return data_reply(work.get());
  } catch (const std::exception& e) {
    return std::unexpected("importazione interrotta: " + std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("importazione interrotta: errore sconosciuto"));
  }
}

std::vector<Command> build_table() {
  using enum ArgType;
  using enum Executor;
  std::vector<Command> table;
  table.push_back({"system_info", {}, AsyncTask, [](const CommandContext&, const Args&) -> CommandResult {
                     return JsonText::from(system::to_json(system::read_system_info()));
                   }});
  table.push_back({"lm_status", {{"endpoint", String}, {"token", OptionalString}}, AsyncTask,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     auto status = lm_studio::status(a.string("endpoint"), a.optional_string("token"));
                     if (!status) return std::unexpected(status.error().message());
                     return JsonText::from(lm_studio::to_json(*status));
                   }});
  table.push_back({"list_models", {{"endpoint", String}, {"token", OptionalString}}, AsyncTask,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     auto models = lm_studio::list_models(a.string("endpoint"), a.optional_string("token"));
                     if (!models) return std::unexpected(models.error().message());
                     return JsonText::from(lm_studio::to_json(*models));
                   }});
  table.push_back({"create_wiki",
                   {{"name", String}, {"language", String}, {"rootPath", String}},
                   AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return data_reply(database::create_wiki(c.state.registry_path, a.string("name"),
                                                             a.string("language"), a.string("rootPath")));
                   }});
  table.push_back({"latest_wiki", {}, CommandThread, [](const CommandContext& c, const Args&) -> CommandResult {
                     return data_reply(database::latest_wiki(c.state.registry_path));
                   }});
  table.push_back({"list_wikis", {}, CommandThread, [](const CommandContext& c, const Args&) -> CommandResult {
                     return data_reply(database::list_wikis(c.state.registry_path));
                   }});
  // The conversation's three commands share the wiki's lane (WikiLane needs "wikiId").
  table.push_back({"chat_history", {{"wikiId", Integer}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return data_reply(database::chat_history_json(c.state.registry_path, a.integer("wikiId")));
                   }});
  table.push_back({"sync_chat_history", {{"wikiId", Integer}, {"turns", ChatTurns}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return data_reply(database::sync_chat_history(c.state.registry_path, a.integer("wikiId"),
                                                                   a.turns("turns")));
                   }});
  table.push_back({"clear_chat_history", {{"wikiId", Integer}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return data_reply(database::clear_chat_history(c.state.registry_path, a.integer("wikiId")));
                   }});
  table.push_back({"import_documents", {{"wikiId", Integer}, {"paths", StringArray}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     std::vector<std::filesystem::path> paths(a.strings("paths").begin(), a.strings("paths").end());
                     // Registered before the work is queued, so that "cancel_import" reaches it
                     // from the moment the command starts.
                     auto running = running_imports().start(a.integer("wikiId"));
                     auto work = c.runtime.spawn_blocking(
                         [registry = c.state.registry_path, id = a.integer("wikiId"), paths = std::move(paths),
                          &events = c.events, &runtime = c.runtime, running]() mutable {
                           importer::ImportOptions options;
                           options.stop = running->token();
                           // The events by work: "scanning" once the wiki is open, then at most
                           // about five a second from the writer and the readers together, and
                           // the last one always. Every sink is safe to call from any thread.
                           options.events = progress_events(events);
                           auto result = importer::import_documents_with_progress(registry, id, paths, {}, options);
                           // A folder given for the first time is watched from now on when the
                           // window watches this wiki.
                           if (sync::Watch* watch = runtime.current_watch()) watch->refresh(id);
                           // The import is over: the handler's own share is now the last one, so the
                           // import leaves the running list before its reply goes out.
                           running.reset();
                           return result;
                         });
                     return import_reply(work);
                   }});
  // A document taken out of its wiki: passages, row, source note. On the wiki's lane, behind the
  // conversation's writes; refused while an import writes to the same wiki (its report would
  // then name a document that is gone, or the import would store it again).
  table.push_back({"remove_document", {{"wikiId", Integer}, {"documentId", Integer}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const std::int64_t id = a.integer("wikiId");
                     auto root = database::wiki_root(c.state.registry_path, id);
                     if (!root) return std::unexpected(root.error().message());
                     if (running_imports().running(id)) {
                       return std::unexpected(database::DataError::import_running().message());
                     }
                     // The wiki's turn is taken, never waited for: an import or a sync that
                     // began since the check above (the watch's, the command line's in this
                     // process) makes this refuse as well, and one asked for meanwhile waits.
                     const auto turn = importer::wiki_queue().try_take(importer::wiki_queue_key(*root));
                     if (!turn) return std::unexpected(database::DataError::import_running().message());
                     auto removed = database::remove_document(*root, a.integer("documentId"));
                     if (!removed) return std::unexpected(removed.error().message());
                     return JsonText::from(database::to_json(*removed));
                   }});
  // One document read again from its file, unchanged or not: an import of that one file, with
  // its report and events, stopped by "cancel_import" like any import. One import at a time
  // into a wiki: refused while another runs there.
  table.push_back({"reread_document", {{"wikiId", Integer}, {"documentId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const std::int64_t id = a.integer("wikiId");
                     auto running = running_imports().start_alone(id);
                     if (!running) return std::unexpected(database::DataError::import_running().message());
                     auto work = c.runtime.spawn_blocking(
                         [registry = c.state.registry_path, id, document = a.integer("documentId"), &events = c.events,
                          running]() mutable {
                           importer::ImportOptions options;
                           options.stop = running->token();
                           options.events = progress_events(events);
                           auto result = importer::reread_document(registry, id, document, options);
                           running.reset();
                           return result;
                         });
                     return import_reply(work);
                   }});
  table.push_back({"rename_wiki", {{"wikiId", Integer}, {"name", String}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return data_reply(database::rename_wiki(c.state.registry_path, a.integer("wikiId"), a.string("name")));
                   }});
  // Out of the library: the registry entry, and with "files" what the wiki wrote in its folder.
  // Refused while an import writes into it.
  table.push_back({"delete_wiki", {{"wikiId", Integer}, {"files", Boolean}}, WikiLane,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const std::int64_t id = a.integer("wikiId");
                     if (running_imports().running(id)) {
                       return std::unexpected(database::DataError::import_running().message());
                     }
                     // As for remove_document: the wiki's turn, never waited for (an unknown
                     // wiki has none, and delete_wiki says it is not found).
                     const auto root = database::wiki_root(c.state.registry_path, id);
                     const auto turn = root ? importer::wiki_queue().try_take(importer::wiki_queue_key(*root))
                                            : std::optional<importer::WikiQueue::Turn>{};
                     if (root && !turn) return std::unexpected(database::DataError::import_running().message());
                     auto deleted = database::delete_wiki(c.state.registry_path, id, a.boolean("files"));
                     if (!deleted) return std::unexpected(deleted.error().message());
                     return JsonText::from(database::to_json(*deleted));
                   }});
  // The LM Studio address and model from settings.json, the token from the keyring (or this
  // session's memory). Tasks of the pool: the keyring answers over D-Bus, and may prompt.
  table.push_back({"load_settings", {}, AsyncTask, [](const CommandContext& c, const Args&) -> CommandResult {
                     return JsonText::from(settings::to_json(settings::load_settings(data_folder(c.state))));
                   }});
  table.push_back({"save_settings", {{"endpoint", String}, {"model", OptionalString}, {"token", OptionalString}},
                   AsyncTask, [](const CommandContext& c, const Args& a) -> CommandResult {
                     auto store = settings::save_settings(data_folder(c.state), a.string("endpoint"),
                                                          a.optional_string("model"), a.optional_string("token"));
                     if (!store) return std::unexpected(store.error());
                     return JsonText::from(Json{{"tokenStore", std::string(settings::token_store_name(*store))}});
                   }});
  // The stored conversation as Markdown, where the person chooses in the window's save dialog;
  // null when they cancel. The turns are read on the wiki's lane, behind the page's writes.
  table.push_back({"save_chat_transcript", {{"wikiId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const std::int64_t id = a.integer("wikiId");
                     auto name = database::wiki_name(c.state.registry_path, id);
                     if (!name) return std::unexpected(name.error().message());
                     const auto read_turns = [&] {
                       return c.runtime.run_in_order(id, [&] { return database::chat_history(c.state.registry_path, id); });
                     };
                     auto turns = read_turns();
                     if (!turns) return std::unexpected(turns.error().message());
                     if (std::ranges::none_of(*turns, [](const auto& t) { return t.answer.has_value(); })) {
                       return std::unexpected(std::string(kEmptyConversation));
                     }
                     if (c.dialogs == nullptr) return std::unexpected(std::string(kNoSaveDialog));
                     const std::string folder_name = database::slug(*name);
                     auto chosen = c.dialogs->choose_save_path(
                         {"Salva la conversazione", "conversazione-" + (folder_name.empty() ? "wiki" : folder_name) + ".md"});
                     if (!chosen) return std::unexpected(chosen.error());
                     if (!*chosen) return JsonText{"null"};
                     turns = read_turns();  // what the conversation holds now, the dialog having taken its time
                     if (!turns) return std::unexpected(turns.error().message());
                     const std::filesystem::path path = **chosen;
                     if (!path.is_absolute()) return std::unexpected(std::string("percorso di salvataggio non valido"));
                     auto written = files::write_whole(path, database::chat_transcript_markdown(*name, *turns));
                     if (!written) return std::unexpected(database::DataError::io_or_disk(written.error()).message());
                     return JsonText::from(Json{{"path", text::path_text(path)}});
                   }});
  // The wiki made to match its folders (sync/sync.hpp): the import's events and report, with the
  // documents removed, moved and the sources unreachable. Stopped by "cancel_import" like an
  // import, and queued behind any import or sync of the same wiki.
  table.push_back({"sync_wiki", {{"wikiId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     auto running = running_imports().start(a.integer("wikiId"));
                     auto work = c.runtime.spawn_blocking(
                         [registry = c.state.registry_path, id = a.integer("wikiId"), &events = c.events,
                          running]() mutable {
                           importer::ImportOptions options;
                           options.stop = running->token();
                           options.events = progress_events(events);
                           auto result = sync::sync_wiki(registry, id, options);
                           running.reset();
                           return result;
                         });
                     try {
                       auto report = work.get();
                       if (!report) return std::unexpected(report.error().message());
                       return JsonText::from(sync::to_json(*report));
                     } catch (const std::exception& e) {
                       return std::unexpected("aggiornamento interrotto: " + std::string(e.what()));
                     } catch (...) {
                       return std::unexpected(std::string("aggiornamento interrotto: errore sconosciuto"));
                     }
                   }});
  // The window watches the folders of one wiki at a time (null: none) and tells "sync-report"
  // {wikiId, report} after each sync that changed something. Answered at once: the monitors are
  // set up, and the first sync runs, on the watch's own thread.
  table.push_back({"watch_wiki", {{"wikiId", OptionalInteger}}, CommandThread,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const auto& id = a.optional_integer("wikiId");
                     if (id) {
                       auto root = database::wiki_root(c.state.registry_path, *id);
                       if (!root) return std::unexpected(root.error().message());
                     }
                     sync::Watch& watch = c.runtime.watch([&c] {
                       EventSink* events = &c.events;
                       return std::make_unique<sync::Watch>(
                           c.state.registry_path,
                           [events](std::int64_t wiki_id, const Json& report) {
                             events->emit("sync-report", Json{{"wikiId", wiki_id}, {"report", report}});
                           },
                           [registry = c.state.registry_path](std::int64_t wiki_id, std::stop_token stop) {
                             // Stopped by "cancel_import" and by closing the window like any
                             // import, and by the watch when it moves on.
                             auto running = running_imports().start(wiki_id);
                             std::stop_source both;
                             std::stop_callback from_watch(stop, [&both] { both.request_stop(); });
                             std::stop_callback from_person(running->token(), [&both] { both.request_stop(); });
                             importer::ImportOptions options;
                             options.stop = both.get_token();
                             return sync::sync_wiki(registry, wiki_id, options);
                           });
                     });
                     watch.watch(id);
                     return JsonText{"true"};
                   }});
  // Stops the imports running into a wiki at their next file; each then returns its report so
  // far. Answered at once on the calling thread: it only asks. The result says whether one ran.
  table.push_back({"cancel_import", {{"wikiId", Integer}}, CommandThread,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     return JsonText{running_imports().cancel(a.integer("wikiId")) ? "true" : "false"};
                   }});
  table.push_back({"ask_wiki",
                   {{"wikiId", Integer},
                    {"question", String},
                    {"model", String},
                    {"endpoint", String},
                    {"token", OptionalString},
                    {"history", ChatTurns},
                    {"turnId", String},
                    {"createdAt", String},
                    {"ranking", OptionalString}},
                   AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const auto ranking = ranking_arg(a);
                     if (!ranking) return std::unexpected(ranking.error());
                     // Registered before any work, so that "cancel_answer" reaches the question
                     // from its first moment; it leaves the list when the handler returns.
                     const auto running = running_answers().start(a.string("turnId"));
                     c.events.emit("chat-progress", Json("searching"));
                     const database::Question question{a.integer("wikiId"), a.string("question"),
                                                       a.string("model"),    a.string("endpoint"),
                                                       a.optional_string("token"), a.turns("history"),
                                                       a.string("turnId"),   a.string("createdAt"),
                                                       *ranking,             running->token()};
                     // The answered turn is stored on the wiki's lane, behind a clear or a sync
                     // the page sent before it; a stop that came while it waited there wins, and
                     // once the turn is being stored the answer can no longer be stopped.
                     auto answer = database::ask_wiki_with_progress(
                         c.state.registry_path, question, [&] { c.events.emit("chat-progress", Json("generating")); },
                         [&c, &running, id = question.wiki_id](const std::function<database::DataResult<void>()>& save) {
                           return c.runtime.run_in_order(id, [&save, &running]() -> database::DataResult<void> {
                             if (!running->claim()) return std::unexpected(database::DataError::answer_stopped());
                             return save();
                           });
                         });
                     if (!answer) return std::unexpected(answer.error().message());
                     auto text = database::chat_answer_json(*answer);
                     if (!text) return std::unexpected(database::DataError::io(text.error()).message());
                     return JsonText{std::move(*text)};
                   }});
  // Stops the answer being written for a turn: its request to LM Studio is abandoned, ask_wiki
  // fails with «Risposta interrotta.» and nothing is stored for the turn. Answered at once on
  // the calling thread; the result says whether such an answer was running (false also once
  // its turn is being stored, when it is too late).
  table.push_back({"cancel_answer", {{"turnId", String}}, CommandThread,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     return JsonText{running_answers().cancel(a.string("turnId")) ? "true" : "false"};
                   }});
  // The passages of a wiki for a query, page by page, without a model (search as you type).
  // A task of its own for each keystroke: the page drops the replies of superseded queries.
  table.push_back({"search_passages",
                   {{"wikiId", Integer}, {"query", String}, {"offset", Integer}, {"limit", Integer}},
                   AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     const std::int64_t offset = a.integer("offset");
                     const std::int64_t limit = a.integer("limit");
                     if (offset < 0) {
                       return std::unexpected(argument_error("search_passages", "offset",
                                                             "deve essere maggiore o uguale a 0, ricevuto " +
                                                                 std::to_string(offset)));
                     }
                     if (limit < 1 || limit > database::kMaxSearchPage) {
                       return std::unexpected(argument_error(
                           "search_passages", "limit",
                           "deve essere tra 1 e " + std::to_string(database::kMaxSearchPage) + ", ricevuto " +
                               std::to_string(limit)));
                     }
                     auto root = database::wiki_root(c.state.registry_path, a.integer("wikiId"));
                     if (!root) return std::unexpected(root.error().message());
                     auto page = database::search_passages(*root, a.string("query"), static_cast<std::size_t>(offset),
                                                           static_cast<std::size_t>(limit));
                     if (!page) return std::unexpected(page.error().message());
                     return JsonText::from(database::to_json(*page));
                   }});
  table.push_back({"list_documents", {{"wikiId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     auto root = database::wiki_root(c.state.registry_path, a.integer("wikiId"));
                     if (!root) return std::unexpected(root.error().message());
                     auto documents = database::list_documents(*root);
                     if (!documents) return std::unexpected(documents.error().message());
                     return JsonText::from(database::to_json(*documents));
                   }});
  table.push_back({"open_source", {{"path", String}}, AsyncTask,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     auto opened = open_source(a.string("path"));
                     if (!opened) return std::unexpected(opened.error());
                     return JsonText{"null"};
                   }});
  table.push_back({"show_in_folder", {{"path", String}}, AsyncTask,
                   [](const CommandContext&, const Args& a) -> CommandResult {
                     auto shown = show_in_folder(a.string("path"));
                     if (!shown) return std::unexpected(shown.error());
                     return JsonText{"null"};
                   }});
  // The preview's commands read the wiki and the files only: the command pool, not the
  // wiki's lane, so that a page drawn or recognised for a second does not hold up the
  // conversation's writes.
  table.push_back({"preview_passage", {{"wikiId", Integer}, {"chunkId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return json_reply(preview::preview_passage(c.state.registry_path, a.integer("wikiId"),
                                                                a.integer("chunkId")));
                   }});
  table.push_back({"preview_citation",
                   {{"wikiId", Integer}, {"documentPath", String}, {"page", OptionalInteger}, {"excerpt", String}},
                   AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return json_reply(preview::preview_citation(c.state.registry_path, a.integer("wikiId"),
                                                                 a.string("documentPath"), a.optional_integer("page"),
                                                                 a.string("excerpt")));
                   }});
  table.push_back({"preview_page",
                   {{"wikiId", Integer}, {"documentId", Integer}, {"page", Integer}, {"chunkId", OptionalInteger}},
                   AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return json_reply(preview::preview_page(c.state.registry_path, a.integer("wikiId"),
                                                             a.integer("documentId"), a.integer("page"),
                                                             a.optional_integer("chunkId")));
                   }});
  table.push_back({"read_note", {{"wikiId", Integer}, {"documentId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return json_reply(
                         preview::read_note(c.state.registry_path, a.integer("wikiId"), a.integer("documentId")));
                   }});
  table.push_back({"wiki_index", {{"wikiId", Integer}}, AsyncTask,
                   [](const CommandContext& c, const Args& a) -> CommandResult {
                     return json_reply(preview::wiki_index(c.state.registry_path, a.integer("wikiId")));
                   }});
  return table;
}

// Nothing thrown may cross the command boundary: a handler that throws still replies.
CommandResult run_guarded(const Command& command, const CommandContext& context, const Args& args) noexcept {
  try {
    return command.handler(context, args);
  } catch (const std::exception& e) {
    return std::unexpected("errore interno nel comando `" + std::string(command.name) + "`: " + e.what());
  } catch (...) {
    return std::unexpected("errore interno nel comando `" + std::string(command.name) + "`");
  }
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string unknown_command_message(std::string_view name) {
  return "comando sconosciuto: `" + std::string(name) + "`";
}

std::expected<Args, std::string> extract_args(const Command& command, const Json& arguments) {
  if (!arguments.is_object()) {
    return std::unexpected("argomenti non validi per il comando `" + std::string(command.name) +
                           "`: serve un oggetto JSON");
  }
  Args args;
  for (const auto& spec : command.args) {
    const auto it = arguments.find(std::string(spec.key));
    auto value = extract_one(spec, it == arguments.end() ? nullptr : &*it);
    if (!value) return std::unexpected(argument_error(command.name, spec.key, value.error()));
    args.set(spec.key, std::move(*value));
  }
  return args;
}

bool CommandRouter::dispatch(std::string_view name, const Json& arguments, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  auto args = extract_args(*command, arguments);
  if (!args) {
    reply(std::unexpected(args.error()));
    return true;
  }
  if (command->executor == Executor::CommandThread) {
    reply(run_guarded(*command, CommandContext{state_, events_, runtime_, dialogs_}, *args));
    return true;
  }
  const bool on_lane = command->executor == Executor::WikiLane;
  const std::int64_t wiki_id = on_lane ? args->integer("wikiId") : 0;
  // Each task takes its own copy of the state and the arguments.
  auto task = [command, state = state_, &events = events_, &runtime = runtime_, dialogs = dialogs_,
               args = std::move(*args), reply = std::move(reply)]() mutable {
    reply(run_guarded(*command, CommandContext{state, events, runtime, dialogs}, args));
  };
  if (on_lane) {
    runtime_.spawn_in_order(wiki_id, std::move(task));
  } else {
    runtime_.spawn(std::move(task));
  }
  return true;
}

}  // namespace corvia::app
