#include <string>

#include "platform/process.h"
#include "platform/trust.h"
#include "service/service.h"

namespace ivra::service {

Status CheckServiceProgram(const std::string& exe) {
#ifdef _WIN32
  constexpr const char* kAccount = "LocalSystem";
  constexpr const char* kInstead =
      "put ivra-agent.exe where only administrators can change it, such as a folder under "
      "C:\\Program Files, and run it from there";
#else
  constexpr const char* kAccount = "root";
  constexpr const char* kInstead =
      "put ivra-agent where only root can change it, such as /usr/local/bin or "
      "/opt/ivra-agent, and run it from there";
#endif
  Status st = platform::checkAdminOnly(exe);
  if (st) return st;
  // The service runs whatever is at this path from now on, with the machine's highest rights:
  // whoever may replace it, or move a folder on the way to it, would run their own program so.
  return Error("refusing to register " + exe + " as the service, which runs as " + kAccount + ": " +
               st.error().message() + "; " + kInstead);
}

Status CheckServiceProgram() {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  return CheckServiceProgram(*exe);
}

}  // namespace ivra::service
