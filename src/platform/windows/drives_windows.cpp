#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

std::vector<std::string> driveRoots() {
  // An empty floppy or card reader would otherwise ask the (possibly absent) user for a disk.
  DWORD oldMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  std::vector<std::string> roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = std::string(1, letter) + ":\\";
    auto st = statNoFollow(root);
    if (st && st->exists) roots.push_back(root);
  }
  ::SetThreadErrorMode(oldMode, nullptr);
  return roots;
}

}  // namespace ivra::platform
