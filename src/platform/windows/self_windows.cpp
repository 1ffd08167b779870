/*
 * Tells the process's own id and whether another process still runs, with pids held as signed
 * 64-bit numbers.
 */
#include "platform/self.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

std::int64_t currentPid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool processAlive(std::int64_t pid) {
  // Without the upper bound the cast below would wrap: 0x100000004 would ask about process 4.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) != 0 && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

bool stderrIsJournal() { return false; }

}  // namespace ivra::platform
