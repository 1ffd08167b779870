// What the listdir command shows of the machine's folders.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ivra::agent {

// What listdir reports for a non-empty path: the lexically cleaned path and its subfolders (no
// links, no names beginning with "."), sorted by bytes. Only the names are kept (a folder can
// hold hundreds of thousands); the report gives each as a full path.
struct Listing {
  std::string path;
  std::vector<std::string> names;

  std::vector<std::string> dirs() const;  // the full paths, for tests and small listings
};
Result<Listing> listFolders(const std::string& path);

// The listing as the JSON text of the command's result ({"dirs":[...],"path":...}, by the wire
// rules), written into one string with room left for the report around it; the names are let go
// as they are written.
std::string encodeListing(Listing&& listing);

}  // namespace ivra::agent
