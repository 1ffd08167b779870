/*
 * Finds out by running restic whether it can back up from volume snapshots, and reads from its
 * error output which volumes fell back to live files. The probe goes from the help text to a
 * throw-away repository and then to a dry-run backup, and stops at the first step that fails. Its
 * runs go through runRestic, which captures standard error so that firstLine can give the reason.
 * snapshotFallbacks works on text alone and starts no process.
 */
#include "restic/fs_snapshot.h"

#include <random>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "restic/runner.h"
#include "util/printable.h"

namespace ivra::restic {
namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";
constexpr std::string_view kSnapshotFailed = "failed to create snapshot for ";

// The first line of restic's standard error that says something (a build's Go stack trace
// follows the message), as one line of plain text.
std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a line break nl is npos, and substr then takes all that is left.
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return printable(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "restic gave no reason";
}

// A volume's root as restic names the volume whose snapshot failed: "c:\" or a volume GUID path.
bool volumeRoot(std::string_view item) {
  if (item.size() == 3 && item[1] == ':' && item[2] == '\\') return true;
  return item.rfind("\\\\?\\Volume{", 0) == 0;
}

// A password for the probe's throw-away repository, which holds nothing.
std::string probePassword() {
  std::random_device rd;
  std::string out;
  // Each hexadecimal digit carries four bits, so the 32 digits make 128 bits.
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// The Result tells whether the process could be run, the outcome inside how it ended, so callers
// check both. An empty password sets no variable, which is enough for the help text.
Result<platform::ProcessOutcome> runRestic(const Context& ctx, const std::string& bin,
                                           std::vector<std::string> args,
                                           const std::string& password) {
  platform::ProcessSpec procSpec{bin, std::move(args), {}};
  procSpec.trustedOnly = true;
  if (!password.empty()) procSpec.env = {{"RESTIC_PASSWORD", password}};
  // Inherited settings would otherwise compete with the password and the -r given by the probe.
  procSpec.unsetEnv = {"RESTIC_PASSWORD_FILE", "RESTIC_PASSWORD_COMMAND", "RESTIC_REPOSITORY",
                       "RESTIC_REPOSITORY_FILE"};
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kCapture;
  return platform::runProcess(ctx, procSpec, io);
}

}  // namespace

bool offersFsSnapshot(std::string_view help) { return offersOption(help, kFsSnapshotOption); }

bool probeExcludeCloudFiles(const Context& ctx, const std::string& bin) {
  auto help = runRestic(ctx, bin, {"backup", "--help"}, "");
  return help && help->success() && offersOption(help->out, kExcludeCloudFilesOption);
}

bool offersOption(std::string_view help, std::string_view option) {
  // A hit inside a longer word does not end the search: in "--use-fs-snapshots" the s after the
  // match fails endsWord, and the search goes on one character further.
  for (auto at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
    const auto end = at + option.size();
    const bool startsWord = at == 0 || kWhite.find(help[at - 1]) != std::string_view::npos;
    const bool endsWord = end == help.size() || kWhite.find(help[end]) != std::string_view::npos;
    if (startsWord && endsWord) return true;
  }
  return false;
}

FsSnapshotProbe probeFsSnapshot(const Context& ctx, const std::string& bin,
                                const std::string& workDir) {
  FsSnapshotProbe probe;
  auto help = runRestic(ctx, bin, {"backup", "--help"}, "");
  // A help run that fails looks the same to the caller as a restic without the option: offered
  // stays false and why stays empty.
  if (!help || !help->success() || !offersFsSnapshot(help->out)) return probe;
  probe.offered = true;

  // Only the empty folder is made here, as init creates the repository itself. init refuses a
  // repository that already exists, so leftovers of an earlier probe have to go first.
  const std::string repo = platform::joinPath({workDir, "repository"});
  const std::string empty = platform::joinPath({workDir, "empty"});
  (void)platform::removeTree(workDir);
  if (Status st = platform::makeDirs(empty, 0700); !st) {
    probe.why = "cannot make the probe's folder: " + st.error().message();
    return probe;
  }
  const std::string password = probePassword();
  auto init = runRestic(ctx, bin, {"-r", repo, "init"}, password);
  if (!init || !init->success()) {
    probe.why = "cannot make the probe's repository: " +
                (init ? firstLine(init->err) : init.error().message());
  } else {
    // The "--" ends the options, so the folder is read as a path whatever its name starts with.
    auto backup = runRestic(
        ctx, bin,
        {"-r", repo, "backup", "--json", "--dry-run", std::string(kFsSnapshotOption), "--", empty},
        password);
    // 3: the snapshot of the volume failed and restic went on, which a job reports by itself.
    if (backup && !backup->canceled && (backup->exitCode == 0 || backup->exitCode == 3)) {
      probe.usable = true;
    } else {
      probe.why = backup ? firstLine(backup->err) : backup.error().message();
    }
  }
  (void)platform::removeTree(workDir);
  return probe;
}

std::vector<std::string> snapshotFallbacks(std::string_view err) {
  std::vector<std::string> out;
  while (!err.empty()) {
    auto nl = err.find('\n');
    std::string_view line = trim(err.substr(0, nl));
    // Unlike substr, remove_prefix does not clamp its count, so a last line without a line break
    // needs the exact size.
    err.remove_prefix(nl == std::string_view::npos ? err.size() : nl + 1);
    if (line.empty()) continue;
    if (line.front() != '{') {
      // Without --json, or from a restic that writes this one as text.
      if (auto at = line.find(kSnapshotFailed); at != std::string_view::npos) {
        // Whatever stands before the phrase is cut off, so both forms of output give entries that
        // start alike.
        out.push_back(printable(line.substr(at)));
      }
      continue;
    }
    auto e = errorFromLine(line);
    if (!e) continue;
    std::string message;
    // If error is no object or has no message string, message stays empty and the item alone
    // decides below.
    if (e->error.is_object()) {
      if (auto m = e->error.find("message"); m != e->error.end() && m->is_string()) {
        message = m->get<std::string>();
      }
    }
    if (message.rfind(kSnapshotFailed, 0) == 0) {
      out.push_back(printable(message));
    } else if (message.empty() && volumeRoot(e->item)) {
      // restic before 0.16 writes its errors as {} in JSON: the volume is all there is.
      out.push_back(printable(std::string(kSnapshotFailed) + "[" + e->item + "]"));
    }
  }
  return out;
}

}  // namespace ivra::restic
