#include "system/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvia::system {

void tune_allocator() {
#if defined(__GLIBC__)
  // Up to 256 MiB of freed heap stays mapped, and blocks below 32 MiB come from the heap
  // (reused) rather than from fresh mappings. Larger blocks, such as a 100 MB file being
  // imported, still get their own mapping and go back to the system when freed.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace corvia::system
