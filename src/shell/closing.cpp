#include "shell/closing.hpp"

#include <thread>
#include <utility>

namespace corvia::shell {

bool stop_imports_then(app::RunningImports& imports, std::chrono::milliseconds limit, PostToLoop post,
                       std::function<void(bool idle)> done) {
  // Asking and counting are one step: an import that ends between a count and the request
  // cannot make the window wait for nothing.
  if (imports.cancel_all() == 0) return false;
  // The wait blocks, so it is not done on the loop's thread: the window must keep drawing and
  // answering while the imports finish their current file. Detached because nothing waits for
  // this thread: it ends by handing `done` to the loop, and the process ends after that.
  std::thread([&imports, limit, post = std::move(post), done = std::move(done)]() mutable {
    const bool idle = imports.wait_until_idle(limit);
    post([done = std::move(done), idle] { done(idle); });
  }).detach();
  return true;
}

}  // namespace corvia::shell
