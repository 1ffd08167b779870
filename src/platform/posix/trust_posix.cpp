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

std::string folderOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == 0 || pos == std::string::npos ? "/" : path.substr(0, pos);
}

// Judges every folder from the root down to the program, the program, and each link on the way
// (then the way to where it leads, afresh). Whoever may replace any of them can put another
// program in its place: a folder's owner renames what is inside it, so one folder of another
// user anywhere above is enough.
//
// A folder that group or others may write is accepted only when it is sticky: then an entry in
// it can be renamed or removed by nobody but the entry's owner (and the folder's, and root), so
// an entry on the way that root owns stays where it is, as in /tmp. The entry's owner is judged
// in its turn; for a link, whose target is judged on its own, that is done here.
Status walk(const std::string& path, int links) {
  struct stat st {};
  std::string current = "/";
  if (::stat(current.c_str(), &st) != 0) return posix::errnoError(errno, "stat /");
  if (Status s = checkOwner("folder /", st); !s) return s;
  bool openSticky = othersMayWrite(st);
  if (openSticky && (st.st_mode & S_ISVTX) == 0) return writable("folder /", st);

  const std::vector<std::string> parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      // current has no links in it, so its parent is the lexical one, judged already.
      current = folderOf(current);
      continue;
    }
    const std::string next = joined(current, parts[i]);
    if (::lstat(next.c_str(), &st) != 0) return posix::errnoError(errno, "stat " + next);
    if (S_ISLNK(st.st_mode)) {
      if (openSticky && !trustedUid(st.st_uid)) {
        return Error(fmt::format("link {} is owned by uid {}, not root, in folder {} that others "
                                 "may write",
                                 next, st.st_uid, current));
      }
      if (++links > kMaxLinks) return posix::errnoError(ELOOP, "resolve " + path);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return posix::errnoError(errno, "read link " + next);
      target.resize(static_cast<std::size_t>(n));
      std::string rest = target.front() == '/' ? target : current + "/" + target;
      for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      return walk(rest, links);
    }
    const bool last = i + 1 == parts.size();
    if (last) {
      if (Status s = checkOwner(next, st); !s) return s;
      if (othersMayWrite(st)) return writable(next, st);
      return OkStatus();
    }
    if (!S_ISDIR(st.st_mode)) return posix::errnoError(ENOTDIR, "stat " + next);
    const std::string what = "folder " + next;
    if (Status s = checkOwner(what, st); !s) return s;
    openSticky = othersMayWrite(st);
    if (openSticky && (st.st_mode & S_ISVTX) == 0) return writable(what, st);
    current = next;
  }
  return Error(path + " names no program");
}

}  // namespace

Status checkAdminOnly(const std::string& path) {
  if (path.empty()) return Error("no program path given");
  std::string absolute = path;
  if (path.front() != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return posix::errnoError(errno, "getcwd");
    cwd.resize(cwd.find('\0'));
    absolute = joined(cwd, path);
  }
  return walk(absolute, 0);
}

}  // namespace ivra::platform
