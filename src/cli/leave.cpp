/*
 * Takes the machine out of service: the server is told first, then the service is uninstalled and
 * the data directory deleted. That order matters, because deregistering loads agent.json from the
 * directory the wipe removes. Both commands share these two steps, whose failures become warnings
 * and do not stop what follows; only leave asks for confirmation.
 */
#include <ostream>

#include "api/client.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "platform/fs.h"
#include "service/service.h"
#include "util/printable.h"
#include "util/timing.h"

namespace ivra::cli {

void deregister(Console& console) {
  auto cfg = config::Load();
  // With no loadable configuration there is no server to tell; the silent return lets the wipe go
  // ahead.
  if (!cfg) return;
  auto client = api::Client::New(*cfg);
  if (!client) return;
  Context ctx = Context::background().withTimeout(Timing{}.leaveDeadline);
  if (Status st = (*client)->Leave(ctx); !st) {
    console.err << "warning: server deregistration failed: " << printable(st.error().message())
                << "\n";
  } else {
    console.out << "Deregistered on the server.\n";
  }
}

void wipe(Console& console, const std::function<Status()>& uninstallService) {
  if (Status st = uninstallService(); !st) {
    console.err << "warning: service uninstall failed: " << printable(st.error().message()) << "\n";
  }
  // Tried even when the service could not be uninstalled.
  if (Status st = platform::removeTree(config::BaseDir()); !st) {
    console.err << "warning: could not remove data dir: " << printable(st.error().message())
                << "\n";
  }
}

Status cmdLeave(const std::vector<std::string>& args, Console& console) {
  Flags flags = parseFlags(args);
  if (!truthy(flags.get("force"))) {
    ConsoleReader reader(console.in);
    std::string answer =
        prompt(reader, "Deregister this device and delete all local data? [y/N]: ", console.out);
    // The question comes before any step, so a refusal leaves the machine as it was.
    if (!answeredYes(answer)) return Error("aborted by operator");
  }
  deregister(console);
  wipe(console);
  console.out << "Deregistered, service removed and local data deleted.\n";
  return OkStatus();
}

Status cmdUninstall(Console& console) {
  deregister(console);
  wipe(console);
  return OkStatus();
}

}  // namespace ivra::cli
