#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <tuple>

#include "agent/agent.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {
namespace {

// restic removes its own lock when it is interrupted, unless the interrupt lands between the
// writing of the lock and the arming of its clean-up (older releases). The lock of a restic that
// has ended is stale, and `restic unlock` removes stale locks only, leaving those of live
// processes alone; after a stop it makes sure the repository is left unlocked.
void unlockAfterStop(const restic::Runner& runner, std::chrono::milliseconds limit) {
  restic::Command c = runner.cmd(Context::background().withTimeout(limit), {"unlock"});
  c.procSpec.interruptGrace = {};  // nothing of its own to clean up
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kDiscard;
  (void)platform::runProcess(c.ctx, c.procSpec, io);
}

// What restic skipped: files it could not read (the job still ends "ok", as restic made the
// snapshot) and backup paths that do not exist on this machine.
void logFindings(const std::string& kind, const std::string& jobID,
                 const restic::BackupResult& res) {
  for (const auto& path : res.missingPaths) {
    log::warnf("backup path {} does not exist on this machine, skipped in job {} ({})", path, kind,
               jobID);
  }
  if (res.unreadableFiles == 0) return;
  std::string named;
  for (const auto& f : res.unreadable) {
    if (!named.empty()) named += ", ";
    named += f.path + " (" + f.reason + ")";
  }
  if (res.unreadableFiles > static_cast<std::int64_t>(res.unreadable.size())) named += ", …";
  log::warnf("{} {} could not be read in job {} ({}): {}", res.unreadableFiles,
             res.unreadableFiles == 1 ? "file" : "files", kind, jobID, named);
}

// restic between the administrator's hooks, inside the job: the keepalives go on while a long
// dump runs, and an abort stops a hook as it stops restic. restic runs only when every
// before-backup hook succeeded (`resticRan`); the after-backup hooks run in any case, and once
// the agent is stopping within a share of the stop's time.
restic::BackupResult backupBetweenHooks(const Context& ctx, const Context& jobCtx, HookJob job,
                                        const restic::Runner& runner, StatusRecorder& status,
                                        const HookOptions& hooks, const std::string& slot,
                                        bool& resticRan) {
  auto why = [&ctx] {
    return std::string(ctx.done() ? "the agent is stopping" : "the job was aborted");
  };
  auto tell = [&status, &slot](std::string_view phase) {
    return [&status, &slot, phase](const HookOutcome& o) {
      status.hookRan(slot, phase, o.name, o.error);
      if (phase == kAfterBackup && !o.error.empty()) log::warnf("{}", o.error);
    };
  };
  status.hookPhaseStarted(slot, kBeforeBackup);
  const auto before = runHooks(
      kBeforeBackup, job, hooks,
      [&] {
        return HookBudget{jobCtx, hooks.timeout, why};
      },
      tell(kBeforeBackup));
  restic::BackupResult res;
  if (std::optional<Error> failed = phaseError(before)) {
    res.status = std::move(*failed);
  } else {
    res = runner.Backup(jobCtx, job.paths);
    resticRan = true;
  }
  job.result = res.status ? "ok" : "error";
  job.snapshotID = res.stats.SnapshotID;
  std::optional<std::chrono::steady_clock::time_point> stoppingEnd;
  status.hookPhaseStarted(slot, kAfterBackup);
  (void)runHooks(
      kAfterBackup, job, hooks,
      [&] {
        if (ctx.done()) {
          const auto now = std::chrono::steady_clock::now();
          if (!stoppingEnd) stoppingEnd = now + hooks.stoppingTotal;
          // A hook past its limit still has its grace before it is killed: the grace comes out
          // of what is left, so the phase ends within stoppingTotal.
          const auto left =
              std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*stoppingEnd - now) -
                           hooks.stoppingGrace,
                       std::chrono::milliseconds::zero());
          return HookBudget{Context::background(), std::min(hooks.stoppingLimit, left), why,
                            hooks.stoppingGrace};
        }
        // After an abort they run outside the aborted job.
        return HookBudget{jobCtx.done() ? ctx : jobCtx, hooks.timeout, why};
      },
      tell(kAfterBackup));
  return res;
}

// How the job ended, with what restic skipped.
JobEnd endOf(const char* result, const restic::BackupResult& res, std::string error) {
  JobEnd end{result, res.stats, std::move(error), res.unreadableFiles};
  for (const auto& f : res.unreadable) end.unreadable.push_back(f.path + " (" + f.reason + ")");
  end.missingPaths = res.missingPaths;
  return end;
}

}  // namespace

Status Agent::mayOpenJob(const std::string& slot, const std::string& kind,
                         const std::vector<std::string>& paths) const {
  if (paths.empty()) {
    log::warnf("job {}: skipped — no source paths configured", kind);
    status->jobEnded(slot, kind, "", {"error", {}, "no source paths configured"});
    return Error("no source paths configured", ErrorKind::kNotReady);
  }
  if (Status st = checkRestic("backup " + kind); !st) {
    // An attempt that never started is the kind's last run all the same.
    status->jobEnded(slot, kind, "", {"error", {}, "not started: " + st.error().message()});
    return st;
  }
  return OkStatus();
}

