// A lock that one process holds on a file for as long as it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ivra::platform {

// Held until destroyed, or until the process ends however it ends: the system lets go of it
// then, so a crash or a kill never leaves it held. Programs the holder starts do not inherit it.
class ProcessLock {
 public:
  struct Impl;
  explicit ProcessLock(std::unique_ptr<Impl> impl);
  ProcessLock(ProcessLock&&) noexcept;
  ProcessLock& operator=(ProcessLock&&) noexcept;
  ~ProcessLock();

 private:
  std::unique_ptr<Impl> impl_;
};

// Who holds a lock that could not be taken.
struct LockHolder {
  bool held = false;  // another process holds it (otherwise the file itself could not be used)
  long pid = 0;       // its process id as it wrote it into the file; 0 when unknown
};

// Takes the lock on `path` (created when missing, 0600) without waiting and writes this
// process's id into the file; the id only informs, the lock itself is what counts. When it
// fails, `holder` (if given) says whether another process holds the lock, and which.
Result<ProcessLock> takeProcessLock(const std::string& path, LockHolder* holder = nullptr);

// Takes a lock on the folder `dir` itself without waiting: it needs no file in the folder, and so
// no right to write there (a read-only state folder, a read-only mount). Linux: flock on a
// read-only descriptor of the folder; Windows: a named mutex in the Global\ namespace named after
// the folder's full path, case folded. Let go of as takeProcessLock's is. It records no process
// id; on Linux a refusal names the holder's (from /proc/locks) when it can, and a lock held by
// an account that could not run the agent (not root, not this process's) is told as not held:
// every account that may read the folder may lock it. Windows: `holder` pid 0.
Result<ProcessLock> takeFolderLock(const std::string& dir, LockHolder* holder = nullptr);

// What both platforms' takeProcessLock share.
namespace lockfile {
// The id a holder wrote at the start of the file; 0 when it holds none (the holder may be
// between truncating and writing).
long holderPid(std::string_view written);
// `e`, after telling `holder` (if given) whether another process holds the lock, and which.
Error refuse(LockHolder* holder, bool held, long pid, Error e);
}  // namespace lockfile

}  // namespace ivra::platform
