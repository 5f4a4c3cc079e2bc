#include <string_view>

#include "cli/cli.hpp"
#include "shell/window.hpp"
#include "system/allocator.hpp"

int main(int argc, char** argv) {
  corvia::system::tune_allocator();
  // No arguments: the window. "--automation" alone is how WebKitWebDriver starts the window
  // for end-to-end tests; no other start allows automation. Anything else is the command line.
  if (argc == 1) return corvia::shell::run_window({});
  if (argc == 2 && std::string_view(argv[1]) == "--automation") return corvia::shell::run_window({.automation = true});
  return corvia::cli::run(argc, argv);
}
