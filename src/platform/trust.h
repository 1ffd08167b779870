// Whether a program may be trusted to run with the agent's rights: only an administrator could
// have put it where it is, and only an administrator can change or replace it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/result.h"

namespace ivra::platform {

// How long a judgement must hold.
enum class TrustSpan {
  // Until the agent starts the program itself, from the file it checked (openTrusted). A folder
  // others may write is accepted on the way where it is sticky and the entry in it root's.
  kStart,
  // For as long as something else starts the path later without any check (the service
  // manager). No folder on the way may let others create entries at all: a sticky folder such
  // as /tmp is emptied at boot, and anyone may then make the name anew; on Windows a folder that
  // lets users create folders (C:\) lets one be made again after it is gone.
  kLasting,
};

// Succeeds when nobody but an administrator could have put the program at `path` there or can
// change or replace it: the file, the folder holding it, every folder above that one up to the
// root, and every link on the way (each link's own folder included, then the way to where it
// leads). POSIX: each is owned by root (or by the agent's own user, who runs it anyway); the
// file is a regular file writable by neither group nor others, and a folder is not either unless
// it is sticky, in which case the entry on the way must be root's (only its owner may rename or
// remove it); with TrustSpan::kLasting a folder others may write is refused, sticky or not.
// Windows: each is owned by SYSTEM, Administrators or TrustedInstaller (under Wine also by its one
// account, which runs everything), and its access list lets nobody else change it
// (platform/access_list.h); above the program's own folder, creating entries is allowed with
// TrustSpan::kStart, removing or renaming them is not. The error says which file, folder or link
// fails and why; a missing file is an ErrorKind::kNotFound error.
Status checkAdminOnly(const std::string& path, TrustSpan span = TrustSpan::kStart);

// The same rule for a folder the agent keeps its files in (the data directory): the folder
// itself, every folder above it and every link on the way. A folder that is not there yet is an
// ErrorKind::kNotFound error naming it, so a caller about to make it knows to look again after.
// The error names the folder and its owner. POSIX only; Windows protects its data directory
// with an access list of its own (platform/acl.h).
Status checkAdminOnlyFolder(const std::string& path, TrustSpan span = TrustSpan::kStart);

// A program file that passed checkAdminOnly, held open so that what is started is the very file
// judged (ProcessSpec::trusted): on POSIX a descriptor of the file, taken before it and the
// folders were judged and judged through it; on Windows a handle that shares neither writing nor
// deleting, so the file can be neither changed, renamed nor replaced while it is held.
class TrustedProgram {
 public:
  TrustedProgram(TrustedProgram&& o) noexcept;
  TrustedProgram& operator=(TrustedProgram&& o) noexcept;
  TrustedProgram(const TrustedProgram&) = delete;
  TrustedProgram& operator=(const TrustedProgram&) = delete;
  ~TrustedProgram();

  // The path as given (a child's first argument, and the name in messages).
  const std::string& path() const { return path_; }
  // Where the file can be reached: POSIX, /proc/self/fd/N for the descriptor in this process;
  // Windows, the full path that the handle holds in place.
  const std::string& startPath() const { return startPath_; }
  // POSIX: the descriptor (opened with O_PATH and close-on-exec); Windows: the HANDLE.
  std::intptr_t native() const { return native_; }

 private:
  friend Result<TrustedProgram> openTrusted(const std::string& path);
  TrustedProgram(std::string path, std::string startPath, std::intptr_t native)
      : path_(std::move(path)), startPath_(std::move(startPath)), native_(native) {}
  void close();

  std::string path_;
  std::string startPath_;
  std::intptr_t native_ = -1;
};

// Opens the program at `path` and judges it as checkAdminOnly does (the same errors; a missing
// file is ErrorKind::kNotFound, never a pass), with no gap between the judgement and the file
// then started from it.
Result<TrustedProgram> openTrusted(const std::string& path);

}  // namespace ivra::platform
