// What the running agent did, does and will do, told once: the loops and jobs report events to
// the one StatusRecorder, which keeps the status record (status.json in the data directory, read
// by `ivra-agent health`), writes the metrics file ivra-agent.prom beside it, writes the log
// lines that tell of the events, and hands the significant ones to the platform's event log.
//
// The record is kept in two files. status.json and the metrics are read by every local user (a
// monitor, node_exporter), so they hold facts only: times, results, counts, ids and the agent's
// own fixed phrases (about its own folders at most). The texts that come from restic or from the
// write-server, and errors that may name files elsewhere, can name other users' files or carry
// what a server chose to say; they go to state/status-detail.json, which only administrators can
// read, and `health` run by one shows both. The texts are, and every field added later that holds
// such a text must join them:
//   JobRecord::error, JobRecord::unreadable, StatusRecord::lastContactError,
//   StatusRecord::startError, CommandRecord::outcome of a failed command, and
//   RunningCommand::name of a command the agent does not know.
// publicRecord() is what the world-readable files are written from; add a field's fixed
// stand-in there and its text to the detail's encoding and merge.
#pragma once

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "config/config.h"
#include "restic/progress.h"
#include "restic/stats.h"
#include "util/json.h"
#include "util/result.h"

namespace ivra::agent {

// The record's slot of jobs started by the write-server's run-now command; the scheduled and
// continuous kinds have a slot each under their own name.
inline constexpr const char* kRunNowSlot = "run-now";
// The running job's slot while a restore runs (it has no slot of past runs).
inline constexpr const char* kRestoreSlot = "restore";
// The slots in the order a person reads them.
inline constexpr const char* kSlots[] = {"month", "week", "day", "continuous", kRunNowSlot};

struct JobRecord {
  std::string kind;   // the backup kind sent to the write-server (for run-now, its cycle)
  std::string jobID;  // empty when no job was opened
  std::optional<absl::Time> start, end;
  std::string result;  // "ok", "error" or "waiting"
  restic::Stats stats;
  std::string error;
  std::int64_t unreadableFiles = 0;
  // The first of the unread files with restic's reason ("path (reason)"), and the backup paths
  // that do not exist on this machine.
  std::vector<std::string> unreadable;
  std::vector<std::string> missingPaths;
};

// A scheduled kind held back by the local policy.
struct Deferral {
  std::string reason;  // "battery" or "metered"
  absl::Time since;    // when the kind first fell due without running
  absl::Time until;    // after this it runs whatever the power source or link
};

struct SlotRecord {
  std::optional<JobRecord> last;
  std::optional<absl::Time> lastSuccess;
  std::optional<Deferral> deferred;
};

struct RunningJob {
  std::string slot, kind, jobID;
  absl::Time start;
  // The write-server's command that ordered the job ("run-now"); empty for the schedule's.
  std::string command = {};
  // What restic said last of how far it has come; nothing until its first status line.
  std::optional<restic::Progress> progress = {};
};

// A job command of the write-server waiting for the one running before it.
struct WaitingCommand {
  std::string id, name;
  bool operator==(const WaitingCommand&) const = default;
};

// A command of the write-server being handled now.
struct RunningCommand {
  std::string name, id;
  absl::Time since;
};

struct CommandRecord {
  std::string id;
  std::optional<absl::Time> at;
  std::string outcome;  // "done: …" or "error: …"
};

// The last run of one hook for one slot.
struct HookRecord {
  std::optional<absl::Time> at;
  // Empty after a success. A text from outside: it names the administrator's hook and may carry
  // the system's words for a start that failed.
  std::string error;
};

struct StatusRecord {
  std::int64_t pid = 0;
  // The process is still getting ready (finding or fetching restic); the loops have not begun.
  bool starting = false;
  std::string startError;  // why the last try to get ready failed
  // Why the run lock on the data directory could not be taken, when it could not for another
  // reason than another agent holding it: the agent runs without it.
  std::string lockProblem;
  std::optional<absl::Time> started, stopped, updated;
  std::string version, clientID, writeServer;
  std::optional<absl::Time> lastContact, lastContactFailure;
  std::string lastContactError;
  std::string refusal;  // what the write-server's refusal means, while it refuses this machine
  std::map<std::string, SlotRecord> slots;
  std::optional<RunningJob> current;
  std::optional<RunningCommand> currentCommand;
  std::vector<WaitingCommand> waiting;   // in the order they run
  bool scheduleKnown = false;            // a schedule reply has been read
  std::vector<std::string> enabled;      // the kinds the last schedule enables
  std::optional<absl::Time> nextDue;     // of a scheduled kind; none when nothing is enabled
  std::vector<std::string> backupPaths;  // as the write-server sent them last
  std::optional<absl::Time> certificateExpires, caExpires;
  std::map<std::string, CommandRecord> commands;  // the last of each command name
  // By slot, then by hook as "<phase>/<name>" ("after-backup/20-clean").
  std::map<std::string, std::map<std::string, HookRecord>> hooks;

