#include <string>

#include "platform/defaults.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "service/service.h"

namespace ivra::service {

Status CheckServiceProgram(const std::string& exe) {
  Status st = platform::checkAdminOnly(exe);
  if (st) return st;
  // The service runs whatever is at this path from now on, with the machine's highest rights:
  // whoever may replace it, or move a folder on the way to it, would run their own program so.
  return Error("refusing to register " + exe + " as the service, which runs as " +
               std::string(platform::serviceAccount()) + ": " + st.error().message() + "; " +
               std::string(platform::trustedProgramPlace()));
}

Status CheckServiceProgram() {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  return CheckServiceProgram(*exe);
}

}  // namespace ivra::service
