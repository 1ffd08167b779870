#include <string>

#include "config/config.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "service/service.h"

namespace ivra::service {

Status CheckServiceProgram(const std::string& exe) {
  // The service manager runs whatever is at this path from now on, with the machine's highest
  // rights and without a check of ours: whoever may replace it, move a folder on the way to it,
  // or make the name anew once a folder others may write (sticky or not) is emptied at boot,
  // would run their own program so.
  Status st = platform::checkAdminOnly(exe, platform::TrustSpan::kLasting);
  if (st) return st;
  return Error("refusing to register " + exe + " as the service, which runs as " +
               std::string(platform::serviceAccount()) + ": " + st.error().message() + "; " +
               std::string(platform::trustedProgramPlace()));
}

Status CheckServiceDataDir(const std::string& dir) {
  // The service reads agent.json there (which names the restic it runs) at every start. A part
  // of the way not made yet is made by the install, as root, below folders only root may write.
  Status st = platform::checkAdminOnlyFolder(dir, platform::TrustSpan::kLasting);
  if (st || st.error().is(ErrorKind::kNotFound)) return OkStatus();
  const std::string standard =
      platform::joinPath({std::string(platform::defaultDataRoot()), "Ivra", "Agent"});
  return Error("refusing to register the service, which runs as " +
               std::string(platform::serviceAccount()) + ", with the data directory " + dir + ": " +
               st.error().message() + "; keep the data directory where only " +
               std::string(platform::serviceAccount()) + " can change it, such as the default " +
               standard + " (ProgramData unset)");
}

Status CheckServiceProgram() {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  if (Status st = CheckServiceProgram(*exe); !st) return st;
  return CheckServiceDataDir(config::BaseDir());
}

}  // namespace ivra::service
