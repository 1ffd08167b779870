#include <fmt/format.h>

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

Status leaveServer(const api::Client& client, std::chrono::milliseconds deadline) {
  Context ctx = Context::background().withTimeout(deadline);
  auto reply = client.doRequest(ctx, "POST", "/_ivra/leave", json::Sorted::object());
  if (!reply) return reply.error();
  if (reply->statusCode < 200 || reply->statusCode > 299) {
    return Error(fmt::format("leave: {}", reply->status));
  }
  return OkStatus();
}

Status leaveServer(const Registration& r, std::chrono::milliseconds deadline) {
  auto client = api::Client::New(r.cfg, r.pem);
  if (!client) return client.error();
  return leaveServer(**client, deadline);
}

std::string leftBehind(const config::Config& cfg) {
  const std::string& server = cfg.ServerURL.empty() ? cfg.WriteBaseURL : cfg.ServerURL;
  return fmt::format("client {} stays registered on the server {}: remove it there",
                     printable(cfg.ClientID), printable(server));
}

void deregister(Console& console) {
  auto cfg = config::Load();
  if (!cfg) return;
  auto client = api::Client::New(*cfg);
  // Without a client id there is nothing to name, and nothing the server would know it by.
  if (!client && cfg->ClientID.empty()) return;
  Status st = client ? leaveServer(**client, Timing{}.leaveDeadline) : Status(client.error());
  if (!st) {
    console.err << "warning: server deregistration failed: " << printable(st.error().message())
                << "; " << leftBehind(*cfg) << "\n";
  } else {
    console.out << "Deregistered on the server.\n";
  }
}

void wipe(Console& console, const std::function<Status()>& uninstallService) {
  if (Status st = uninstallService(); !st) {
    console.err << "warning: service uninstall failed: " << printable(st.error().message()) << "\n";
  }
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
