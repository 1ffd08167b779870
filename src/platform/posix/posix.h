// Helpers shared by the POSIX implementations: system errors as error values and an owning file
// descriptor. POSIX-only; never included by portable code.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace ivra::platform::posix {

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string errnoText(int err);

// "<what>: <system text>", or the text alone when `what` is empty; ENOENT gives
// ErrorKind::kNotFound.
Error errnoError(int err, std::string_view what = {});

// Closes a file descriptor it owns (-1 is "none").
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for a caller that must know whether the close failed (a write can be reported
  // only there): 0, or the errno value.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace ivra::platform::posix
