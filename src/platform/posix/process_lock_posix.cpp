#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix.h"
#include "platform/process_lock.h"

namespace ivra::platform {

struct ProcessLock::Impl {
  posix::Fd fd;
};

ProcessLock::ProcessLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessLock::ProcessLock(ProcessLock&&) noexcept = default;
ProcessLock& ProcessLock::operator=(ProcessLock&&) noexcept = default;
ProcessLock::~ProcessLock() = default;

namespace {

// The id the holder wrote, 0 when the file holds none (it may be between truncating and
// writing).
long holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n <= 0 ? 0 : lockfile::holderPid({buf, static_cast<std::size_t>(n)});
}

using lockfile::refuse;

}  // namespace

Result<ProcessLock> takeProcessLock(const std::string& path, LockHolder* holder) {
  // flock, not fcntl locks: it belongs to this open file, so no other descriptor of this process
  // on the same file can drop it by closing, and O_CLOEXEC keeps it from the programs we start.
  posix::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return refuse(holder, false, 0, posix::errnoError(errno, "open " + path));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      long pid = holderPid(fd.get());
      return refuse(holder, true, pid,
                    Error(pid > 0 ? path + " is locked by process " + std::to_string(pid)
                                  : path + " is locked by another process"));
    }
    return refuse(holder, false, 0, posix::errnoError(err, "lock " + path));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written over the old id, then cut to length: a reader never finds the file empty.
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(pid.size())) != 0) {
    return refuse(holder, false, 0, posix::errnoError(errno, "write " + path));
  }
  auto impl = std::make_unique<ProcessLock::Impl>();
  impl->fd = std::move(fd);
  return ProcessLock(std::move(impl));
}

Result<ProcessLock> takeFolderLock(const std::string& dir, LockHolder* holder) {
  // Opened for reading only: a folder nobody may write to still takes the lock.
  posix::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return refuse(holder, false, 0, posix::errnoError(errno, "open " + dir));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return refuse(holder, true, 0, Error(dir + " is locked by another process"));
    }
    return refuse(holder, false, 0, posix::errnoError(err, "lock " + dir));
  }
  auto impl = std::make_unique<ProcessLock::Impl>();
  impl->fd = std::move(fd);
  return ProcessLock(std::move(impl));
}

}  // namespace ivra::platform
