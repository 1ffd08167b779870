// The process's own memory.
#pragma once

namespace ivra::platform {

// Hands memory the process has freed back to the system, so that a one-off peak (a large folder
// listing) does not stay resident for the rest of a long life. Cheap enough to call after each
// such peak; does nothing where the allocator offers no way.
void releaseFreeMemory();

}  // namespace ivra::platform
