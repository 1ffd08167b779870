// The console's Ctrl+C, Ctrl+Break and close events as stop requests. Windows runs a console
// control handler on a thread of its own for each event, so the handler calls onStop itself, one
// call at a time. After a close event the system ends the process a few seconds after the handler
// returns, whatever it does; the kill-on-close job object then takes restic along.
#include <mutex>

#include "platform/stop_signals.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

struct StopSignalWatch::Impl {
  std::function<void(int)> onStop;
};

namespace {

std::mutex gMu;  // serialises the calls of onStop and guards gWatch
StopSignalWatch::Impl* gWatch = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  std::lock_guard lock(gMu);
  if (gWatch == nullptr) return FALSE;
  gWatch->onStop(static_cast<int>(event));
  return TRUE;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignalWatch>> StopSignalWatch::start(
    std::function<void(int signal)> onStop) {
  auto impl = std::make_unique<Impl>();
  impl->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    if (gWatch != nullptr) return Error("stop signals are already being watched");
    gWatch = impl.get();
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    Error e = win::lastError("console control handler");
    std::lock_guard lock(gMu);
    gWatch = nullptr;
    return e;
  }
  return std::unique_ptr<StopSignalWatch>(new StopSignalWatch(std::move(impl)));
}

StopSignalWatch::~StopSignalWatch() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);  // a call of onStop under way ends first
  gWatch = nullptr;
}

}  // namespace ivra::platform
