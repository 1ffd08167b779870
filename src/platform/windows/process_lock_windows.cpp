#include <cstdint>
#include <string>

#include "platform/process_lock.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

struct ProcessLock::Impl {
  win::Handle file;  // the lock file, or the folder lock's mutex
};

ProcessLock::ProcessLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessLock::ProcessLock(ProcessLock&&) noexcept = default;
ProcessLock& ProcessLock::operator=(ProcessLock&&) noexcept = default;
ProcessLock::~ProcessLock() = default;

namespace {

// The lock covers one byte far beyond the id written at the start: Windows locks keep others
// from reading what they cover, and the id must stay readable for the refusal.
constexpr DWORD kLockOffsetHigh = 1;

long holderPid(HANDLE h) {
  char buf[32];
  DWORD n = 0;
  OVERLAPPED at{};
  if (!::ReadFile(h, buf, sizeof buf - 1, &n, &at) || n == 0) return 0;
  return lockfile::holderPid({buf, n});
}

using lockfile::refuse;

}  // namespace

Result<ProcessLock> takeProcessLock(const std::string& path, LockHolder* holder) {
  // Not inheritable (no security attributes asking for it), and shared for deletion so that
  // removing the data directory is not refused because of it.
  win::Handle file(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return refuse(holder, false, 0, win::lastError("open " + path));
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      long pid = holderPid(file.get());
      return refuse(holder, true, pid,
                    Error(pid > 0 ? path + " is locked by process " + std::to_string(pid)
                                  : path + " is locked by another process"));
    }
    return refuse(holder, false, 0, win::error("lock " + path, code));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  OVERLAPPED start{};
  if (!::WriteFile(file.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, &start) ||
      written != pid.size()) {
    return refuse(holder, false, 0, win::lastError("write " + path));
  }
  // A longer id left by an earlier holder must not trail this one.
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(pid.size());
  if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
    return refuse(holder, false, 0, win::lastError("write " + path));
  }
  auto impl = std::make_unique<ProcessLock::Impl>();
  impl->file = std::move(file);
  return ProcessLock(std::move(impl));
}

namespace {

// The mutex's name: the folder's full path, case folded as the file system folds it, hashed
// (FNV-1a, 64 bits) to fit a name's length and characters, whatever the path.
std::wstring folderLockName(const std::string& dir) {
  std::wstring wide = win::widen(dir);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full = wide;
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(n, L'\0');
  }
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) {
    ::CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  }
  std::uint64_t h = 14695981039346656037ull;
  for (wchar_t c : full) {
    for (int shift = 0; shift < 16; shift += 8) {
      h ^= static_cast<std::uint64_t>((static_cast<unsigned>(c) >> shift) & 0xff);
      h *= 1099511628211ull;
    }
  }
  wchar_t hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = L"0123456789abcdef"[h & 0xf];
  hex[16] = L'\0';
  return std::wstring(L"Global\\ivra-agent-run-") + hex;
}

}  // namespace

Result<ProcessLock> takeFolderLock(const std::string& dir, LockHolder* holder) {
  const std::wstring name = folderLockName(dir);
  // Not inheritable: the programs the agent starts must not keep it alive after it ends.
  win::Handle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
  const DWORD code = ::GetLastError();
  if (!mutex.valid()) {
    // A mutex of that name that this account may not open is another agent's all the same.
    if (code == ERROR_ACCESS_DENIED) {
      return refuse(holder, true, 0, Error(dir + " is locked by another process"));
    }
    return refuse(holder, false, 0, win::error("lock " + dir, code));
  }
  if (code == ERROR_ALREADY_EXISTS) {
    return refuse(holder, true, 0, Error(dir + " is locked by another process"));
  }
  auto impl = std::make_unique<ProcessLock::Impl>();
  impl->file = std::move(mutex);
  return ProcessLock(std::move(impl));
}

}  // namespace ivra::platform
