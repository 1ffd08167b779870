#include <fmt/format.h>

#include <memory>

#include "agent/agent.h"
#include "cli/commands.h"
#include "cli/version.h"
#include "config/config.h"
#include "platform/stop_signals.h"
#include "service/service.h"
#include "util/log.h"

namespace ivra::cli {
namespace {

// The agent in the foreground, on an enrolled machine only. A request to end the process (kill,
// a container's stop, Ctrl+C, a closed terminal) stops the agent in order: a running job
// interrupts restic, which removes its lock, and still reports its end before the run returns.
Status runInConsole() {
  auto cfg = config::Load();
  if (!cfg) {
    // The cause is left out on purpose: whatever went wrong, enrolling is the remedy.
    return Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath()));
  }
  Context stop = Context::background().child();
  auto watch = platform::StopSignalWatch::start([stop](int signal) {
    if (!stop.done()) log::printf("stop requested (signal {}): ending the run", signal);
    stop.cancel();
  });
  if (!watch) return Error::wrap("watch stop signals", watch.error());
  agent::RunOptions options;
  options.version = kVersion;
  return agent::Run(std::make_shared<const config::Config>(std::move(*cfg)), Timing{}, stop,
                    options);
}

}  // namespace

Status cmdRun() {
  if (service::IsService()) {
    service::Hooks hooks;
    hooks.run = [](const config::Config& cfg, Context ctx) {
      agent::RunOptions options;
      options.retryStart = true;  // at boot the network or a file system may come later
      options.version = kVersion;
      return agent::Run(std::make_shared<const config::Config>(cfg), Timing{}, ctx, options);
    };
    return service::RunService(hooks);
  }
  return runInConsole();
}

}  // namespace ivra::cli
