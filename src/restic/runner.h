// Runs restic against one repository: backups, dry runs and restores as child processes, and
// restic's JSON summary read into Stats.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "restic/stats.h"
#include "util/context.h"
#include "util/json.h"
#include "util/result.h"

namespace ivra::restic {

// A restic child ready to start: what to run, and the context whose end kills it.
struct Command {
  Context ctx;
  platform::ProcessSpec procSpec;
};

// The Stats read so far and how the run ended; the Stats are kept on failure too.
struct BackupResult {
  Stats stats;
  Status status;
};

// Made for one job or command and dropped after it; holds no process or handle between calls.
// RepoPassword reaches restic only through its environment, never its command line.
struct Runner {
  std::string Bin;            // restic executable
  std::string Repo;           // repository URL, "rest:https://..."
  std::string CACert;         // PEM file of the authority the repository's server must chain to
  std::string TLSClientCert;  // PEM file with the client certificate followed by its key
  std::string RepoPassword;
  // Optional: further options of backup and estimate, put before the paths (--use-fs-snapshot),
  // and a look at restic's standard error once such a run has ended.
  std::vector<std::string> BackupOptions = {};
  std::function<void(std::string_view stderrText)> onBackupStderr = {};

  // The global options: -r Repo --cacert CACert --tls-client-cert TLSClientCert, always all
  // six, also when a value is empty.
  std::vector<std::string> args() const;
  // restic with the global options followed by `more`, the agent's environment plus
  // RESTIC_PASSWORD, standard input from the null device, killed when ctx ends.
  Command cmd(const Context& ctx, const std::vector<std::string>& more) const;

  // "backup --json --tag ivra-agent [--dry-run] -- paths...". Exit status 0 and 3 (some files
  // unreadable, snapshot still made) are success. Failure to start: that error, zero Stats.
  // Otherwise "restic backup failed: <exit>: <last 3 lines of stderr>" with the Stats read.
  BackupResult backupJSON(const Context& ctx, bool dryRun,
                          const std::vector<std::string>& paths) const;
  BackupResult Backup(const Context& ctx, const std::vector<std::string>& paths) const;
  BackupResult Estimate(const Context& ctx, const std::vector<std::string>& paths) const;

  // "restore --target target [--include p]... -- snapshot". Anything but exit status 0 is
  // "restic restore failed: <why>: <last 3 lines of the combined output>".
  Status Restore(const Context& ctx, const std::string& snapshot, const std::string& target,
                 const std::vector<std::string>& includes) const;
};

// Stats from a decoded summary object: numbers truncated toward zero (and held within the
// 64-bit range), anything that is not a number counts as 0, a snapshot_id that is not a
// string as empty.
Stats summaryToStats(const json::Value& summary);

// The Stats of one line of `restic backup --json` output when it is a summary object
// ("message_type":"summary", blanks around the object allowed); nothing for status lines and
// anything else.
std::optional<Stats> summaryFromLine(std::string_view line);

// The last n lines of the trimmed text, joined by single blanks; "" for an empty text.
std::string lastLines(std::string_view text, size_t n);

}  // namespace ivra::restic
