// The agent runtime: the one Agent of the process, its schedule loop, backup jobs and the
// command loop that carries out the write-server's commands.
#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/command_queue.h"
#include "agent/hooks.h"
#include "agent/ledger.h"
#include "agent/params.h"
#include "agent/status_record.h"
#include "api/client.h"
#include "config/config.h"
#include "platform/power.h"
#include "restic/runner.h"
#include "util/backoff.h"
#include "util/context.h"
#include "util/json.h"
#include "util/result.h"
#include "util/ticker.h"
#include "util/timing.h"
#include "util/wakeups.h"

namespace ivra::agent {

struct RunOptions {
  // Whether a start-up failure that can pass (no usable restic yet: the download needs a network
  // that is not up, or the configured restic lies on a file system not mounted yet) is tried
  // again, each try logged, after Timing::startRetryFirst doubling up to startRetryMax, until it
  // works or `stop` ends. The service sets it; a console run gets the first failure back. A
  // client that cannot be built (the enrollment's certificate, key or address are unusable) is
  // never tried again: only an administrator can mend it.
  bool retryStart = false;
  // Finds or fetches restic; restic::Ensure when empty. Tests put a failing one here.
  std::function<Result<std::string>(const Context&, const std::string& configured)> findRestic;
  // Whether backups and estimates read a file system snapshot where the restic in use can make
  // one (restic::probeFsSnapshot, once at the start; the outcome is logged). The service sets it:
  // the snapshot needs the administrator rights it runs with.
  bool fsSnapshot = false;
  // Whether backups leave out online-only cloud files where the platform has them and the
  // restic in use can (restic::probeExcludeCloudFiles, once at the start). The service sets it.
  bool excludeCloudFiles = false;
  // The agent's version, as the status record and the metrics show it.
  std::string version;
  // Why the run lock could not be taken, when the agent runs without it: told in the log and as
  // a problem in the status record.
  std::string lockProblem;
  // The machine's facts and requests; platform::thisMachine() when empty.
  std::shared_ptr<platform::Machine> machine;
};

// Who asked for a backup job: the schedule loop (scheduled and continuous kinds) or the
// write-server's run-now command, whose jobs the status record keeps apart.
enum class JobOrigin { kSchedule, kCommand };

// Builds the client, opens agent.log, locates restic and runs the schedule loop beside the
// command loop on the calling thread. Returns a start-up failure, or success once `stop` ends;
// a job running then is stopped (restic interrupted, then killed after its grace) and still
// reports its end.
Status Run(std::shared_ptr<const config::Config> cfg, const Timing& timing = Timing{},
           const Context& stop = Context::background(), const RunOptions& options = {});

// The context a report that must not be lost is sent with: `ctx` itself while it lives, and
// once a stop has ended it a fresh one of its own that lasts `grace`.
Context reportContext(const Context& ctx, std::chrono::milliseconds grace);

// After a failed request of a loop: a write-server that is away or busy moves the loop's next
// try out by its backoff (and the server's Retry-After); any other failure means the server
// answered, and the loop stays on its rhythm.
void paceAfterFailure(const Error& error, Backoff& backoff, Ticker& ticker, RandomSource& random);

struct Agent {
  Agent(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const api::Client> api,
        std::string resticBin, Timing timing);

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const api::Client> api;
  std::string resticBin;
  // Further options of every backup and estimate (--use-fs-snapshot once probed); set at start.
  std::vector<std::string> backupOptions;
  // The administrator's hooks around each backup: their time limit and where they are found.
  HookOptions hooks;
  // Further options of backups alone (--exclude-cloud-files once probed); set at start.
  std::vector<std::string> backupOnlyOptions;
  // Guards backupPaths and serialises repository work: at most one backup job, estimate or
  // restore runs at a time; the others wait for it. Never taken twice by one holder.
  std::mutex mu;
  // When the last continuous job of the schedule loop ended; empty until one succeeds. Touched
  // by the schedule task alone.
  std::optional<std::chrono::steady_clock::time_point> lastContinuous;
  std::vector<std::string> backupPaths;  // as the write-server sent them last; under mu
  // The run ledger of this process: read from ledger.json at the first schedule pass and from
  // then on the authority, so a ledger.json that cannot be written (a full disk, a folder gone)
  // never makes a kind run twice in a day. Every change is saved; a failed save is tried again
  // at each pass until it works. Touched by the schedule task alone.
  std::optional<Ledger> ledger;

  Timing timing;
  // Where the loops and jobs report what happens; Run puts one there that writes the status
  // record and the metrics and tells the log, the others only remember.
  std::shared_ptr<StatusRecorder> status = std::make_shared<StatusRecorder>();
  // Where each loop's rhythm sits within its period, drawn at random when the Agent is made, so
  // a fleet started at the same moment spreads its requests evenly over the period. The schedule
  // pass sits half a command poll off the poll's own rhythm, so an idle agent never has two
  // requests in flight and keeps a single connection.
  std::chrono::milliseconds commandPhase{0};
  std::chrono::milliseconds schedulePhase{0};
  // The wall clock the schedule is read from; replaceable so a pass can be pinned to a day.
  std::function<absl::Time()> now = [] { return absl::Now(); };
  // The power source, the link's cost and keep-awake requests. None (the loops' own tests): every
  // job runs as on mains power over an unmetered link, and nothing keeps the machine awake.
  std::shared_ptr<platform::Machine> machine;
  // A resume from sleep or a network change: the loops' waits end early, their backoffs start
  // over, and the next poll and pass come within Timing's wake windows.
  Wakeups wakeups;

