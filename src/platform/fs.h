// File-system operations with errors as values. Modes are POSIX permission bits; on Windows they
// only decide the read-only mark.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ivra::platform {

// The value of an environment variable, or "" when it is unset.
std::string getEnv(const std::string& name);
// Takes the variable out of this process's environment, so no program it starts inherits it.
void removeEnv(const std::string& name);

// Opens the file for appending, creating it when missing (0644 under the usual umask). The stream
// is the caller's to close; child processes do not inherit it.
Result<std::FILE*> openAppend(const std::string& path);

// The whole file. A missing file gives an ErrorKind::kNotFound error naming the path.
Result<std::string> readFile(const std::string& path);
// The same for a file that has no business being large (configuration, state, certificates):
// one longer than maxBytes fails with "read <path>: file larger than <maxBytes> bytes" after
// reading no more than a read's worth beyond the limit.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// Creates or truncates the file and writes `data` (mode applies to a file it creates).
Status writeFile(const std::string& path, std::string_view data, int mode);

// Replaces the file as a whole: the data goes to a temporary file in the same folder, is flushed
// to disk and renamed over `path`, so a reader or a crash sees the old file or the new one,
// never a torn one. The file ends up with exactly `mode`.
Status replaceFile(const std::string& path, std::string_view data, int mode);

// Renames `from` to `to`, replacing a file already at `to` (on Windows too, where a plain rename
// refuses to). Both must be on the same volume.
Status renameReplacing(const std::string& from, const std::string& to);

// Creates the folder and any missing parents (mode for those it creates).
Status makeDirs(const std::string& path, int mode);

// Sets the mode of an existing file or folder.
Status setMode(const std::string& path, int mode);

// Removes the path and everything below it without ever following a symbolic link (or junction)
// out of it: a link is removed as a link. A missing path is no failure. Removes all it can and
// reports the first failure.
Status removeTree(const std::string& path);

struct FileInfo {
  bool exists = false;
  bool isDir = false;
  bool isSymlink = false;
  long long size = 0;
  int mode = 0;
};
// Status of the path itself (a symbolic link is not followed).
Result<FileInfo> statNoFollow(const std::string& path);

// The mode of a file that users besides its owner may read (a group or others read bit set);
// none when only its owner may, when it cannot be looked at, and always on Windows, where the
// access list decides and no mode tells it.
std::optional<int> modeReadableByOthers(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a link to a folder counts as a folder
};
// The entries of a folder in name order, without "." and "..".
Result<std::vector<DirEntry>> listDir(const std::string& path);

// Calls `visit` for each entry of a folder, in the order the file system gives them, without "."
// and ".."; nothing is kept between calls, so a folder of any size costs one entry's memory.
Status forEachDirEntry(const std::string& path, const std::function<void(const DirEntry&)>& visit);

// The machine's host name, cut at the first dot.
Result<std::string> hostName();

}  // namespace ivra::platform
