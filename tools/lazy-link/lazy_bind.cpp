// The binding half of a program linked by tools/lazy-link/lazy_link.py: the first call of a
// stubbed function lands here (through the stubs' common thunk) with the function's record;
// its library is opened, once, and the function looked up and stored in the stub's slot, so
// later calls jump to it directly.
//
// The records are written by the link script, which must keep this layout.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct LazyLibrary {
  const char* soname;
  void* handle;  // null until opened; written under the mutex, read with acquire
};

struct LazySymbol {
  const char* name;
  const char* version;  // null when the program imports it unversioned
  LazyLibrary* library;
  void** slot;  // the stub jumps through it
};

void write_all(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

// A library the program was linked against is missing or broken: the same situation in which
// the dynamic loader refuses to start a program, so the program ends the same way (status 127),
// saying which library and why.
[[noreturn]] void cannot_load(const char* what, const char* name) {
  const char* reason = ::dlerror();
  write_all("corvia-wiki-ai: impossibile caricare ");
  write_all(what);
  write_all(" ");
  write_all(name);
  if (reason) {
    write_all(": ");
    write_all(reason);
  }
  write_all("\n");
  std::_Exit(127);
}

std::mutex binding;

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* corvia_lazy_bind(LazySymbol* symbol) noexcept {
  // One binding at a time: dlopen and dlsym are thread-safe, but two threads' first calls into
  // one library should open it once. A library's constructors never call back into the stubs
  // (they are hidden from every library), so holding the lock across dlopen cannot deadlock.
  std::lock_guard lock(binding);
  LazyLibrary* library = symbol->library;
  void* handle = __atomic_load_n(&library->handle, __ATOMIC_ACQUIRE);
  if (handle == nullptr) {
    // RTLD_GLOBAL, as a library linked at start would be: plug-ins that a library loads later
    // (GTK's input methods, GIO's modules) may expect its symbols in the global scope.
    handle = ::dlopen(library->soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) cannot_load("la libreria", library->soname);
    __atomic_store_n(&library->handle, handle, __ATOMIC_RELEASE);
  }
  // Two threads' first calls of one function both come here, one after the other; the second
  // looks the symbol up again, which gives the same address.
  void* found = symbol->version ? ::dlvsym(handle, symbol->name, symbol->version) : ::dlsym(handle, symbol->name);
  if (found == nullptr) cannot_load("la funzione", symbol->name);
  __atomic_store_n(symbol->slot, found, __ATOMIC_RELEASE);
  return found;
}
