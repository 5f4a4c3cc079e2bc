#pragma once
// The command table: every front end (window, command line, tests) reaches the core
// through it. A call is a name and a JSON object of arguments; it gets exactly one reply,
// a JSON result or an error message string.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "database/chat_types.hpp"
#include "util/json.hpp"

namespace corvia::app {

// Pushes events to the page (or the terminal). Called from any thread; must not block
// on the receiver and must not throw: a failed emission never fails a command.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) noexcept = 0;
};

enum class ArgType { Integer, OptionalInteger, String, OptionalString, StringArray, ChatTurns, Boolean };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::int64_t, std::optional<std::int64_t>, std::string, std::optional<std::string>,
                              std::vector<std::string>, std::vector<database::ChatTurn>, bool>;

// The extracted arguments of one call, typed as the table says.
class Args {
 public:
  [[nodiscard]] std::int64_t integer(std::string_view key) const { return std::get<std::int64_t>(get(key)); }
  [[nodiscard]] const std::optional<std::int64_t>& optional_integer(std::string_view key) const {
    return std::get<std::optional<std::int64_t>>(get(key));
  }
  [[nodiscard]] const std::string& string(std::string_view key) const { return std::get<std::string>(get(key)); }
  [[nodiscard]] const std::optional<std::string>& optional_string(std::string_view key) const {
    return std::get<std::optional<std::string>>(get(key));
  }
  [[nodiscard]] const std::vector<std::string>& strings(std::string_view key) const {
    return std::get<std::vector<std::string>>(get(key));
  }
  [[nodiscard]] const std::vector<database::ChatTurn>& turns(std::string_view key) const {
    return std::get<std::vector<database::ChatTurn>>(get(key));
  }
  [[nodiscard]] bool boolean(std::string_view key) const { return std::get<bool>(get(key)); }
  void set(std::string_view key, ArgValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }

 private:
  [[nodiscard]] const ArgValue& get(std::string_view key) const { return values_.at(std::string(key)); }
  std::map<std::string, ArgValue, std::less<>> values_;
};

// A result already written as JSON text: the window and the command line send text, and
// large results (a long chat history) are written straight from their records.
struct JsonText {
  std::string text;
  static JsonText from(const Json& value) { return {value.dump(-1, ' ', false, Json::error_handler_t::replace)}; }
  [[nodiscard]] Json parse() const { return Json::parse(text); }
};

using CommandResult = std::expected<JsonText, std::string>;
using Reply = std::function<void(CommandResult)>;

enum class Executor {
  CommandThread,  // inline on the thread that delivers the call (the UI thread)
  AsyncTask,      // a task on the command pool
  // A task on the lane of the wiki named by the command's "wikiId": one at a time per wiki,
  // in the order dispatched, never on the thread that delivers the call. A wiki's
  // conversation is read and written there, so that a write does not hold up the window
  // (SQLite may wait up to 5 s for an import's transaction) and two quick writes from the
  // page land in the order it sent them, with any read the page makes afterwards behind them.
  WikiLane,
};

// What the window's save dialog is asked.
struct SaveDialogRequest {
  std::string title;
  std::string suggested_name;  // the file name the dialog proposes
};

// The window's file dialogs, for the commands that need the person to choose a place. Only the
// window has them: a command line or a test without one gets a command error instead.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Asks where to save, and blocks the calling thread (a pool's, never the window's own) until
  // the person answers: the chosen path, none when they cancel, or an error text.
  virtual std::expected<std::optional<std::string>, std::string> choose_save_path(const SaveDialogRequest& request) = 0;
};

struct CommandContext {
  const AppState& state;
  EventSink& events;
  Runtime& runtime;
  FileDialogs* dialogs = nullptr;
};

using Handler = std::function<CommandResult(const CommandContext&, const Args&)>;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  Executor executor;
  Handler handler;
};

// The table, in a fixed order.
[[nodiscard]] const std::vector<Command>& command_table();
[[nodiscard]] const Command* find_command(std::string_view name);

// Checks and converts the arguments in the table's order. The error names the key and
// the command.
[[nodiscard]] std::expected<Args, std::string> extract_args(const Command& command, const Json& arguments);

// The shell's own texts for calls the table refuses.
[[nodiscard]] std::string unknown_command_message(std::string_view name);

class CommandRouter {
 public:
  CommandRouter(AppState state, EventSink& events, Runtime& runtime, FileDialogs* dialogs = nullptr)
      : state_(std::move(state)), events_(events), runtime_(runtime), dialogs_(dialogs) {}

  // Handles one call. Returns false, without replying, when no command has that name:
  // the caller answers with unknown_command_message. Otherwise `reply` is called exactly
  // once: inline for command-thread commands and argument errors, from a pool thread
  // for asynchronous commands, from a lane's thread for the wiki-lane commands.
  bool dispatch(std::string_view name, const Json& arguments, Reply reply);

 private:
  AppState state_;
  EventSink& events_;
  Runtime& runtime_;
  FileDialogs* dialogs_;
};

}  // namespace corvia::app
