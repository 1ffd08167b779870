#include <algorithm>

#include "agent/agent.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace ivra::agent {

Result<Listing> listFolders(const std::string& path) {
  Listing out;
  out.path = platform::cleanPath(path);
  auto entries = platform::listDir(out.path);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (!e.isDir || e.name.empty() || e.name[0] == '.') continue;
    std::string full = platform::joinPath({out.path, e.name});
    // A link or junction to a folder is not offered for browsing: it leads somewhere else.
    auto st = platform::statNoFollow(full);
    if (!st || !st->exists || !st->isDir || st->isSymlink) continue;
    out.dirs.push_back(std::move(full));
  }
  std::sort(out.dirs.begin(), out.dirs.end());
  return out;
}

void Agent::handleListDir(const Context& ctx, const std::string& id, const std::string& /*name*/,
                          const Params& params) {
  std::string path = textParam(params, "path");
  if (path.empty()) {
    reportDone(ctx, id, json::Map{{"path", ""}, {"dirs", platform::driveRoots()}});
    return;
  }
  auto listing = listFolders(path);
  if (!listing) {
    reportError(ctx, id, listing.error().message());
    return;
  }
  // An empty folder reports an empty array, never null.
  json::Map dirs = json::Map::array();
  for (auto& d : listing->dirs) dirs.push_back(d);
  reportDone(ctx, id, json::Map{{"path", listing->path}, {"dirs", dirs}});
}

}  // namespace ivra::agent
