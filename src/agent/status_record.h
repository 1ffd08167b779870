// What the running agent did, does and will do, told once: the loops and jobs report events to
// the one StatusRecorder, which keeps the status record (status.json in the data directory, read
// by `ivra-agent health`), writes the metrics file ivra-agent.prom beside it, writes the log
// lines that tell of the events, and hands the significant ones to the platform's event log.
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
#include <vector>

#include "api/records.h"
#include "config/config.h"
#include "restic/stats.h"
#include "util/json.h"
#include "util/result.h"

namespace ivra::agent {

// The record's slot of jobs started by the write-server's run-now command; the scheduled and
// continuous kinds have a slot each under their own name.
inline constexpr const char* kRunNowSlot = "run-now";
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

struct StatusRecord {
  std::int64_t pid = 0;
  std::optional<absl::Time> started, stopped, updated;
  std::string version, clientID, writeServer;
  std::optional<absl::Time> lastContact, lastContactFailure;
  std::string lastContactError;
  std::string refusal;  // what the write-server's refusal means, while it refuses this machine
  std::map<std::string, SlotRecord> slots;
  std::optional<RunningJob> current;
  std::optional<RunningCommand> currentCommand;
  bool scheduleKnown = false;            // a schedule reply has been read
  std::vector<std::string> enabled;      // the kinds the last schedule enables
  std::optional<absl::Time> nextDue;     // of a scheduled kind; none when nothing is enabled
  std::vector<std::string> backupPaths;  // as the write-server sent them last
  std::optional<absl::Time> certificateExpires, caExpires;
  std::map<std::string, CommandRecord> commands;  // the last of each command name

  // Whether the last contact with the write-server succeeded.
  bool reachable() const;
};

// The record as status.json holds it, and back. Decoding fails on text that is not a JSON object;
// members it does not know are ignored.
std::string encodeStatusRecord(const StatusRecord& r);
Result<StatusRecord> decodeStatusRecord(const std::string& text);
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
std::vector<std::string> findProblems(const StatusRecord& r, absl::Time now, bool running);

// "45s", "12m", "5h", "3d": how long ago or ahead, as a person reads it.
std::string ageText(absl::Duration d);

// status.json and ivra-agent.prom in a data directory.
std::string statusRecordPath(const std::string& dataDir);
std::string metricsPath(const std::string& dataDir);

struct RecorderOptions {
  // Where status.json and ivra-agent.prom are kept; empty: nowhere.
  std::string dataDir;
  // Whether events are told: log lines and the platform's event log. A recorder that neither
  // writes nor tells only remembers (the loops' own tests).
  bool tell = false;
  // An idle agent's record is rewritten at most this often; a change that matters is written
  // at once.
  std::chrono::milliseconds idleWrite{std::chrono::minutes(1)};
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
};

// Safe to call from every thread of the agent; each call is short (a file write at most).
class StatusRecorder {
 public:
  StatusRecorder() = default;  // remembers only
  explicit StatusRecorder(RecorderOptions options);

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
  void commandReceived(const std::string& id, const std::string& name, const json::Value& params);
  void commandDone(const std::string& id, const json::Value& result);
  void commandFailed(const std::string& id, const std::string& error);

  StatusRecord record() const;

 private:
  struct PendingCommand {
    std::string name;
    std::string detail;  // the target or path the outcome line names
  };

  absl::Time now() const { return options_.now(); }
  // Called with mu_ held.
  void persistLocked(bool changed);
  void checkCertificatesLocked(absl::Time now);
  void commandOutcomeLocked(const std::string& id, bool ok, const std::string& text);

  RecorderOptions options_;
  mutable std::mutex mu_;
  StatusRecord record_;
  config::Config cfg_;
  std::optional<absl::Time> lastWrite_, lastCertCheck_;
  bool writeFailing_ = false;
  bool inOutage_ = false;
  std::map<std::string, PendingCommand> pending_;
};

}  // namespace ivra::agent
