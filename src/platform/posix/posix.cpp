#include "platform/posix/posix.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ivra::platform::posix {

std::string errnoText(int err) {
  // glibc's strerror keeps its texts in static storage, and a per-thread buffer for unknown
  // numbers, so it is safe to call from any thread.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error errnoError(int err, std::string_view what) {
  std::string text = errnoText(err);
  std::string message = what.empty() ? text : std::string(what) + ": " + text;
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermissionDenied;
  return Error(std::move(message), kind);
}

}  // namespace ivra::platform::posix
