// The service functions on Linux: systemd runs the agent from a unit and asks it to stop with
// SIGTERM; the exit status is all systemd learns of how the service ended.
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "service/linux/systemd.h"
#include "service/service.h"

namespace ivra::service {
namespace {

// Why the handler returned exit code 1, kept for the error RunService returns. Written by the
// agent's thread, which may outlive RunService, so it is shared.
struct Outcome {
  std::mutex mu;
  std::optional<Error> loadError;
  std::optional<Status> runResult;
};

Error failure(Outcome& outcome, std::uint32_t exitCode) {
  std::lock_guard lock(outcome.mu);
  if (outcome.loadError) return Error::wrap("load configuration", *outcome.loadError);
  if (outcome.runResult) {
    if (!outcome.runResult->ok()) return Error::wrap("agent ended", outcome.runResult->error());
    return Error("agent ended");
  }
  return Error("service stopped with exit code " + std::to_string(exitCode));
}

}  // namespace

Status Install() {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  if (Status st = CheckServiceProgram(*exe); !st) return st;
  if (Status st = CheckServiceDataDir(config::BaseDir()); !st) return st;
  SystemdOptions options;
  // The service must find the data directory where the install command put it.
  if (std::string root = platform::getEnv("ProgramData"); !root.empty()) {
    if (root.front() != '/') {
      return Error("ProgramData must be an absolute path for the service: \"" + root + "\"");
    }
    options.environment.emplace_back("ProgramData", root);
  }
  return installUnit(*exe, options);
}

Status Uninstall() { return uninstallUnit(SystemdOptions{}); }

long RunningPid() { return runningPid(SystemdOptions{}); }
Result<bool> RestartIfRunning() { return restartUnitIfActive(SystemdOptions{}); }

bool IsService() { return isServiceMarker(platform::getEnv(kServiceEnvVar)); }

Status RunService(const Hooks& hooks) {
  auto outcome = std::make_shared<Outcome>();
  Handler h;
  h.load = [load = hooks.load ? hooks.load : LoadFunc(config::Load), outcome] {
    Result<config::Config> cfg = load();
    if (!cfg) {
      std::lock_guard lock(outcome->mu);
      outcome->loadError = cfg.error();
    }
    return cfg;
  };
  h.run = [run = hooks.run, outcome](const config::Config& cfg, Context ctx) {
    Status result = run ? run(cfg, std::move(ctx)) : Status(Error("no agent to run"));
    std::lock_guard lock(outcome->mu);
    outcome->runResult = result;
    return result;
  };

  RequestQueue requests;
  StatusQueue statuses;
  std::mutex lastMu;
  ServiceStatus last;

  // A stop request carries the status last reported, as the service manager's requests do.
  auto watch = platform::StopSignalWatch::start([&](int) {
    ServiceStatus current;
    {
      std::lock_guard lock(lastMu);
      current = last;
    }
    requests.push({kControlStop, 0, 0, current});
  });
  if (!watch) return Error::wrap("watch stop signals", watch.error());

  // Plays the part of the manager's status sink: remembers the last report and shows it.
  Context reporterStop = Context::background();
  std::thread reporter([&, stop = reporterStop] {
    while (std::optional<ServiceStatus> s = statuses.pop(stop)) {
      {
        std::lock_guard lock(lastMu);
        last = *s;
      }
      if (hooks.onStatus) hooks.onStatus(*s);
    }
  });

  ExecuteResult result = serve(h, {}, requests, statuses);
  watch.value().reset();
  reporterStop.cancel();  // it drains what is queued before it ends
  reporter.join();

  if (result.ExitCode == 0) return OkStatus();
  return failure(*outcome, result.ExitCode);
}

}  // namespace ivra::service
