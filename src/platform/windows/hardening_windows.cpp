#include "platform/hardening.h"
#include "platform/windows/win32.h"

namespace ivra::platform {

Status hardenProcess() {
  // No dialog for a crash or a missing drive, and no error-reporting prompt: an unattended
  // service must end, not wait for a click, and the report would carry the process's memory.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return OkStatus();
}

void ignoreBrokenPipe() {}

}  // namespace ivra::platform
