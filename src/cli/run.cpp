#include <fmt/format.h>

#include <memory>
#include <optional>

#include "agent/agent.h"
#include "agent/status_record.h"
#include "cli/commands.h"
#include "cli/version.h"
#include "config/config.h"
#include "platform/acl.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process_lock.h"
#include "platform/self.h"
#include "platform/stop_signals.h"
#include "service/service.h"
#include "util/log.h"

namespace ivra::cli {
namespace {

// The process the status record names as a running agent other than this one; 0 when none.
long recordedAgent() {
  auto text = platform::readFile(agent::statusRecordPath(config::BaseDir()), config::kMaxFileBytes);
  if (!text) return 0;
  auto r = agent::decodeStatusRecord(*text);
  if (!r || r->pid == 0 || r->stopped || r->pid == platform::currentPid()) return 0;
  return platform::processAlive(r->pid) ? static_cast<long>(r->pid) : 0;
}

// The run lock as taken: held, or not taken for a reason that leaves the agent running without
// it (`problem` says why).
struct RunLock {
  std::optional<platform::ProcessLock> lock;
  std::string problem;
};

// One agent per data directory: two would both run the day's backups, each making a snapshot and
// a job, and race on the ledger. The lock is on the data directory itself, so a state folder that
// cannot be written does not keep the agent from its backups; it lives as long as the process
// holding it, and a run that crashed or was killed leaves nothing held. Where it cannot be taken
// at all (a file system without locks), the status record's running agent still refuses a second.
Result<RunLock> lockDataDir() {
  platform::LockHolder holder;
  auto lock = platform::takeFolderLock(config::BaseDir(), &holder);
  if (lock) return RunLock{std::move(*lock), ""};
  const long pid = holder.pid > 0 ? holder.pid : recordedAgent();
  if (holder.held || pid > 0) {
    const std::string who = pid > 0 ? fmt::format(" (pid {})", pid) : "";
    return Error(
        fmt::format("another ivra-agent run{} is already using the data directory {}; "
                    "stop it first",
                    who, config::BaseDir()));
  }
  return RunLock{std::nullopt,
                 Error::wrap("cannot lock the data directory", lock.error()).message()};
}

// The agent in the foreground, on an enrolled machine only. A request to end the process (kill,
// a container's stop, Ctrl+C, a closed terminal) stops the agent in order: a running job
// interrupts restic, which removes its lock, and still reports its end before the run returns.
Status runInConsole() {
  if (Status st = platform::checkDataDirOnStart(config::BaseDir()); !st) return st;
  auto cfg = config::Load();
  // A policy that does not read is mended in agent.json (or with configure); enrolling anew is
  // not the remedy, so the error says what is wrong.
  if (!cfg && cfg.error().is(ErrorKind::kInvalidPolicy)) return cfg.error();
  if (!cfg) {
    // A user who may not read it is told so: the machine may well be enrolled.
    if (auto denied = deniedConfig(cfg.error())) return *denied;
    // The cause is left out otherwise: whatever went wrong, enrolling is the remedy.
    return Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath()));
  }
  if (Status st = platform::checkDataDirInUse(config::BaseDir()); !st) return st;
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
  options.lockProblem = lock->problem;
  return agent::Run(std::make_shared<const config::Config>(std::move(*cfg)), Timing{}, stop,
                    options);
}

}  // namespace

Status cmdRun() {
  if (service::IsService()) {
    service::Hooks hooks;
    // agent.json names the restic the service runs as root: read only from a trusted folder.
    hooks.load = []() -> Result<config::Config> {
      if (Status st = platform::checkDataDirOnStart(config::BaseDir()); !st) return st.error();
      auto cfg = config::Load();
      if (!cfg) return cfg;
      if (Status st = platform::checkDataDirInUse(config::BaseDir()); !st) return st.error();
      return cfg;
    };
    hooks.run = [](const config::Config& cfg, Context ctx) -> Status {
      auto lock = lockDataDir();
      if (!lock) return lock.error();
      agent::RunOptions options;
      options.retryStart = true;  // at boot the network or a file system may come later
      options.fsSnapshot = true;  // locked files read from a snapshot, where restic can
      options.excludeCloudFiles = true;
      options.version = kVersion;
      options.lockProblem = lock->problem;
      return agent::Run(std::make_shared<const config::Config>(cfg), Timing{}, ctx, options);
    };
    return service::RunService(hooks);
  }
  return runInConsole();
}

}  // namespace ivra::cli
