#pragma once
// The system's open dialog (GTK's file chooser): files or folders, one or several, with a
// title, filters, a start folder and whether new folders may be created; and its save dialog,
// which names one file to write.
//
// Under automation only, a real dialog cannot be answered by WebDriver; when the environment
// names CORVIA_E2E_DIALOG_ANSWER, the answer is read from that file instead (a JSON array of
// paths, [] for a cancel; a save takes the first path) and, when CORVIA_E2E_DIALOG_LOG is set,
// the options are appended to that file as one JSON line (a save's as {"save": true, "title",
// "currentName"}), so tests check both sides.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "shell/bridge_message.hpp"

namespace corvia::shell {

// Chosen paths (UTF-8, invalid bytes replaced), empty when cancelled; or an error text.
using DialogDone = std::function<void(std::expected<std::vector<std::string>, std::string>)>;

// Opens the dialog over `parent` and returns at once; `done` is called once, on the main
// thread, when the user answers.
void open_dialog(GtkWindow* parent, const DialogOptions& options, bool automation, DialogDone done);

// The path to save to (UTF-8, invalid bytes replaced), none when cancelled; or an error text.
using SaveDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

// Opens the save dialog over `parent` (in the person's documents folder, proposing the
// request's file name, asking before a file is replaced) and returns at once; `done` is called
// once, on the main thread, when the user answers.
void save_dialog(GtkWindow* parent, const app::SaveDialogRequest& request, bool automation, SaveDone done);

// Answers every dialog still shown as cancelled (their `done` called with nothing chosen) and
// takes them away: a modal dialog holds GTK's grab, and a close asked for its parent window
// meanwhile (by the page or WebDriver) would be dropped, leaving the program running.
void dismiss_dialogs();

}  // namespace corvia::shell