  // Whether the last contact with the write-server succeeded.
  bool reachable() const;
};

// The record as status.json holds it, and back. Decoding fails on text that is not a JSON object;
// members it does not know are ignored.
// encodeStatusRecord writes the record's public part (see publicRecord).
std::string encodeStatusRecord(const StatusRecord& r);
Result<StatusRecord> decodeStatusRecord(const std::string& text);
// The record with every text replaced by a fixed phrase (or left empty): what every local user
// may read.
StatusRecord publicRecord(const StatusRecord& r);
// The texts publicRecord leaves out, as status-detail.json holds them, and their return into a
// record read from status.json. A text goes back only where the public record still tells of
// the same event (the same end, failure or command id), so two files written moments apart never
// pair one job's facts with another's error.
std::string encodeStatusDetail(const StatusRecord& r);
Status mergeStatusDetail(StatusRecord& r, const std::string& text);
// The same object as a JSON value, the form `health --json` builds on.
json::Value statusJSON(const StatusRecord& r);

// The record in the Prometheus text format (see metrics.cpp for the names).
std::string metricsText(const StatusRecord& r);

// Beyond these a health check calls the situation a problem.
inline constexpr absl::Duration kContactProblemAfter = absl::Minutes(10);
inline constexpr absl::Duration kCertificateWarning = absl::Hours(24 * 30);

// What needs an administrator, as texts: the agent not running, no contact for more than ten
// minutes (counted from the start of the work in progress, during which the loops wait), a refusal
// by the write-server, an enabled kind whose last run failed, a certificate that expires within
// thirty days or has expired.
// Beyond their next due time by more than this, with no job running, the scheduled kinds are
// overdue: one schedule pass and the spread of its phase.
inline constexpr absl::Duration kOverdueAfter = absl::Minutes(2);
std::vector<std::string> findProblems(const StatusRecord& r, absl::Time now, bool running);

// What needs a look but is no failure: each kind's last job skipped files restic could not read
// or backup paths that do not exist on this machine.
std::vector<std::string> findWarnings(const StatusRecord& r);

// "45s", "12m", "5h", "3d": how long ago or ahead, as a person reads it.
std::string ageText(absl::Duration d);

// status.json and ivra-agent.prom in a data directory.
std::string statusRecordPath(const std::string& dataDir);
std::string metricsPath(const std::string& dataDir);
// status-detail.json in a data directory's state folder.
std::string statusDetailPath(const std::string& dataDir);

struct RecorderOptions {
  // Where status.json and ivra-agent.prom are kept; empty: nowhere.
  std::string dataDir;
  // Whether events are told: log lines and the platform's event log. A recorder that neither
  // writes nor tells only remembers (the loops' own tests).
  bool tell = false;
  // An idle agent's record is rewritten at most this often; a change that matters is written
  // at once.
  std::chrono::milliseconds idleWrite{std::chrono::minutes(1)};
  // While a job runs its progress rewrites the record at most this often.
  std::chrono::milliseconds progressWrite{std::chrono::seconds(10)};
  // How often the certificates' expiry is looked at again while the agent runs.
  std::chrono::milliseconds certificateCheck{std::chrono::hours(24)};
  std::function<absl::Time()> now = [] { return absl::Now(); };
};

// How a job ended, as runBackup reports it.
struct JobEnd {
  std::string result;  // "ok", "error" or "waiting"
  restic::Stats stats;
  std::string error;
  std::int64_t unreadableFiles = 0;
  std::vector<std::string> unreadable = {};  // "path (reason)", the first restic reported
  std::vector<std::string> missingPaths = {};
};

// Safe to call from every thread of the agent; each call is short (a file write at most).
class StatusRecorder {
 public:
  StatusRecorder() = default;  // remembers only
  explicit StatusRecorder(RecorderOptions options);

