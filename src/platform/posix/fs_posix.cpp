/*
 * Carries out file work with direct POSIX calls and turns a failing errno into an error that names
 * the operation and the path. Descriptors and directory streams sit in owning objects, so an early
 * return closes them. Whole-file replacement goes through a temporary file in the target's folder,
 * then sync, close and rename, in that order. Tree removal works relative to open folder
 * descriptors instead of full paths, so that a link is removed and not followed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/posix/posix.h"

namespace ivra::platform {
namespace {

using posix::Fd;

// "<op> <path>: <reason>".
Error sysError(std::string_view op, const std::string& path, int err) {
  return posix::errnoError(err, std::string(op) + " " + path);
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// Loops because write may accept only part of the data: if 4 of 10 bytes are taken, the next round
// offers the remaining 6. A call interrupted by a signal before it wrote anything is repeated.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Works on the text alone: "/var/a" gives "/var", "/a" gives "/" and "a" gives ".". replaceFile
// needs this folder for its temporary file, because rename cannot cross file systems.
std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

// An unset variable and one set to nothing look the same to the caller.
std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void removeEnv(const std::string& name) { ::unsetenv(name.c_str()); }

Result<std::FILE*> openAppend(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "abe");  // e: close-on-exec
  if (f == nullptr) return sysError("open", path, errno);
  return f;
}

Result<std::string> readFile(const std::string& path) {
  return readFile(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    // Subtracting cannot wrap, since out never grows past maxBytes. With a limit of 100000 and
    // full reads, the first 65536 bytes fit; the second read exceeds the 34464 left and fails
    // before it is appended.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return sysError("open", path, errno);
  // The mode asked for, whatever the umask and whatever an older file had.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return sysError("chmod", path, errno);
  Status st = writeAll(fd.get(), data, path);
  // A close error counts only when the writing succeeded, so the earlier failure is the one
  // returned.
  if (int err = fd.close(); err != 0 && st.ok()) return sysError("close", path, err);
  return st;
}

namespace {

// A new file in `dir` that nobody else has open (O_EXCL under a random name), closed on exec so
// that a child another thread starts meanwhile does not inherit it. Sets `name`.
Fd createTemporary(const std::string& dir, std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + "/.tmp-";
    // Spells the low 48 bits of one random number as 12 hex digits, four bits a round.
    for (std::uint64_t r = rng(), i = 0; i < 12; ++i, r >>= 4) name += kHex[r & 0xF];
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Only a name already taken is worth another try; for other failures the caller reads errno,
    // so nothing may disturb it on the way out.
    if (fd.valid() || errno != EEXIST) return fd;
  }
  return Fd();  // errno is EEXIST
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, int mode) {
  std::string tmpl;
  Fd fd = createTemporary(dirOf(path), tmpl);
  if (!fd.valid()) return sysError("create temporary file in", dirOf(path), errno);
  // The error is built from errno before this runs, so the cleanup calls cannot change the reason
  // given.
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmpl.c_str());
    return e;
  };
  // The file starts as 0600 and gets its final mode before any data is written; fchmod ignores the
  // umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return fail(sysError("chmod", tmpl, errno));
  }
  if (Status st = writeAll(fd.get(), data, tmpl); !st) return fail(st.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", tmpl, errno));
  if (int err = fd.close(); err != 0) return fail(sysError("close", tmpl, err));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("rename", path, err);
  }
  // Make the rename itself durable.
  if (Fd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    ::fsync(dir.get());
  }
  return OkStatus();
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
  return OkStatus();
}

// Recurses up to the nearest existing ancestor and creates folders on the way back: for "/a/b/c"
// with only "/a" there, it makes "/a/b", then "/a/b/c". Existing folders keep their mode, and a
// link to a folder counts as one because stat follows it.
Status makeDirs(const std::string& path, int mode) {
  std::string p = posixClean(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return sysError("mkdir", p, ENOTDIR);
  }
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(p.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return OkStatus();  // made meanwhile by another: its mode stands
    return sysError("mkdir", p, errno);
  }
  // The mode asked for, whatever the umask: a data directory made under umask 077 must still be
  // open to the monitors that read its status record.
  if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return sysError("chmod", p, errno);
  return OkStatus();
}

Status setMode(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return sysError("chmod", path, errno);
  return OkStatus();
}

namespace {

// Removes the entry `name` inside the open folder `dirfd`, descending only into real folders.
Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return sysError("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return sysError("remove", shown, errno);
    }
    return OkStatus();
  }
  // O_NOFOLLOW: if the folder was swapped for a link since the check, opening fails.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", shown, errno);
  Dir d(::fdopendir(fd.get()));
  if (!d) return sysError("open", shown, errno);
  fd.release();  // the DIR owns it now
  // Names are collected first, because deleting entries while readdir is still walking the folder
  // may upset the walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  Status first;
  for (const auto& n : names) {
    // Resolves each name against the open folder, so renaming or swapping a parent meanwhile
    // cannot lead the removal elsewhere. Every level of nesting keeps a descriptor open until its
    // children are done.
    Status s = removeAt(::dirfd(d.get()), n, shown + "/" + n);
    if (!s && first) first = s;
  }
  d.reset();
  // After a child has failed, the folder cannot be empty, so that first error is kept instead of
  // the one from this call.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = sysError("remove", shown, errno);
  }
  return first;
}

}  // namespace

Status removeTree(const std::string& path) { return removeAt(AT_FDCWD, path, path); }

Result<FileInfo> statNoFollow(const std::string& path) {
  struct stat st {};
  FileInfo fi;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is a successful answer with exists false; other failures are errors.
    if (errno == ENOENT) return fi;
    return sysError("lstat", path, errno);
  }
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.size = st.st_size;
  fi.mode = static_cast<int>(st.st_mode & 07777);
  return fi;
}

Status forEachDirEntry(const std::string& path, const std::function<void(const DirEntry&)>& visit) {
  Dir d(::opendir(path.c_str()));
  if (!d) return sysError("open", path, errno);
  // One entry is reused for the whole walk, so a visitor must copy what it wants to keep, as
  // listDir does.
  DirEntry de;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    de.name = e->d_name;
    de.isDir = false;
    struct stat st {};
    if (e->d_type == DT_DIR) {
      de.isDir = true;
    } else if ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
               ::fstatat(::dirfd(d.get()), e->d_name, &st, 0) == 0) {
      // Some file systems give no type, and a link's type says nothing of its target, so both are
      // looked up with links followed. A dangling link fails the lookup and stays a non-folder.
      de.isDir = S_ISDIR(st.st_mode);
    }
    visit(de);
  }
  return OkStatus();
}

Result<std::string> hostName() {
  char buf[256] = {};
  // The last byte stays zero, so the name is terminated even if the system cuts it to fit.
  if (::gethostname(buf, sizeof buf - 1) != 0) return posix::errnoError(errno, "hostname");
  std::string h = buf;
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return h;
}

std::optional<int> modeReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int mode = static_cast<int>(st.st_mode & 0777);
  // Mode 0640 leaves 0040 under this mask and is returned whole; 0600 leaves nothing and gives
  // none. Write and execute bits alone do not count.
  if ((mode & 0044) == 0) return std::nullopt;
  return mode;
}

}  // namespace ivra::platform
