#pragma once
// The system's open dialog (GTK's file chooser): files or folders, one or several, with a
// title, filters, a start folder and whether new folders may be created.
//
// Under automation only, a real dialog cannot be answered by WebDriver; when the environment
// names CORVIA_E2E_DIALOG_ANSWER, the answer is read from that file instead (a JSON array of
// paths, [] for a cancel) and, when CORVIA_E2E_DIALOG_LOG is set, the options the page passed
// are appended to that file as one JSON line, so tests check both sides.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/bridge_message.hpp"

namespace corvia::shell {

// Chosen paths (UTF-8, invalid bytes replaced), empty when cancelled; or an error text.
using DialogDone = std::function<void(std::expected<std::vector<std::string>, std::string>)>;

// Opens the dialog over `parent` and returns at once; `done` is called once, on the main
// thread, when the user answers.
void open_dialog(GtkWindow* parent, const DialogOptions& options, bool automation, DialogDone done);

}  // namespace corvia::shell