  // The process is getting ready: written before restic is looked for, so a start that hangs or
  // fails there is seen. Each failed try, and why.
  void starting(const config::Config& cfg, const std::string& version);
  void startFailed(const Error& error);
  // The run lock could not be taken for another reason than another holder (a read-only state
  // folder, a file system without locks): the agent runs without it. Said once, in the log and
  // as a problem in the record.
  void lockNotTaken(const Error& error);
  // The agent has started: the process, the enrollment and the certificates' expiry (each
  // within thirty days warned of).
  void started(const config::Config& cfg, const std::string& version);
  // The run has ended.
  void stopped();

  // A write-server call that reads the agent's work (commands, schedule) succeeded or failed.
  // The first failure of an outage that is a refusal is explained in a line of its own.
  void contactOk();
  void contactFailed(const Error& error);

  // A schedule reply was read; `done` is the run ledger after the pass.
  void scheduleSeen(const api::ScheduleReply& reply,
                    const std::map<std::string, std::string>& done);

  // The backup paths were replaced outside a schedule pass (before a run-now or an estimate).
  void pathsSeen(const std::vector<std::string>& paths);

  // A job was opened on the write-server and restic starts.
  void jobStarted(const std::string& slot, const std::string& kind, const std::string& jobID,
                  std::size_t paths);
  // The job is over, or never opened (jobID empty): skipped, refused or waiting.
  void jobEnded(const std::string& slot, const std::string& kind, const std::string& jobID,
                const JobEnd& end);

  // A due scheduled kind is held back (`reason` "battery" or "metered"), and is no longer: the
  // power source or link changed (`overdue` false), or its time is up and it runs anyway. Each
  // tells once, when the state changes.
  void deferralBegan(const std::string& kind, const std::string& reason, absl::Time since,
                     absl::Time until);
  void deferralEnded(const std::string& kind, bool overdue);

  // A command of the write-server is about to be handled, and its result as reported.
  // A hook of a job in `slot` has ended (or was refused); `error` empty on success. An
  // after-backup hook's failure is told as an event.
  void hookRan(const std::string& slot, std::string_view phase, const std::string& name,
               const std::string& error);
  // A job in `slot` starts its hooks of `phase`: what that phase's hooks did before is
  // forgotten, so a hook the administrator has removed since leaves no standing failure.
  void hookPhaseStarted(const std::string& slot, std::string_view phase);

  void commandReceived(const std::string& id, const std::string& name, const json::Value& params);
  // The same for a job command that waits its turn, and the moment its handling starts.
  void commandQueued(const std::string& id, const std::string& name, const json::Value& params);
  void commandStarted(const std::string& id);
  void commandDone(const std::string& id, const json::Value& result);
  void commandFailed(const std::string& id, const std::string& error);

  // A restore runs, and has ended: it opens no job on the write-server, and is the running job
  // of kind "restore" meanwhile. Neither is told: the command's own lines tell of it.
  void restoreStarted();
  void restoreEnded();
  // How far the running job has come; never told, and written at most every progressWrite.
  void jobProgress(const restic::Progress& progress);

  StatusRecord record() const;

 private:
  struct PendingCommand {
    std::string name;
    std::string detail;  // the target or path the outcome line names
  };

  absl::Time now() const { return options_.now(); }
  // Called with mu_ held.
  void persistLocked(bool changed);
  bool writeDue(absl::Time t, std::chrono::milliseconds interval) const;
  void checkCertificatesLocked(absl::Time now);
  void commandOutcomeLocked(const std::string& id, bool ok, const std::string& text);
  void queueCommandLocked(const std::string& id, const std::string& name,
                          const json::Value& params);
  void startCommandLocked(const std::string& id);

  RecorderOptions options_;
  mutable std::mutex mu_;
  StatusRecord record_;
  config::Config cfg_;
  std::optional<absl::Time> lastWrite_, lastCertCheck_;
  bool writeFailing_ = false;
  bool detailFailing_ = false;
  bool inOutage_ = false;
  std::map<std::string, PendingCommand> pending_;
  // The commands being handled, oldest first: a listdir answered while a run-now runs leaves
  // the run-now the current command.
  std::vector<RunningCommand> handling_;
};

}  // namespace ivra::agent