Status Agent::runBackup(const Context& ctx, const std::string& kind, const std::string& storageID,
                        JobOrigin origin) {
  std::lock_guard lock(mu);  // released last, on every way out
  const std::string slot = origin == JobOrigin::kCommand ? kRunNowSlot : kind;
  const std::vector<std::string> paths = effectivePaths();
  if (Status st = mayOpenJob(slot, kind, paths); !st) return st;

  auto start = api->StartJob(ctx, kind, storageID);
  if (!start) {
    log::errorf("job {}: start failed: {}", kind, start.error().message());
    status->jobEnded(slot, kind, "", {"error", {}, start.error().message()});
    return start.error();
  }
  if (start->Waiting) {
    log::warnf("job {}: waiting for storage ({})", kind, start->Reason);
    status->jobEnded(slot, kind, "",
                     {"waiting", {}, "waiting for storage (" + start->Reason + ")"});
    return Error("waiting for storage", ErrorKind::kNotReady);
  }
  const std::string jobID = start->JobID;
  status->jobStarted(slot, kind, jobID, paths.size());
  // Released on every way out, after restic has ended and the end has been reported.
  const platform::KeepAwake awake = keepAwake(fmt::format("backup {} ({})", kind, jobID));
  if (origin == JobOrigin::kCommand && machine && machine->onBattery().value_or(false)) {
    log::printf("run-now job {} ({}) runs on battery: the policy defers scheduled jobs only", kind,
                jobID);
  }

  auto password = api->Password(ctx);
  if (!password) {
    status->jobEnded(slot, kind, jobID, {"error", {}, password.error().message()});
    // The write-server gets a fixed text; the cause stays with the caller.
    (void)api->EndJob(reportContext(ctx, timing.endReportGrace), jobID, "error", restic::Stats{},
                      "password fetch failed");
    return password.error();
  }

  restic::Runner runner = runnerFor(start->RepoPath, *password);
  // restic's status lines go to the status record alone, which writes them out now and then.
  runner.onProgress = [this](const restic::Progress& p) { status->jobProgress(p); };

  // Restic and the keepalives live in the job context; ending it (at the job's end, or on an
  // abort from the write-server) kills restic and stops the keepalives. Every way out from here
  // ends it and waits for the keepalive task before the lock is released.
  Context jobCtx = ctx.child();
  std::jthread keeper(
      [this, jobCtx, jobID] { keepalive(jobCtx, jobID, [jobCtx] { jobCtx.cancel(); }); });
  struct StopJob {
    Context jobCtx;
    std::jthread& keeper;
    ~StopJob() {
      jobCtx.cancel();
      keeper.join();
    }
  } stopJob{jobCtx, keeper};

  bool resticRan = false;
  const restic::BackupResult res = backupBetweenHooks(ctx, jobCtx, {kind, jobID, paths}, runner,
                                                      *status, hooks, slot, resticRan);
  const auto& [stats, ran] = std::tie(res.stats, res.status);
  if (!ran) {
    log::errorf("job {} ({}): {}", kind, jobID, ran.error().message());
    logFindings(kind, jobID, res);
    status->jobEnded(slot, kind, jobID, endOf("error", res, ran.error().message()));
    if (ctx.done() && resticRan) unlockAfterStop(runner, timing.endReportGrace);
    // Reported with the caller's context, so an aborted job still gets its end, and a job cut
    // short by a stop with a fresh one.
    (void)api->EndJob(reportContext(ctx, timing.endReportGrace), jobID, "error", stats,
                      ran.error().message());
    return ran;
  }
  (void)api->EndJob(reportContext(ctx, timing.endReportGrace), jobID, "ok", stats, "");
  log::printf("job {} ({}): ok, snapshot {}", kind, jobID, stats.SnapshotID);
  status->jobEnded(slot, kind, jobID, endOf("ok", res, ""));
  logFindings(kind, jobID, res);
  return OkStatus();
}

void Agent::keepalive(const Context& jobCtx, const std::string& jobID,
                      const std::function<void()>& cancel) {
  // The rhythm stays fixed whatever happens: a job whose keepalives stop is declared dead by the
  // write-server.
  Ticker ticker(timing.keepalive);
  bool failing = false;  // logged once per outage
  while (ticker.wait(jobCtx)) {
    auto abort = api->Keepalive(jobCtx, jobID);
    if (!abort) {
      if (jobCtx.done()) return;  // the job ended while the request was in flight
      if (!failing) {
        log::warnf("keepalive of job {} failed (cannot reach write-server {}): {}", jobID,
                   cfg->WriteBaseURL, abort.error().message());
      }
      failing = true;
      continue;  // a failed keepalive is no reason to stop the backup
    }
    failing = false;
    // A contact like any other: it keeps the record and the metrics fresh through a long job
    // that holds both loops up.
    status->contactOk();
    if (!*abort) continue;
    log::warnf("job {}: abort requested", jobID);
    cancel();
    return;
  }
}

}  // namespace ivra::agent
