/*
 * Carries out the portable file, folder and environment calls with the Win32 API. Paths arrive as
 * narrow strings and go through apiPath before the system sees them; failures come back through
 * fsError as an operation, a path and a Windows error code. Two jobs take several ordered steps:
 * replaceFile writes and syncs a temporary file before renaming it over the target, and removeTree
 * walks down through removeEntry, which empties a folder before deleting it. POSIX modes shrink to
 * the single read-only attribute. No state is kept between calls.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

using win::Handle;
using win::widen;

// Paths as the API takes them. Long absolute paths get the "\\?\" form, which lifts the old
// 260-character limit but also switches off the system's own clean-up, so they are cleaned here.
std::wstring apiPath(const std::string& path) {
  // Measured in bytes of the narrow string, so it leaves room below 260 for a name added later;
  // CreateDirectoryW stops even earlier than the other calls, at 248.
  constexpr std::size_t kLong = 240;
  if (path.size() < kLong) return widen(path);
  std::string clean = windowsClean(path);
  // Drive paths and network shares need different prefixes: C:\a becomes \\?\C:\a, while
  // \\server\share becomes \\?\UNC\server\share, losing its own two backslashes. A path already in
  // the long form, or a relative one, falls through to the end unchanged, because the prefix works
  // only with absolute paths.
  if (clean.size() >= 3 && clean[1] == ':' && clean[2] == '\\') return L"\\\\?\\" + widen(clean);
  if (clean.rfind("\\\\", 0) == 0 && clean.rfind("\\\\?\\", 0) != 0) {
    return L"\\\\?\\UNC\\" + widen(clean.substr(2));
  }
  return widen(path);
}

// Takes the code as an argument so that the caller reads GetLastError before a later call, such as
// a clean-up, can overwrite it.
Error fsError(std::string_view op, const std::string& path, DWORD code) {
  return win::error(std::string(op) + " " + path, code);
}

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so a plain cast of 5 GiB would come out as 1 GiB. With the cap
    // at 1 GiB the same data goes out in five rounds, or more if a write is partial, since only
    // the bytes reported as written are dropped.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return fsError("write", path, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return OkStatus();
}

std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // Keep the separator of a root ("C:\", "\").
  if (pos == 0 || (pos == 2 && path[1] == ':')) return path.substr(0, pos + 1);
  return path.substr(0, pos);
}

// Only the owner's write bit counts: 0444 gives a read-only file, 0600 and 0644 both a normal one.
DWORD attributesFor(int mode) {
  return (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// Other reparse points, such as the placeholders of cloud storage, are files and folders in their
// own right, so statNoFollow must not call them links.
bool linkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// The reparse tag of a path that carries a reparse point; 0 when it cannot be read.
DWORD reparseTag(const std::wstring& wpath) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(wpath.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(h);
  // dwReserved0 holds the tag only when the reparse attribute is set; otherwise its content means
  // nothing. A result of 0 makes linkTag answer no.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
}

}  // namespace

// An unset variable and an empty one both give an empty string.
std::string getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // On success n leaves out the NUL, so it is below the buffer size. A value of 300 characters
    // first returns 301, the buffer grows to that, and the second call returns 300. The loop also
    // copes with a value that grows between the two calls.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

void removeEnv(const std::string& name) {
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

Result<std::FILE*> openAppend(const std::string& path) {
  // The caller owns the stream and must close it. Mode b keeps line ends as written.
  std::FILE* f = ::_wfopen(apiPath(path).c_str(), L"abN");  // N: not inherited
  if (f == nullptr) return fsError("open", path, ::GetLastError());
  return f;
}

Result<std::string> readFile(const std::string& path) {
  return readFile(path, std::numeric_limits<std::size_t>::max());
}

// Shares reading, writing and deletion, so a file that another process holds open for writing,
// such as a log, can still be read.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  Handle h(::CreateFileW(apiPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fsError("open", path, ::GetLastError());
  std::string out;
  LARGE_INTEGER size{};
  // The size is only a first check, sparing the read of a file known to be too large. It may be
  // missing or outdated by the time the data is read, so the loop below enforces the limit again.
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    auto whole = static_cast<unsigned long long>(size.QuadPart);
    if (whole > maxBytes) {
      return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.reserve(static_cast<std::size_t>(whole));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return fsError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    // The subtraction cannot wrap, because out never grows past maxBytes. With a limit of 70000
    // and 65536 bytes held, 4464 more are accepted and 4465 are refused.
    if (n > maxBytes - out.size()) {
      return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, n);
  }
  return out;
}

// The old content is gone as soon as the open succeeds; use replaceFile where it must survive a
// failed write. A read-only mode does not hinder the writing, since the attribute binds later
// opens and not this handle.
Status writeFile(const std::string& path, std::string_view data, int mode) {
  Handle h(::CreateFileW(apiPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, attributesFor(mode), nullptr));
  if (!h.valid()) return fsError("open", path, ::GetLastError());
  return writeAll(h.get(), data, path);
}

Status replaceFile(const std::string& path, std::string_view data, int mode) {
  const std::string dir = dirOf(path);
  std::random_device rd;
  std::string tmp;
  Handle h;
  // The temporary file lies in the target's own folder, so the final rename stays on one volume.
  // CREATE_NEW refuses a name already taken, and only that refusal leads to another random name.
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".tmp-%08x%08x", rd(), rd());
    tmp = joinPath({dir, name});
    h.reset(::CreateFileW(apiPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          attributesFor(mode), nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
      return fsError("create temporary file in", dir, ::GetLastError());
    }
  }
  if (!h.valid()) return fsError("create temporary file in", dir, ERROR_FILE_EXISTS);
  auto discard = [&](Error e) -> Status {
    // The handle was opened without sharing, so it must be closed before the file can be deleted;
    // the read-only mark would block the deletion too.
    h.reset();
    ::SetFileAttributesW(apiPath(tmp).c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(apiPath(tmp).c_str());
    return e;
  };
  if (Status s = writeAll(h.get(), data, tmp); !s) return discard(s.error());
  // Synced before the rename, so that the target's name does not come to lead to data still
  // waiting in the cache. The handle is then closed, as the unshared file could not be renamed
  // while open.
  if (!::FlushFileBuffers(h.get())) return discard(fsError("sync", tmp, ::GetLastError()));
  h.reset();
  // A read-only target cannot be replaced; the new file brings its own mark.
  std::wstring wpath = apiPath(path);
  DWORD old = ::GetFileAttributesW(wpath.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wpath.c_str(), old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!::MoveFileExW(apiPath(tmp).c_str(), wpath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return discard(fsError("rename", path, ::GetLastError()));
  }
  return OkStatus();
}

Status renameReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
  // and a delete.
  if (!::MoveFileExW(apiPath(from).c_str(), apiPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fsError("rename", from, ::GetLastError());
  }
  return OkStatus();
}

Status makeDirs(const std::string& path, int mode) {
  std::string p = windowsClean(path);
  std::wstring wp = apiPath(p);
  DWORD attrs = ::GetFileAttributesW(wp.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return OkStatus();
    return fsError("mkdir", p, ERROR_DIRECTORY);
  }
  std::string parent = dirOf(p);
  if (parent != p && parent != "." && !parent.empty()) {
    if (Status s = makeDirs(parent, mode); !s) return s;
  }
  if (!::CreateDirectoryW(wp.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // Someone else may have created the folder since the check above; that counts as success, but
    // a file of that name does not.
    if (err == ERROR_ALREADY_EXISTS) {
      attrs = ::GetFileAttributesW(wp.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return OkStatus();
      }
    }
    return fsError("mkdir", p, err);
  }
  return OkStatus();
}

Status setMode(const std::string& path, int mode) {
  std::wstring wp = apiPath(path);
  DWORD attrs = ::GetFileAttributesW(wp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fsError("chmod", path, ::GetLastError());
  // On a folder the read-only mark means something else (a customised folder): leave it.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return OkStatus();
  // Changes the read-only bit alone, so marks such as hidden or system survive.
  DWORD want = (mode & 0200) == 0 ? (attrs | FILE_ATTRIBUTE_READONLY)
                                  : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (want != attrs && !::SetFileAttributesW(wp.c_str(), want)) {
    return fsError("chmod", path, ::GetLastError());
  }
  return OkStatus();
}

namespace {

// A symbolic link or junction goes as the link: removing a folder link or a file link by its
// name never touches what it points to.
Status removeLink(const std::string& path, const std::wstring& wp, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wp.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A folder link needs RemoveDirectoryW, a file link DeleteFileW. An entry that has vanished
  // meanwhile counts as removed.
  BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(wp.c_str())
                                                         : ::DeleteFileW(wp.c_str());
  if (!removed) {
    DWORD err = ::GetLastError();
    if (!win::isNotFound(err)) return fsError("remove", path, err);
  }
  return OkStatus();
}

// Removes one entry through a handle opened on the entry itself (a link is opened as the link).
// The handle does not share deletion, so while a folder's children are removed nobody can rename
// it or swap it for a junction: the names below it keep leading into the tree.
Status removeEntry(const std::string& path) {
  std::wstring wp = apiPath(path);
  // Asked by name as well: some file systems (and Wine) show a link only there, and open the
  // target even when asked for the link itself.
  DWORD attrs = ::GetFileAttributesW(wp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (win::isNotFound(err)) return OkStatus();
    return fsError("remove", path, err);
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return removeLink(path, wp, attrs);
  Handle h(::CreateFileW(
      wp.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    if (win::isNotFound(err)) return OkStatus();
    return fsError("remove", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fsError("stat", path, ::GetLastError());

  // Checked again on the opened entry, which may have been swapped since the look by name. The
  // handle has to go first: it does not share deletion, so removal by name would fail against it.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    h.reset();
    return removeLink(path, wp, info.dwFileAttributes);
  }

  Status first;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // Listed through the handle itself: exactly the folder that was checked above.
    std::vector<std::string> names;
    // Elements of 8 bytes give the alignment that the directory records need; 8192 of them make 64
    // KiB.
    std::vector<std::uint64_t> buf(8192);  // on the heap: this recurses once per level
    const DWORD bufBytes = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(h.get(), cls, buf.data(), bufBytes)) {
        DWORD err = ::GetLastError();
        if (err != ERROR_NO_MORE_FILES) return fsError("open", path, err);
        break;
      }
      // The restart class begins the listing anew, so staying with it would return the first batch
      // forever.
      cls = FileFullDirectoryInfo;
      for (auto* e = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf.data());;
           e = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) +
                                                     e->NextEntryOffset)) {
        // The name has no terminating NUL and its length is in bytes: 10 bytes are 5 characters.
        std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (n != L"." && n != L"..") names.push_back(win::narrow(n));
        if (e->NextEntryOffset == 0) break;
      }
    }
    // Runs after the listing is complete, so deletions do not disturb it. A failing child does not
    // stop its siblings; the first error is kept.
    for (const auto& n : names) {
      Status s = removeEntry(path + "\\" + n);
      if (!s && first) first = s;
    }
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Zero would mean "leave the attributes alone" and the read-only mark would stay, blocking the
    // deletion. The zeroed times in the same structure likewise leave the times unchanged.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  // Only marks the entry; it disappears when its last handle closes. Each child's handle closes as
  // its call returns, so the folder is empty by the time its own turn comes.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
    DWORD err = ::GetLastError();
    // After a failed child the folder cannot be deleted either; the child's error is the one that
    // explains why.
    if (first) first = fsError("remove", path, err);
  }
  return first;
}

}  // namespace

Status removeTree(const std::string& path) {
  std::string p = path;
  // A trailing separator would make the tree's own name empty.
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/') && !(p.size() == 3 && p[1] == ':')) {
    p.pop_back();
  }
  return removeEntry(p);
}

Result<FileInfo> statNoFollow(const std::string& path) {
  std::wstring wp = apiPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileInfo fi;
  if (!::GetFileAttributesExW(wp.c_str(), GetFileExInfoStandard, &data)) {
    DWORD err = ::GetLastError();
    // A missing path is an answer, not an error: the caller gets the default FileInfo and must
    // look at exists.
    if (win::isNotFound(err)) return fi;
    return fsError("stat", path, err);
  }
  fi.exists = true;
  bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    fi.isSymlink = linkTag(reparseTag(wp));
  }
  // A folder link reports isSymlink and not isDir, so a walk that descends by isDir stays out of
  // it, though its mode still gets the execute bits below.
  fi.isDir = dir && !fi.isSymlink;
  fi.size = static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
  // Only the read-only mark has a meaning here; the rest mirrors what POSIX would show.
  fi.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if (dir) fi.mode |= 0111;
  return fi;
}

Status forEachDirEntry(const std::string& path, const std::function<void(const DirEntry&)>& visit) {
  WIN32_FIND_DATAW fd{};
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  HANDLE find = ::FindFirstFileExW(apiPath(pattern).c_str(), FindExInfoBasic, &fd,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // An empty drive root has not even "." and "..".
    DWORD attrs = ::GetFileAttributesW(apiPath(path).c_str());
    if (err == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return OkStatus();
    }
    return fsError("open", path, err);
  }
  DirEntry de;
  do {
    std::wstring_view n = fd.cFileName;
    // In a do-while loop, continue goes on to the condition, so FindNextFileW still advances.
    if (n == L"." || n == L"..") continue;
    de.name = win::narrow(n);
    de.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The same entry is reused for the next name, so the visitor must copy what it wants to keep.
    // A link to a folder has isDir set here, unlike in statNoFollow.
    visit(de);
  } while (::FindNextFileW(find, &fd));
  // The loop ends both at the end of the list and on a failure; only the code tells them apart,
  // and it must be read before FindClose can change it.
  DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return fsError("read", path, err);
  return OkStatus();
}

Result<std::string> hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  // The first call is meant to fail and only reports the length needed. The second sets size to
  // the length without the NUL, to which the buffer is then cut.
  std::wstring buf(n + 1, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return win::lastError("hostname");
  }
  buf.resize(size);
  std::string h = win::narrow(buf);
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  return h;
}

// Windows access lists do not map onto POSIX mode bits, so there is no answer to give.
std::optional<int> modeReadableByOthers(const std::string&) { return std::nullopt; }

}  // namespace ivra::platform
