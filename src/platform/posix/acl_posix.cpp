#include <sys/stat.h>

#include <cerrno>

#include "platform/acl.h"
#include "platform/fs.h"
#include "platform/posix/posix.h"
#include "platform/trust.h"

namespace ivra::platform {

Status protectStateDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return posix::errnoError(errno, "protect " + path);
  return OkStatus();
}

namespace {

// The service runs as root and takes the restic it starts from agent.json in the data directory:
// whoever may change the folder or one above it may put an agent.json of their own there.
Status judgeDataDir(const std::string& path, bool mayBeMissing) {
  Status st = checkAdminOnlyFolder(path);
  if (st || (mayBeMissing && st.error().is(ErrorKind::kNotFound))) return OkStatus();
  return Error::wrap("refusing the data directory " + path, st.error(), st.error().kind());
}

}  // namespace

Status prepareDataDir(const std::string& path) {
  if (Status st = makeDirs(path, 0755); !st) return st;
  // Judged once it is all there: a folder another account made in the meantime is refused.
  return judgeDataDir(path, false);
}

Status checkDataDir(const std::string& path) { return judgeDataDir(path, true); }

Status checkDataDirOnStart(const std::string& path) { return judgeDataDir(path, true); }

Status checkDataDirInUse(const std::string& path) { return judgeDataDir(path, false); }

}  // namespace ivra::platform
