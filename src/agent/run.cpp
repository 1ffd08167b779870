#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "platform/defaults.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/self.h"
#include "restic/fs_snapshot.h"
#include "restic/provision.h"
#include "util/log.h"

namespace ivra::agent {
namespace {

// "10s", "2m30s", "250ms": the wait before the next try, as a log line shows it.
std::string describeWait(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  auto s = duration_cast<seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  return s % 60 == 0 ? fmt::format("{}m", s / 60) : fmt::format("{}m{}s", s / 60, s % 60);
}

// restic as the options find it: once, or under the service until it is found or `stop` ends.
Result<std::string> findResticFor(const config::Config& cfg, const Timing& timing,
                                  const Context& stop, const RunOptions& options,
                                  StatusRecorder& status) {
  auto find = [&]() -> Result<std::string> {
    if (options.findRestic) return options.findRestic(stop, cfg.ResticPath);
    return restic::Ensure(stop, cfg.ResticPath);
  };
  Result<std::string> bin = find();
  std::chrono::milliseconds wait = timing.startRetryFirst;
  for (int attempt = 1; !bin && options.retryStart && !stop.done(); ++attempt) {
    status.startFailed(bin.error());
    log::warnf("start-up failed (try {}), trying again in {}: {}", attempt, describeWait(wait),
               bin.error().message());
    if (!stop.sleepFor(wait)) break;
    wait = std::min(wait * 2, std::max(timing.startRetryMax, timing.startRetryFirst));
    bin = find();
  }
  return bin;
}

}  // namespace

Status Run(std::shared_ptr<const config::Config> cfg, const Timing& timing, const Context& stop,
           const RunOptions& options) {
  auto client = api::Client::New(*cfg, timing);
  if (!client) return client.error();

  // Under systemd the journal reads each standard error line's priority from its prefix.
  log::setPriorityPrefixes(platform::stderrIsJournal());
  // Without a writable agent.log the agent still runs and logs to standard error alone.
  (void)platform::attachLogFile(platform::joinPath({config::BaseDir(), "agent.log"}));

  // The record tells of the start before restic is looked for: a search that hangs (a mount
  // that does not answer) or keeps failing is seen in `health` and the metrics.
  RecorderOptions recording;
  recording.dataDir = config::BaseDir();
  recording.tell = true;
  recording.progressWrite = timing.progressWrite;
  auto status = std::make_shared<StatusRecorder>(std::move(recording));
  status->starting(*cfg, options.version);
  if (!options.lockProblem.empty()) status->lockNotTaken(Error(options.lockProblem));

  auto bin = findResticFor(*cfg, timing, stop, options, *status);
  if (!bin) {
    status->startFailed(bin.error());
    status->stopped();
    return bin.error();
  }

  Agent agent(cfg, std::move(*client), *bin, timing);
  if (options.fsSnapshot) {
    auto probe = restic::probeFsSnapshot(
        stop, *bin, platform::joinPath({config::StateDir(), "fs-snapshot-probe"}));
    if (probe.usable) {
      agent.backupOptions = {std::string(restic::kFsSnapshotOption)};
      log::printf("backups and estimates read file system snapshots ({})",
                  restic::kFsSnapshotOption);
    } else if (probe.offered) {
      log::printf(
          "restic cannot make file system snapshots ({}): backups and estimates read the "
          "live files, and skip those that are locked",
          probe.why);
    }
  }
  if (options.excludeCloudFiles && platform::cloudPlaceholders()) {
    if (restic::probeExcludeCloudFiles(stop, *bin)) {
      agent.backupOnlyOptions = {std::string(restic::kExcludeCloudFilesOption)};
      log::printf("backups leave out online-only cloud files ({})",
                  restic::kExcludeCloudFilesOption);
    } else {
      log::printf(
          "this restic cannot leave out online-only cloud files: each one a backup meets is "
          "reported as unread (restic 0.18 and later can)");
    }
  }
  log::printf("ivra-agent started (client {}, write-server {}, restic {})", cfg->ClientID,
              cfg->WriteBaseURL, *bin);
  agent.status = status;
  agent.hooks.timeout = std::chrono::minutes(cfg->policy.HookTimeoutMinutes);
  agent.machine = options.machine ? options.machine : platform::thisMachine();
  if (cfg->policy.PreventSleep) {
    if (Status st = agent.machine->keepAwakeAvailable(); !st) {
      agent.keepAwakeUnavailable = true;
      log::printf("jobs cannot keep this machine awake, and run as before: {}",
                  st.error().message());
    }
  }
  // Ends before the agent does: declared after it.
  const auto wakeWatch = agent.watchMachine();
  agent.status->started(*cfg, options.version);

  // The parent of every job context: ending it stops the schedule loop, every keepalive and
  // every restic child, on whatever way Run is left.
  Context runCtx = stop.child();
  std::jthread scheduler([&agent, runCtx] { agent.scheduleLoop(runCtx); });
  agent.commandLoop(runCtx);
  runCtx.cancel();
  scheduler.join();
  agent.status->stopped();
  return OkStatus();
}

}  // namespace ivra::agent
