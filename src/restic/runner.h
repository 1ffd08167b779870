// Runs restic against one repository: backups, dry runs and restores as child processes, and
// restic's JSON summary read into Stats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "restic/progress.h"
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

// A file or folder that restic could not read during a backup, and restic's reason.
struct UnreadFile {
  std::string path;
  std::string reason;  // "permission denied"

  bool operator==(const UnreadFile&) const = default;
};

// How many unread files a BackupResult names.
inline constexpr std::size_t kUnreadKept = 5;

// The Stats read so far and how the run ended; the Stats are kept on failure too.
struct BackupResult {
  Stats stats;
  Status status;
  // The files and folders restic reported it could not read (each counted once; restic then
  // ends with exit status 3 and the snapshot holds the rest), and the first kUnreadKept of them.
  std::int64_t unreadableFiles = 0;
  std::vector<UnreadFile> unreadable;
  // Backup paths that restic skipped because they do not exist, as restic named them.
  std::vector<std::string> missingPaths;
};

// Made for one job or command and dropped after it; holds no process or handle between calls.
// RepoPassword reaches restic only through its environment, never its command line.
struct Runner {
  std::string Bin;            // restic executable
  std::string Repo;           // repository URL, "rest:https://..."
  std::string CACert;         // PEM file of the authority the repository's server must chain to
  std::string TLSClientCert;  // PEM file with the client certificate followed by its key
  std::string RepoPassword;
  // restic's cache folder, given as RESTIC_CACHE_DIR (the service's environment has no home
  // folder for restic to find one in); created 0700 and limited like the state folder when
  // missing. Empty: restic's own choice.
  std::string CacheDir = {};
  // Further options of backup and estimate, put before the end-of-options marker
  // (--use-fs-snapshot), and a look at restic's standard error (without terminal control
  // sequences) once such a run has ended.
  std::vector<std::string> BackupOptions = {};
  std::function<void(std::string_view stderrText)> onBackupStderr = {};
  // Each status line of a backup, an estimate or a restore (which is then run with --json), as
  // it is read (on the thread that reads restic's output: a slow callee holds restic up).
  std::function<void(const Progress&)> onProgress = {};
  // Further options of backups alone, not of estimates (--limit-upload, --exclude-cloud-files),
  // after BackupOptions.
  std::vector<std::string> UploadOptions = {};

  // The global options: -r Repo --cacert CACert --tls-client-cert TLSClientCert, always all
  // six, also when a value is empty.
  std::vector<std::string> args() const;
  // restic with the global options followed by `more`, the agent's environment plus
  // RESTIC_PASSWORD (and RESTIC_CACHE_DIR with a CacheDir), standard input from the null device,
  // killed when ctx ends.
  Command cmd(const Context& ctx, const std::vector<std::string>& more) const;

  // "backup --json --tag ivra-agent [--dry-run] [--cleanup-cache] [BackupOptions] -- paths...",
  // at background priority (restore runs at normal priority: someone waits for it). With a
  // CacheDir, --cleanup-cache lets restic remove the caches of repositories not used for 30 days.
  // Exit status 0 and 3 (some files unreadable, snapshot still made) are success. Failure to
  // start: that error, zero Stats. Otherwise "restic backup failed: <exit>: <last 3 lines of
  // stderr>" with the Stats read.
  BackupResult backupJSON(const Context& ctx, bool dryRun,
                          const std::vector<std::string>& paths) const;
  BackupResult Backup(const Context& ctx, const std::vector<std::string>& paths) const;
  BackupResult Estimate(const Context& ctx, const std::vector<std::string>& paths) const;

  // "restore [--json] --target target [--include p]... -- snapshot", --json with onProgress.
  // Anything but exit status 0 is "restic restore failed: <why>: <last 3 lines of the combined
  // output>" (without status lines).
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

// The Progress of one line of `restic backup --json` output when it is a status object
// ("message_type":"status"), of a backup or of a restore (files_restored, bytes_restored);
// nothing for other lines. Numbers that are not numbers, negative or
// beyond the 64-bit range read as 0; percent_done is held within 0 and 1.
std::optional<Progress> progressFromLine(std::string_view line);
Progress statusToProgress(const json::Value& status);

// The last n lines of the trimmed text, joined by single blanks; "" for an empty text.
std::string lastLines(std::string_view text, size_t n);

// The text without terminal control sequences (restic clears its progress lines with ESC [2K)
// and without other control characters but tab, line feed and carriage return.
std::string stripControl(std::string_view text);

// The text without the blanks (space, tab, line ends, vertical tab, form feed) around it.
std::string_view trim(std::string_view text);

// One error message of restic's JSON output ("message_type":"error"): the item it concerns (""
// when it names none) and the error as restic wrote it (null when it wrote none).
struct ErrorMessage {
  std::string item;
  json::Value error;
};
std::optional<ErrorMessage> errorFromLine(std::string_view line);

// An unread file from one line of restic's output when it is an error message
// ("message_type":"error"), in the form of current restic ("error":{"message":"open /a:
// permission denied"}) or of older releases ("error":{"Op":"open","Path":"/a","Err":13}).
std::optional<UnreadFile> unreadFromLine(std::string_view line);

// The path of restic's note "<path> does not exist, skipping"; nothing for other lines.
std::optional<std::string> missingFromLine(std::string_view line);

}  // namespace ivra::restic
