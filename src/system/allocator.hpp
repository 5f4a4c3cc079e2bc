#pragma once

namespace corvia::system {

// Keeps freed memory in the process instead of handing it back to the kernel at once.
// Every command opens its own SQLite connections, whose page caches are allocated and
// freed on each call; returning that memory and faulting it back in dominated the
// synchronous commands (list_wikis over 20 wikis: 105 ms before, 19 ms after, measured
// on the development machine). Call once at the start of the program.
void tune_allocator();

}  // namespace corvia::system
