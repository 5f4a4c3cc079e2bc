#pragma once
// Closing the window while imports run. An import stopped from outside ends at its next
// file with everything before it stored whole, its readers and their programs (the OCR
// helper, pdftoppm, tesseract) killed and their temporary folders removed; ending the
// process under it would leave those to chance. So the window asks every import to stop and
// leaves the event loop running until none runs, bounded by a limit so that an import that
// does not stop cannot keep a closed window's process alive.
//
// Toolkit-free: the caller says how to get back to its event loop.

#include <chrono>
#include <functional>

#include "app/running_imports.hpp"

namespace corvia::shell {

// How long a closed window waits for its imports to stop before the process ends anyway.
inline constexpr std::chrono::seconds close_wait_limit{20};

// Runs a job on the event loop's thread (g_idle_add in the window).
using PostToLoop = std::function<void(std::function<void()>)>;

// When no import runs, returns false and does nothing else: the window closes at once.
// Otherwise asks every import in `imports` to stop and returns true at once, without
// waiting; a thread of its own then waits until none runs or `limit` has passed, and hands
// `done` to `post`, which runs it once on the loop's thread; its argument is true when no
// import was left running. `imports` must outlive that wait (the process-wide list does).
[[nodiscard]] bool stop_imports_then(app::RunningImports& imports, std::chrono::milliseconds limit,
                                     PostToLoop post, std::function<void(bool idle)> done);

}  // namespace corvia::shell
