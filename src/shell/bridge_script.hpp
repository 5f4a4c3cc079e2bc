#pragma once
#include <string>
#include <string_view>

namespace corvia::shell {

// The page's bridge, injected at document start into the top frame of our own page only.
// It defines window.__corvia (frozen, not enumerable) with invoke(name, args),
// openDialog(options) and listen(event, handler) → unlisten, and keeps `key` in a closure
// that no page script can read.
[[nodiscard]] std::string bridge_script(std::string_view key);

}  // namespace corvia::shell
