/*
 * Expresses folder protection through POSIX mode bits: the state folder is narrowed to its owner,
 * the data folder created, and its check accepts whatever it is given.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/acl.h"
#include "platform/fs.h"
#include "platform/posix/posix.h"

namespace ivra::platform {

Status protectStateDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return posix::errnoError(errno, "protect " + path);
  return OkStatus();
}

Status prepareDataDir(const std::string& path) { return makeDirs(path, 0755); }

Status checkDataDir(const std::string&) { return OkStatus(); }

}  // namespace ivra::platform
