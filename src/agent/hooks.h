// An administrator's own programs run before and after each backup (a database dump, a freeze),
// found in hooks/before-backup.d and hooks/after-backup.d of the data directory and run one after
// another in byte order of their names.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::agent {

inline constexpr std::string_view kBeforeBackup = "before-backup";
inline constexpr std::string_view kAfterBackup = "after-backup";

// What of a hook's output (standard output and error together) reaches agent.log per run; the
// rest is counted in one line.
inline constexpr std::size_t kHookLogLines = 100;
inline constexpr std::size_t kHookLogBytes = std::size_t{16} << 10;

struct HookOptions {
  // Each hook's time limit; past it the hook and everything it started is stopped.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  // A hook that is stopped is interrupted first (its whole process group, or its job object) and
  // killed with everything it started when it still runs this long after.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  // Once the agent is stopping: each after-backup hook's limit, all of them together at most
  // stoppingTotal, and a stopping hook's grace between interrupt and kill. Together with restic's
  // interrupt, its unlock and the job's end report they stay within the service's stop wait.
  std::chrono::milliseconds stoppingLimit = std::chrono::seconds(10);
  std::chrono::milliseconds stoppingTotal = std::chrono::seconds(12);
  std::chrono::milliseconds stoppingGrace = std::chrono::seconds(2);
  // The folder holding hooks/; empty: the data directory.
  std::string dataDir = {};
};

// How a hook is started on the platform at hand (or on Windows, when `windows`).
enum class HookHost { kDirect, kCmd, kPowerShell };

// One hook of a folder.
struct Hook {
  std::string name;  // the file's name
  std::string path;
  HookHost host = HookHost::kDirect;
};

// What one folder holds: its hooks in byte order of their names, and, for each entry that is
// not one, its name and why ("not a regular file", "no execute permission", …).
struct HookFolder {
  std::vector<Hook> hooks;
  std::vector<std::pair<std::string, std::string>> ignored;
};

// hooks/<phase>.d in dataDir.
std::string hookFolder(const std::string& dataDir, std::string_view phase);

// The entries of `dir` sorted into hooks and ignored names; a folder that does not exist holds no
// hook. A hook's name is made of letters, digits, '_', '-' and '.'; on Windows it ends in .exe,
// .cmd, .bat or .ps1 (any letter case), elsewhere the file has an execute bit. Links count as
// what they lead to; whether they may be run is the trust check's to say.
Result<HookFolder> findHooks(const std::string& dir, bool windows);

// The child of one hook: .exe and POSIX files directly, .cmd and .bat through
// <systemRoot>\System32\cmd.exe /d /c, .ps1 through Windows PowerShell without profile or
// prompts.
platform::ProcessSpec hookProcess(const Hook& hook, const std::string& systemRoot);

// Whether a hook may run with the agent's rights: the same rule as for restic, on the file, its
// folder, every folder above and every link on the way. Every hook goes through here.
Status checkHookTrusted(const std::string& path);

// The job a phase runs for, as the hooks' IVRA_ variables tell it.
struct HookJob {
  std::string kind;  // the backup kind sent to the write-server
  std::string jobID;
  std::vector<std::string> paths;
  // After-backup hooks only: "ok" or "error", and the snapshot made (empty when none).
  std::string result = {};
  std::string snapshotID = {};
};

// The environment a hook gets beside the agent's own: IVRA_HOOK, IVRA_JOB_KIND, IVRA_JOB_ID,
// IVRA_DATA_DIR, IVRA_BACKUP_PATHS (one per line) and, after a backup, IVRA_JOB_RESULT and
// IVRA_SNAPSHOT_ID. The repository's secrets are taken out (restic's password variables).
void setHookEnvironment(platform::ProcessSpec& child, std::string_view phase, const HookJob& job,
                        const std::string& dataDir);

// How one hook went. `error` is empty on success, else the full text: "before-backup hook NAME
// failed: exit status N", "… timed out after 30 min", "… stopped (…)" or "… refused: <why>".
struct HookOutcome {
  std::string name;
  std::string error;
  ErrorKind errorKind = ErrorKind::kOther;  // kCanceled when a stop or an abort ended it
};

// Where each hook of a phase runs: the parent context of the next hook and its limit.
struct HookBudget {
  Context parent;
  std::chrono::milliseconds limit;
  // Why the parent ended, asked once it has: "the job was aborted".
  std::function<std::string()> stoppedWhy;
  // Between the hook's interrupt and its kill; HookOptions::stopGrace when unset.
  std::optional<std::chrono::milliseconds> grace = {};
};

// Runs the phase's hooks one after another. Every hook is checked first; before-backup stops at
// the first refusal or failure, after-backup runs each one it may. `budget` is asked before each
// hook (so a stop on the way gives the after-backup hooks their shorter limit; a limit of zero
// runs it no more: "… not run (why)"); `outcome` hears
// of each hook once it has ended (or been refused). Returns the outcomes in order.
std::vector<HookOutcome> runHooks(std::string_view phase, const HookJob& job,
                                  const HookOptions& options,
                                  const std::function<HookBudget()>& budget,
                                  const std::function<void(const HookOutcome&)>& outcome = {});

// The first failure of a before-backup phase as the job's error; none when every hook succeeded.
std::optional<Error> phaseError(const std::vector<HookOutcome>& outcomes);

// "30 min", "90 s", "1500 ms": a limit as a person reads it.
std::string limitText(std::chrono::milliseconds limit);

}  // namespace ivra::agent
