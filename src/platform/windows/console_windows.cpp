#include <atomic>

#include "platform/console.h"
#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

// The mode to put back if Ctrl+C or a closed console ends the process in the middle of a read:
// the console outlives us and belongs to the administrator's shell.
std::atomic<HANDLE> gConsole{nullptr};
std::atomic<DWORD> gSavedMode{0};

BOOL WINAPI restoreOnInterrupt(DWORD /*event*/) {
  if (HANDLE h = gConsole.load(); h != nullptr) ::SetConsoleMode(h, gSavedMode.load());
  return FALSE;  // and let the default handling end the process
}

class EchoOff {
 public:
  EchoOff(HANDLE console, DWORD saved) : console_(console), saved_(saved) {
    gSavedMode = saved;
    gConsole = console;
    ::SetConsoleCtrlHandler(restoreOnInterrupt, TRUE);
  }
  ~EchoOff() {
    ::SetConsoleMode(console_, saved_);
    ::SetConsoleCtrlHandler(restoreOnInterrupt, FALSE);
    gConsole = nullptr;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE console_;
  DWORD saved_;
};

}  // namespace

Result<std::string> readLineNoEcho(const std::function<void()>& prompt) {
  auto fail = [&](Error e) -> Result<std::string> {
    if (prompt) prompt();
    return e;
  };
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // Fails for a file, a pipe or the null device: only a console can hide what is typed.
  if (in == nullptr || in == INVALID_HANDLE_VALUE)
    return fail(win::error("console", ERROR_INVALID_HANDLE));
  if (!::GetConsoleMode(in, &saved)) return fail(win::lastError("console"));
  DWORD quiet =
      (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(in, quiet)) return fail(win::lastError("console"));
  EchoOff restore(in, saved);
  if (prompt) prompt();

  std::wstring line;
  for (;;) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      return win::lastError("console");
    }
    if (n == 0) {
      if (line.empty()) return Error("unexpected end of input");
      break;
    }
    line.append(buf, n);
    if (auto nl = line.find(L'\n'); nl != std::wstring::npos) {
      line.resize(nl);
      break;
    }
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  // Ctrl+Z alone on the line is the console's end of input.
  if (line == L"\x1a") return Error("unexpected end of input");
  return win::narrow(line);
}

bool stdinIsConsole() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace ivra::platform
