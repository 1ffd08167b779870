#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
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

// The process holding a flock on the file open at `fd`, as /proc/locks tells it; 0 when it
// cannot be told (no /proc, or a holder outside this process's pid namespace).
long flockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->" after the id.
    std::istringstream words(line);
    std::string id, type, mode, access, where;
    long pid = 0;
    if (!(words >> id >> type) || type != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino && pid > 0) {
      return pid;
    }
  }
  return 0;
}

// The lock on the data directory is open to every account that may read the folder: one held
// by an account that could not run the agent is no agent's, and does not keep one from running.
Result<ProcessLock> refuseHeld(const std::string& dir, int fd, LockHolder* holder) {
  const long pid = flockHolder(fd);
  struct stat proc {};
  if (pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0 &&
      proc.st_uid != 0 && proc.st_uid != ::geteuid()) {
    return refuse(holder, false, 0,
                  Error(fmt::format("{} is locked by process {} of uid {}, not an agent's", dir,
                                    pid, proc.st_uid)));
  }
  return refuse(holder, true, pid, Error(dir + " is locked by another process"));
}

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
    if (err == EWOULDBLOCK) return refuseHeld(dir, fd.get(), holder);
    return refuse(holder, false, 0, posix::errnoError(err, "lock " + dir));
  }
  auto impl = std::make_unique<ProcessLock::Impl>();
  impl->fd = std::move(fd);
  return ProcessLock(std::move(impl));
}

}  // namespace ivra::platform
