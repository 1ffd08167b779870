#include <string>

#include "platform/process_lock.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

struct ProcessLock::Impl {
  win::Handle file;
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

}  // namespace ivra::platform