  // Set at start when the machine cannot keep itself awake (said once then): no job asks.
  bool keepAwakeUnavailable = false;
  // Held by a job for its whole length (`what` names it for the machine's list of requests):
  // keeps the machine from sleeping on its own, when the policy asks for it and the machine can.
  platform::KeepAwake keepAwake(const std::string& what) const;
  // Wakes the loops at each resume and network change the machine tells of, until the watch is
  // destroyed (before the agent). Nothing without a machine.
  std::unique_ptr<platform::WakeWatch> watchMachine();
  // A loop's wait for its next tick; false once ctx ends. A wake-up on the way starts the
  // loop's backoff over and brings its next tick forward to a random moment within [lo, hi]
  // (never later than it was), so a fleet that wakes at nine does not arrive in one second.
  static bool waitForTick(const Context& ctx, Ticker& ticker, Wakeups::Waiter& waiter,
                          Backoff& backoff, RandomSource& random, std::chrono::milliseconds lo,
                          std::chrono::milliseconds hi);

  // Schedule loop.
  void scheduleLoop(const Context& ctx);
  // One pass; its result is the schedule fetch's, for the loop's backoff.
  Status scheduleOnce(const Context& ctx);
  void refreshPaths(const Context& ctx);
  std::vector<std::string> effectivePaths() const;  // with mu held
  // Writes the ledger when it holds changes ledger.json lacks; one log line when saving starts
  // to fail and one when it works again.
  void saveLedger();

  // One backup job from opening to its end report; takes mu itself.
  Status runBackup(const Context& ctx, const std::string& kind, const std::string& storageID,
                   JobOrigin origin = JobOrigin::kSchedule);
  void keepalive(const Context& jobCtx, const std::string& jobID,
                 const std::function<void()>& cancel);

  // Command loop and the commands; each command sends exactly one result report. The loop
  // answers listdir (and what it cannot carry out) itself and hands run-now, estimate and restore
  // to the command worker through `queue`; it returns once ctx has ended, the commands still
  // waiting are answered "agent stopping" and the worker's command has ended.
  void commandLoop(const Context& ctx);
  CommandQueue queue;
  void handleCommand(const Context& ctx, const std::string& id, const std::string& name,
                     const Params& params);
  void handleListDir(const Context& ctx, const std::string& id, const Params& params);
  void handleEstimate(const Context& ctx, const std::string& id, const Params& params);
  void handleRestore(const Context& ctx, const std::string& id, const Params& params);

 private:
  // A scheduled kind (or continuous mode) whose job failed waits before its next try, longer
  // after each failure; a success and the next day start it over. Touched by the schedule task
  // alone.
  struct KindRetry {
    Backoff backoff;
    std::chrono::steady_clock::time_point notBefore;
  };
  std::map<std::string, KindRetry> kindRetries_;
  std::string kindRetriesDay_;  // the day the retries were counted on
  bool kindMayRun(const std::string& kind) const;
  void noteKindOutcome(const std::string& kind, const Status& st,
                       std::chrono::steady_clock::time_point passStart);

  // The command worker: the queue's commands one after another, until ctx ends.
  void commandWorker(const Context& ctx);
  // What handleCommand does once the command is recorded as handled.
  void runCommand(const Context& ctx, const std::string& id, const std::string& name,
                  const Params& params);
  // Whether a due scheduled kind may start now under the policy, on this machine's power source
  // and link; records and tells when a deferral begins and ends. Run-now, estimates and
  // restores never ask.
  bool startsNow(const std::string& kind);
  // A kind succeeded: any deferral of it is over and forgotten.
  void deferralDone(const std::string& kind);

  bool ledgerUnsaved_ = false;  // the ledger holds changes ledger.json lacks
  bool ledgerFailing_ = false;  // the last save failed and was logged

  // Gives a mounted storage back to the write-server when it goes out of scope: on every way out
  // of a command, after the command's report, and after a stop with a fresh endReportGrace.
  class StorageLease {
   public:
    StorageLease(const Agent& agent, const Context& ctx, std::string storageID);
    ~StorageLease();
    StorageLease(const StorageLease&) = delete;
    StorageLease& operator=(const StorageLease&) = delete;

   private:
    const api::Client& api_;
    const Context& ctx_;
    std::chrono::milliseconds grace_;
    std::string storageID_;
  };

  // restic is judged again before each run that starts it (`what`: "backup day", "estimate",
  // "restore"), since a folder on its way may have changed hands since start-up; a refusal is
  // logged and returned, and nothing is asked of the write-server for that run.
  Status checkRestic(const std::string& what) const;
  // What ends a backup before a job is opened (no paths, a refused restic), recorded as the
  // slot's last run.
  Status mayOpenJob(const std::string& slot, const std::string& kind,
                    const std::vector<std::string>& paths) const;

  // restic against the repository at repoPath below the write-server's base URL, authenticated
  // with this machine's certificate and the repository's password.
  restic::Runner runnerFor(const std::string& repoPath, const std::string& password) const;

  void reportDone(const Context& ctx, const std::string& id, const json::Sorted& result);
  void reportError(const Context& ctx, const std::string& id, const std::string& text);
};

}  // namespace ivra::agent
