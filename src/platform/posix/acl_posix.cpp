#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/acl.h"

namespace ivra::platform {

Status protectStateDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    int err = errno;
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error("protect " + path + ": " + reason,
                 err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  return OkStatus();
}

}  // namespace ivra::platform
