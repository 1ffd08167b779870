#include <windows.h>

#include "platform/memory.h"

namespace ivra::platform {

void releaseFreeMemory() {
  // Coalesces the free blocks of the process heap and decommits what it can.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace ivra::platform
