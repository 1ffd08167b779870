#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ivra::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed heap pages mapped (and raises its mmap threshold after a large free), so
  // without this a peak stays in the resident size.
  malloc_trim(0);
#endif
}

}  // namespace ivra::platform
