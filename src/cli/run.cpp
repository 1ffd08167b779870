#include <fmt/format.h>

#include <memory>

#include "agent/agent.h"
#include "cli/commands.h"
#include "cli/version.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process_lock.h"
#include "platform/stop_signals.h"
#include "service/service.h"
#include "util/log.h"

namespace ivra::cli {
namespace {

// One agent per data directory: two would both run the day's backups, each making a snapshot and
// a job, and race on the ledger. The lock lives as long as the process holding it; a run that
// crashed or was killed leaves nothing held.
Result<platform::ProcessLock> lockDataDir() {
  platform::LockHolder holder;
  auto lock =
      platform::takeProcessLock(platform::joinPath({config::StateDir(), "run.lock"}), &holder);
  if (lock) return lock;
  if (!holder.held) return Error::wrap("cannot lock the data directory", lock.error());
  const std::string who = holder.pid > 0 ? fmt::format(" (pid {})", holder.pid) : "";
  return Error(
      fmt::format("another ivra-agent run{} is already using the data directory {}; "
                  "stop it first",
                  who, config::BaseDir()));
}

// The agent in the foreground, on an enrolled machine only. A request to end the process (kill,
// a container's stop, Ctrl+C, a closed terminal) stops the agent in order: a running job
// interrupts restic, which removes its lock, and still reports its end before the run returns.
Status runInConsole() {
  auto cfg = config::Load();
  // A policy that does not read is mended in agent.json (or with configure); enrolling anew is
  // not the remedy, so the error says what is wrong.
  if (!cfg && cfg.error().is(ErrorKind::kInvalidPolicy)) return cfg.error();
  if (!cfg) {
    // The cause is left out on purpose: whatever went wrong, enrolling is the remedy.
    return Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath()));
  }
  auto lock = lockDataDir();
  if (!lock) return lock.error();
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
    hooks.run = [](const config::Config& cfg, Context ctx) -> Status {
      auto lock = lockDataDir();
      if (!lock) return lock.error();
      agent::RunOptions options;
      options.retryStart = true;  // at boot the network or a file system may come later
      options.fsSnapshot = true;  // locked files read from a snapshot, where restic can
      options.excludeCloudFiles = true;
      options.version = kVersion;
      return agent::Run(std::make_shared<const config::Config>(cfg), Timing{}, ctx, options);
    };
    return service::RunService(hooks);
  }
  return runInConsole();
}

}  // namespace ivra::cli
