#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/trust.h"

namespace ivra::platform {
namespace {

using posix::errnoError;
using posix::Fd;

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// Root owns what an administrator put there; the agent's own user runs it anyway.
bool trustedUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Status checkOwner(const std::string& what, const struct stat& st) {
  if (trustedUid(st.st_uid)) return OkStatus();
  return Error(fmt::format("{} is owned by uid {}, not root", what, st.st_uid));
}

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Error writable(const std::string& what, const struct stat& st) {
  return Error(
      fmt::format("{} is writable by group or others (mode {:04o})", what, st.st_mode & 07777));
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// What the walk ends on.
enum class Target { kProgram, kFolder };

// A folder on the way that group or others may write. Accepted only for a start by the agent
// itself and only when it is sticky: then an entry in it can be renamed or removed by nobody
// but the entry's owner (and the folder's, and root), so an entry on the way that root owns
// stays where it is, as in /tmp. The entry's owner is judged in its turn.
Status checkFolder(const std::string& what, const struct stat& st, TrustSpan span, bool& open) {
  if (Status s = checkOwner(what, st); !s) return s;
  open = othersMayWrite(st);
  if (open && (span == TrustSpan::kLasting || (st.st_mode & S_ISVTX) == 0)) {
    return writable(what, st);
  }
  return OkStatus();
}

// One folder of the way, held open: what is below it is opened through it, so a folder renamed
// or replaced after it was judged changes nothing of what is judged next.
struct Step {
  Fd fd;
  std::string path;
  bool open = false;  // others may write it (sticky, or it would have been refused)
};

// Judges every folder from the root down to the target, the target, and each link on the way
// (then the way to where it leads, afresh), each through a descriptor opened without following a
// link, and returns the target's descriptor (O_PATH). Whoever may replace any of them can put
// another program in its place: a folder's owner renames what is inside it, so one folder of
// another user anywhere above is enough.
Result<Fd> walk(const std::string& path, int links, TrustSpan span, Target target) {
  std::vector<Step> way;
  {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0) return errnoError(errno, "stat /");
    Step step{std::move(root), "/"};
    if (Status s = checkFolder("folder /", st, span, step.open); !s) return s.error();
    way.push_back(std::move(step));
  }
  const std::vector<std::string> parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      // The way so far has no links in it, so its parent is the lexical one, judged already.
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const Step& here = way.back();
    const std::string next = joined(here.path, parts[i]);
    Fd fd(::openat(here.fd.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return errnoError(errno, "stat " + next);
    if (S_ISLNK(st.st_mode)) {
      if (here.open && !trustedUid(st.st_uid)) {
        return Error(
            fmt::format("link {} is owned by uid {}, not root, in folder {} that others "
                        "may write",
                        next, st.st_uid, here.path));
      }
      if (++links > kMaxLinks) return errnoError(ELOOP, "resolve " + path);
      std::string to(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(fd.get(), "", to.data(), to.size());
      if (n < 0) return errnoError(errno, "read link " + next);
      to.resize(static_cast<std::size_t>(n));
      std::string rest = !to.empty() && to.front() == '/' ? to : here.path + "/" + to;
      for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      return walk(rest, links, span, target);
    }
    const bool last = i + 1 == parts.size();
    if (last && target == Target::kProgram) {
      if (Status s = checkOwner(next, st); !s) return s.error();
      if (othersMayWrite(st)) return writable(next, st);
      if (!S_ISREG(st.st_mode)) return Error(next + " is not a regular file");
      return fd;
    }
    if (!S_ISDIR(st.st_mode)) return errnoError(ENOTDIR, "stat " + next);
    Step step{std::move(fd), next};
    if (Status s = checkFolder("folder " + next, st, span, step.open); !s) return s.error();
    if (last) {
      // The folder the agent keeps its files in: nobody else may make entries in it at all.
      if (step.open) return writable("folder " + next, st);
      return std::move(step.fd);
    }
    way.push_back(std::move(step));
  }
  if (target == Target::kFolder) return std::move(way.back().fd);
  return Error(path + " names no program");
}

Result<std::string> absolute(const std::string& path) {
  if (path.front() == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return errnoError(errno, "getcwd");
  cwd.resize(cwd.find('\0'));
  return joined(cwd, path);
}

Result<Fd> judge(const std::string& path, TrustSpan span, Target target) {
  if (path.empty()) {
    return Error(target == Target::kProgram ? "no program path given" : "no folder given");
  }
  auto full = absolute(path);
  if (!full) return full.error();
  return walk(*full, 0, span, target);
}

}  // namespace

Status checkAdminOnly(const std::string& path, TrustSpan span) {
  auto fd = judge(path, span, Target::kProgram);
  if (!fd) return fd.error();
  return OkStatus();
}

Status checkAdminOnlyFolder(const std::string& path, TrustSpan span) {
  auto fd = judge(path, span, Target::kFolder);
  if (!fd) return fd.error();
  return OkStatus();
}

Result<TrustedProgram> openTrusted(const std::string& path) {
  auto fd = judge(path, TrustSpan::kStart, Target::kProgram);
  if (!fd) return fd.error();
  const int n = fd->release();
  return TrustedProgram(path, "/proc/self/fd/" + std::to_string(n), n);
}

void TrustedProgram::close() {
  if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

}  // namespace ivra::platform
