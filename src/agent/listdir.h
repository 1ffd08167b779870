// What the listdir command shows of the machine's folders.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ivra::agent {

// What listdir reports for a non-empty path: the lexically cleaned path and the full paths of
// its subfolders (no links, no names beginning with "."), sorted by bytes.
struct Listing {
  std::string path;
  std::vector<std::string> dirs;
};
Result<Listing> listFolders(const std::string& path);

}  // namespace ivra::agent
