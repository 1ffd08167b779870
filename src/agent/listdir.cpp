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
  Status st = platform::forEachDirEntry(out.path, [&](const platform::DirEntry& e) {
    if (!e.isDir || e.name.empty() || e.name[0] == '.') return;
    // A link or junction to a folder is not offered for browsing: it leads somewhere else.
    auto info = platform::statNoFollow(platform::joinPath({out.path, e.name}));
    if (!info || !info->exists || !info->isDir || info->isSymlink) return;
    out.names.push_back(e.name);
  });
  if (!st) return st.error();
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::vector<std::string> Listing::dirs() const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(platform::joinPath({path, n}));
  return out;
}

std::string encodeListing(Listing&& listing) {
  // Room for every entry as quoted full path and comma, plus the envelope of the report; names
  // that need escapes may make the text grow past it, which costs one reallocation.
  constexpr std::size_t kEnvelope = 64;
  std::size_t size = kEnvelope + 2 * listing.path.size();
  for (const auto& n : listing.names) size += listing.path.size() + n.size() + 4;
  std::string result;
  result.reserve(size);
  result += R"({"dirs":[)";
  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    if (i > 0) result += ',';
    result += json::encode(json::Value(platform::joinPath({listing.path, listing.names[i]})));
    listing.names[i] = {};
  }
  listing.names = {};
  result += R"(],"path":)";
  result += json::encode(json::Value(listing.path));
  result += '}';
  return result;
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
  // one text instead of a JSON tree of one node per entry, and sent without a copy.
  status->commandDone(id, json::Value{{"folders", listing->names.size()}});
  Status sent = api->ReportDoneEncoded(reportContext(ctx, timing.endReportGrace), id,
                                       encodeListing(std::move(*listing)));
  queue.reported(id, sent.ok());
  platform::releaseFreeMemory();
}

}  // namespace ivra::agent
