#include "agent/listdir.h"

#include <algorithm>

#include "agent/agent.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/memory.h"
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

void Agent::handleListDir(const Context& ctx, const std::string& id, const Params& params) {
  std::string path = textParam(params, "path");
  if (path.empty()) {
    reportDone(ctx, id, json::Sorted{{"path", ""}, {"dirs", platform::driveRoots()}});
    return;
  }
  auto listing = listFolders(path);
  if (!listing) {
    reportError(ctx, id, listing.error().message());
    return;
  }
  // A folder can hold hundreds of thousands of subfolders: the report is written straight into
  // one text instead of a JSON tree of one node per entry, and each name is let go once written.
  // An empty folder reports an empty array, never null.
  std::string result = R"({"dirs":[)";
  for (std::size_t i = 0; i < listing->dirs.size(); ++i) {
    if (i > 0) result += ',';
    result += json::encode(json::Value(std::move(listing->dirs[i])));
  }
  listing->dirs = {};
  result += R"(],"path":)";
  result += json::encode(json::Value(listing->path));
  result += '}';
  (void)api->ReportDoneEncoded(ctx, id, result);
  result = {};
  platform::releaseFreeMemory();
}

}  // namespace ivra::agent
