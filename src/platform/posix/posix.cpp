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
  return Error(std::move(message), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace ivra::platform::posix
