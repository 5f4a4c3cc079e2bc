#pragma once
// The desktop window: GTK 3 and WebKitGTK (webkit2gtk-4.1). One window "main" shows the
// embedded page from the application's scheme; the page reaches the command table through
// the bridge and the system's open dialog.
//
// Start-up, in order: the toolkit, the event loop, the window (which starts loading the
// page), then the start-up hook (data folder, registry, AppState). Commands are served only
// once AppState exists. The process ends when the event loop ends: at once when the window
// closes, unless an import runs; then the window hides, the import is stopped at its next
// file (its helper programs killed) and the loop ends once it has stopped (shell/closing.hpp).

namespace corvia::shell {

struct WindowOptions {
  // Set only when WebKitWebDriver starts the program (--automation): the web view may then
  // be driven by WebDriver, and the open dialog may be answered from a file (see dialog.hpp).
  bool automation = false;
};

// Runs the window until it closes; returns the process exit status. Start-up failures are
// written on standard error ("Failed to setup app: …", or "errore durante l'avvio di
// Corvia Wiki AI: …" when the toolkit cannot start, e.g. without a display) and give 1.
[[nodiscard]] int run_window(const WindowOptions& options);

}  // namespace corvia::shell
