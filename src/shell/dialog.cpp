/*
 * Shows GTK's native file choosers for opening and saving, and reports the answer through a
 * callback held in a heap object that is bound to the dialog's response signal. While a dialog is
 * open it is listed in shown_dialogs. Its response handler takes it off that list, destroys it,
 * drops the reference from gtk_file_chooser_native_new, and only then calls `done`.
 * dismiss_dialogs goes down the same path by emitting a cancel response. Under automation, when
 * the environment names an answer file, no dialog is made and that file is read instead.
 */
#include "shell/dialog.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "shell/gobject_ptr.hpp"
#include "util/text.hpp"

namespace corvia::shell {
namespace {

// "*.pdf" matches "relazione.PDF" too: GTK 3 patterns are case-sensitive. (ASCII letters by
// hand: GLib's g_ascii_isalpha reads GLib's table, data the program could not take from a
// library loaded at first use, see cmake/lazy_link.cmake.)
std::string case_blind_pattern(const std::string& extension) {
  // Example: "Pdf" gives "*.[pP][dD][fF]", and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
  std::string pattern = "*.";
  for (const unsigned char c : extension) {
    // Setting bit 0x20 maps A–Z onto a–z and leaves a–z as they are, so only ASCII letters pass
    // the range test below. Bytes from 0x80 up, as in UTF-8, are copied unchanged.
    const unsigned char lower = c | 0x20;
    if (lower >= 'a' && lower <= 'z') {
      pattern += '[';
      pattern += static_cast<char>(lower);
      // Clearing the same bit gives the uppercase form of the letter.
      pattern += static_cast<char>(lower & ~0x20);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Each glob metacharacter becomes '?', which matches any single character.
      pattern += '?';  // a glob character in an extension matches itself only loosely
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// When a log is asked for, the line is written before the answer is read, so it is kept even if
// the answer file is missing or bad. With ensure_ascii and the replace handler, invalid UTF-8 in
// the options is replaced rather than throwing. Every element of the answer must be a string, and
// [] is a cancel.
std::expected<std::vector<std::string>, std::string> automation_answer(const char* answer_file, const Json& logged) {
  if (const char* log = std::getenv("CORVIA_E2E_DIALOG_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << logged.dump(-1, ' ', true, Json::error_handler_t::replace) << "\n";
  }
  std::ifstream in(answer_file, std::ios::binary);
  if (!in) return std::unexpected(std::string("risposta della finestra di dialogo non leggibile"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json answer = Json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_array()) {
    return std::unexpected(std::string("risposta della finestra di dialogo non valida"));
  }
  std::vector<std::string> paths;
  for (const auto& p : answer) {
    if (!p.is_string()) return std::unexpected(std::string("risposta della finestra di dialogo non valida"));
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

// The dialogs shown and not yet answered (main thread only), for dismiss_dialogs().
std::vector<GtkNativeDialog*>& shown_dialogs() {
  static std::vector<GtkNativeDialog*> shown;
  return shown;
}
// Removes every occurrence of the dialog from the list.
void forget(GtkNativeDialog* dialog) { std::erase(shown_dialogs(), dialog); }

// One is allocated per dialog and freed by its response handler through a unique_ptr.
struct Pending {
  DialogDone done;
};

struct PendingSave {
  SaveDone done;
};

// The unique_ptr owns the PendingSave from here, so it is freed once `done` returns. A cancel, or
// an accept with no filename, gives nullopt.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  forget(dialog);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = text::lossy_utf8(name);
      g_free(name);
    }
  }
  // The dialog is off the list, destroyed and released before `done` runs.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the reference taken when it was made
  pending->done(std::move(path));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership as on_save_response does, so the Pending is freed after `done` is called.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  forget(dialog);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The filenames list and each name in it are owned here, and both are freed just after they
    // are copied as UTF-8.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) {
      paths.push_back(text::lossy_utf8(static_cast<const char*>(item->data)));
    }
    g_slist_free_full(names, g_free);
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the reference taken when it was made
  pending->done(std::move(paths));
}

}  // namespace

// With automation on but no answer file named, the real dialog is shown.
void open_dialog(GtkWindow* parent, const DialogOptions& options, bool automation, DialogDone done) {
  if (automation) {
    if (const char* answer = std::getenv("CORVIA_E2E_DIALOG_ANSWER"); answer && *answer) {
      done(automation_answer(answer, to_json(options)));
      return;
    }
  }
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title =
      options.title ? *options.title : (options.directory ? "Scegli una cartella" : "Scegli i file");
  // The caller owns the returned reference; on_response drops it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, "_Apri", "_Annulla");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Set only when the page gave a value, so otherwise GTK's default stays.
  if (options.can_create_directories) gtk_file_chooser_set_create_folders(chooser, *options.can_create_directories);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // An empty default path is ignored. A given path becomes the start folder.
  if (options.default_path && !options.default_path->empty()) {
    gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The response handler and the list entry are both in place before the dialog is shown.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  shown_dialogs().push_back(GTK_NATIVE_DIALOG(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Under automation the first path in the answer is the save target, [] is a cancel, and an
// unreadable or invalid answer file is an error.
void save_dialog(GtkWindow* parent, const app::SaveDialogRequest& request, bool automation, SaveDone done) {
  if (automation) {
    if (const char* answer = std::getenv("CORVIA_E2E_DIALOG_ANSWER"); answer && *answer) {
      auto paths = automation_answer(
          answer, Json{{"save", true}, {"title", request.title}, {"currentName", request.suggested_name}});
      if (!paths) {
        done(std::unexpected(paths.error()));
      } else {
        done(paths->empty() ? std::nullopt : std::optional<std::string>(paths->front()));
      }
      return;
    }
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, "_Salva", "_Annulla");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  // The documents folder is used when it exists as a directory; otherwise the home folder is used.
  const char* folder = documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir();
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder);
  gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  GtkFileFilter* markdown = gtk_file_filter_new();  // floating: the chooser takes it
  gtk_file_filter_set_name(markdown, "Markdown");
  gtk_file_filter_add_pattern(markdown, case_blind_pattern("md").c_str());
  gtk_file_chooser_add_filter(chooser, markdown);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new PendingSave{std::move(done)});
  shown_dialogs().push_back(GTK_NATIVE_DIALOG(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void dismiss_dialogs() {
  // Each answer takes its dialog off the list; a copy is walked.
  const std::vector<GtkNativeDialog*> shown = shown_dialogs();
  for (GtkNativeDialog* dialog : shown) {
    // Hidden first, then the emitted response runs on_response or on_save_response, which forgets,
    // destroys and releases the dialog and calls `done` as a cancel.
    gtk_native_dialog_hide(dialog);
    g_signal_emit_by_name(dialog, "response", static_cast<gint>(GTK_RESPONSE_CANCEL));
  }
}

}  // namespace corvia::shell
