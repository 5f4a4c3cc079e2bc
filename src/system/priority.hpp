#pragma once
// Background work that must not take the processor from the window.

namespace corvia::system {

// Lowers the calling thread's scheduling priority for good: on Linux its nice value becomes at
// least 10 (threads it creates and programs it starts inherit it); on macOS the port gives it
// the utility quality of service. An import reads, recognises and indexes on every processor;
// at the same priority the window's web process waited behind it for whole frames. Nothing
// changes while the machine has processors to spare. Failure is ignored: the work still runs,
// only at the normal priority. A thread cannot be given its priority back without privileges,
// so call it on a thread made for the work.
void lower_thread_priority() noexcept;

}  // namespace corvia::system
