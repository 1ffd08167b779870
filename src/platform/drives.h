// The roots from which a machine's folders can be browsed.
#pragma once

#include <string>
#include <vector>

namespace ivra::platform {

// Windows: "A:\" to "Z:\" in letter order, each one that can be opened now (a letter without a
// drive, or a drive without media, is left out, and no "insert a disk" prompt appears). Every
// letter is probed on each call. POSIX: the single root "/".
std::vector<std::string> driveRoots();

}  // namespace ivra::platform
