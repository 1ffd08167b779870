#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/posix/posix.h"
#include "platform/trust.h"

namespace ivra::platform {
namespace {

std::string folderOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

Result<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return posix::errnoError(errno, "resolve " + path);
  return std::string(real.get());
}

// Root owns what an administrator put there; the agent's own user runs it anyway.
Status checkOwner(const std::string& what, const struct stat& st) {
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return OkStatus();
  return Error(fmt::format("{} is owned by uid {}, not root", what, st.st_uid));
}

Status checkFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return posix::errnoError(errno, "stat " + file);
  if (Status s = checkOwner(file, st); !s) return s;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(
        fmt::format("{} is writable by group or others (mode {:04o})", file, st.st_mode & 07777));
  }
  return OkStatus();
}

// Whoever may write a folder may replace what is in it, unless the sticky bit keeps each entry
// to its owner.
Status checkFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return posix::errnoError(errno, "stat " + folder);
  const std::string what = "folder " + folder;
  if (Status s = checkOwner(what, st); !s) return s;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error(
        fmt::format("{} is writable by group or others (mode {:04o})", what, st.st_mode & 07777));
  }
  return OkStatus();
}

}  // namespace

Status checkAdminOnly(const std::string& path) {
  Result<std::string> real = resolved(path);
  if (!real) return real.error();
  if (Status s = checkFile(*real); !s) return s;
  if (Status s = checkFolder(folderOf(*real)); !s) return s;
  // A link can be replaced by whoever may write the folder it is in.
  Result<std::string> linkFolder = resolved(folderOf(path));
  if (!linkFolder) return linkFolder.error();
  if (*linkFolder != folderOf(*real)) return checkFolder(*linkFolder);
  return OkStatus();
}

}  // namespace ivra::platform
