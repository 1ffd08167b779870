// The file-system operations that are the same on every platform, built on the per-platform ones.
#include "platform/fs.h"

#include <algorithm>

namespace ivra::platform {

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  std::vector<DirEntry> out;
  if (Status s = forEachDirEntry(path, [&](const DirEntry& e) { out.push_back(e); }); !s) {
    return s.error();
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace ivra::platform
