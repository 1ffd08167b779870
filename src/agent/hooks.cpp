/*
 * Runs the programs in a phase's folder around a backup, one after another. runHooks lists them
 * through findHooks, checks trust, asks the caller for a budget just before each start and passes
 * each outcome both to the callback and into the returned list, from which phaseError takes the
 * job's error. Before a backup the first refusal or failure ends the phase; after one the
 * remaining hooks still get their turn. An empty error text is what marks success throughout.
 */
#include "agent/hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config/config.h"
#include "platform/defaults.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/trust.h"
#include "util/log.h"
#include "util/printable.h"

namespace ivra::agent {
namespace {

// The cast matters: isalnum is undefined for negative values, which bytes beyond ASCII are where
// char is signed.
bool nameAllowed(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
}

// The length test comes first, since stepping back from the end of a shorter name would leave the
// string.
bool endsWithFold(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Nothing means the ending is not one a hook may have, and findHooks then lists the file as
// ignored.
std::optional<HookHost> windowsHost(std::string_view name) {
  if (endsWithFold(name, ".exe")) return HookHost::kDirect;
  if (endsWithFold(name, ".cmd") || endsWithFold(name, ".bat")) return HookHost::kCmd;
  if (endsWithFold(name, ".ps1")) return HookHost::kPowerShell;
  return std::nullopt;
}

// Keeps a hook's output within its bound on the way to the log: whole lines while both the
// line and the byte budget last, the rest only counted.
class OutputBudget {
 public:
  explicit OutputBudget(std::string prefix) : prefix_(std::move(prefix)) {}

  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Once either limit is reached a line is dropped whole, though its bytes are still counted for
    // finish.
    if (lines_ >= kHookLogLines || bytes_ >= kHookLogBytes) {
      ++droppedLines_;
      droppedBytes_ += text.size();
      return;
    }
    // With 16380 bytes logged, 4 of the 16384 are left, so a 10-byte line keeps at most its first
    // 4.
    std::string_view kept = text.substr(0, kHookLogBytes - bytes_);
    // A cut never splits a UTF-8 sequence.
    if (kept.size() < text.size()) {
      // Looks at the first byte left out: while it is a continuation byte, the cut lies inside a
      // character and moves back. For "abc€" cut at 4 bytes, the fifth byte is a continuation, so
      // 3 are kept.
      while (!kept.empty() && (static_cast<unsigned char>(text[kept.size()]) & 0xC0) == 0x80) {
        kept.remove_suffix(1);
      }
      // A shortened line counts as logged; only its missing bytes are added to what was dropped.
      droppedBytes_ += text.size() - kept.size();
    }
    ++lines_;
    bytes_ += kept.size();
    log::printf("{}: {}{}", prefix_, kept, kept.size() < text.size() ? "…" : "");
  }

  // The count of what was left out, once the hook has ended; `overlong` lines the process layer
  // dropped as too long to read.
  void finish(std::size_t overlong) {
    // Lines the process layer dropped add to the line count only, as their length is not known
    // here.
    droppedLines_ += overlong;
    if (droppedLines_ == 0 && droppedBytes_ == 0) return;
    log::printf("{}: {} more {} of output not logged ({} bytes left out)", prefix_, droppedLines_,
                droppedLines_ == 1 ? "line" : "lines", droppedBytes_);
  }

 private:
  std::string prefix_;
  std::size_t lines_ = 0, bytes_ = 0;
  std::size_t droppedLines_ = 0, droppedBytes_ = 0;
};

std::string systemRoot() {
  std::string root = platform::getEnv("SystemRoot");
  return root.empty() ? "C:\\Windows" : root;
}

bool onWindows() { return platform::executableSuffix() == ".exe"; }

HookOutcome runOne(std::string_view phase, const Hook& hook, const HookJob& job,
                   const HookOptions& options, const HookBudget& budget,
                   const std::string& dataDir) {
  const std::string what = fmt::format("{} hook {}", phase, hook.name);
  HookOutcome out{hook.name, "", ErrorKind::kOther};
  // A budget already used up is the stop's doing, not the hook's, so the outcome counts as
  // canceled.
  if (budget.limit <= std::chrono::milliseconds::zero()) {
    out.error = fmt::format("{} not run ({})", what, budget.stoppedWhy());
    out.errorKind = ErrorKind::kCanceled;
    return out;
  }
  platform::ProcessSpec child = hookProcess(hook, systemRoot());
  // What was judged is what runs: a program hook is started from the file the check opened; a
  // script is held open, sharing neither writing nor deleting on Windows, while its interpreter
  // reads it.
  std::optional<platform::TrustedProgram> script;
  if (hook.host == HookHost::kDirect) {
    child.trustedOnly = true;
  } else {
    auto held = platform::openTrusted(hook.path);
    if (!held) {
      out.error = fmt::format("{} refused: {}", what, held.error().message());
      return out;
    }
    // Kept in a variable of the whole function so that the file stays open until runProcess has
    // returned.
    script.emplace(std::move(*held));
  }
  setHookEnvironment(child, phase, job, dataDir);
  child.ownGroup = true;
  // The budget's own grace goes first, so a caller that is stopping can shorten the wait before
  // the kill.
  child.interruptGrace = budget.grace.value_or(options.stopGrace);

  OutputBudget logged(what);
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kMerge;
  io.onLine = [&logged](std::string_view line) { logged.line(line); };

  // The limit is put on a derived context and the parent stays untouched, so asking the parent
  // later tells a stop of the job from this hook's own timeout.
  const Context ctx = budget.parent.withTimeout(budget.limit);
  auto ran = platform::runProcess(ctx, child, io);
  if (!ran) {
    if (budget.parent.done()) {
      out.error = fmt::format("{} not started ({})", what, budget.stoppedWhy());
      out.errorKind = ErrorKind::kCanceled;
    } else {
      out.error = fmt::format("{} failed: {}", what, ran.error().message());
    }
    return out;
  }
  logged.finish(ran->droppedLines);
  // The parent is asked first: when it has ended too, the outcome is a cancellation even if the
  // limit ran out as well. A plain timeout keeps kOther and so counts as the hook's failure.
  if (ran->canceled) {
    if (budget.parent.done()) {
      out.error = fmt::format("{} stopped ({})", what, budget.stoppedWhy());
      out.errorKind = ErrorKind::kCanceled;
    } else {
      out.error = fmt::format("{} timed out after {}", what, limitText(budget.limit));
    }
  } else if (!ran->success()) {
    out.error = fmt::format("{} failed: {}", what, ran->describe());
  }
  return out;
}

}  // namespace

std::string hookFolder(const std::string& dataDir, std::string_view phase) {
  return platform::joinPath({dataDir, "hooks", std::string(phase) + ".d"});
}

Result<HookFolder> findHooks(const std::string& dir, bool windows) {
  HookFolder folder;
  auto info = platform::statNoFollow(dir);
  if (!info) return Error::wrap("hook folder " + dir, std::move(info).error());
  // A missing folder is the normal case of no hooks, while one that cannot be read is an error.
  if (!info->exists) return folder;
  auto entries = platform::listDir(dir);
  if (!entries) return Error::wrap("hook folder " + dir, std::move(entries).error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());  // byte order, whatever the file system's
  for (const std::string& name : names) {
    const std::string path = platform::joinPath({dir, name});
    if (!nameAllowed(name)) {
      folder.ignored.emplace_back(name, "not a hook name (letters, digits, _, - and . only)");
      continue;
    }
    // Off Windows the name's ending says nothing and each hook is started directly.
    std::optional<HookHost> host = HookHost::kDirect;
    if (windows) {
      host = windowsHost(name);
      if (!host) {
        folder.ignored.emplace_back(name, "not a hook name (.exe, .cmd, .bat or .ps1)");
        continue;
      }
    }
    std::error_code ec;
    // A link counts as what it leads to. The path is UTF-8 on every platform.
    const auto st = std::filesystem::status(std::u8string(path.begin(), path.end()), ec);
    // A link that leads nowhere ends here too, as do folders.
    if (ec || !std::filesystem::is_regular_file(st)) {
      folder.ignored.emplace_back(name, "not a regular file");
      continue;
    }
    using std::filesystem::perms;
    // One execute bit of any class is enough; whether the agent itself may run the file shows only
    // at the start.
    if (!windows && (st.permissions() &
                     (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none) {
      folder.ignored.emplace_back(name, "no execute permission");
      continue;
    }
    folder.hooks.push_back(Hook{name, path, *host});
  }
  return folder;
}

platform::ProcessSpec hookProcess(const Hook& hook, const std::string& root) {
  platform::ProcessSpec child;
  switch (hook.host) {
    case HookHost::kDirect:
      child.program = hook.path;
      break;
    case HookHost::kCmd:
      // /d: no AutoRun commands from the registry run first.
      child.program = root + "\\System32\\cmd.exe";
      child.args = {"/d", "/c", hook.path};
      break;
    case HookHost::kPowerShell:
      child.program = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
      // Bypass keeps the machine's script policy from refusing the hook. -File has to stay last,
      // because PowerShell hands whatever follows it to the script.
      child.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                    "Bypass",  "-File",      hook.path};
      break;
  }
  return child;
}

// Gives only the verdict: the opened file is let go on return, so runOne has it opened anew for
// the run itself.
Status checkHookTrusted(const std::string& path) {
  auto opened = platform::openTrusted(path);
  if (!opened) return opened.error();
  return OkStatus();
}

void setHookEnvironment(platform::ProcessSpec& child, std::string_view phase, const HookJob& job,
                        const std::string& dataDir) {
  std::string paths;
  for (const auto& p : job.paths) {
    // The separator goes between paths only: "/etc" and "/home" give two lines with no newline at
    // the end, and no paths give an empty value.
    if (!paths.empty()) paths += '\n';
    paths += p;
  }
  child.env = {{"IVRA_HOOK", std::string(phase)},
               {"IVRA_JOB_KIND", job.kind},
               {"IVRA_JOB_ID", job.jobID},
               {"IVRA_DATA_DIR", dataDir},
               {"IVRA_BACKUP_PATHS", paths}};
  if (phase == kAfterBackup) {
    child.env.emplace_back("IVRA_JOB_RESULT", job.result);
    child.env.emplace_back("IVRA_SNAPSHOT_ID", job.snapshotID);
  } else {
    // Taken out rather than left alone, so that values in the agent's own environment cannot pass
    // for a result before the backup has run.
    child.unsetEnv = {"IVRA_JOB_RESULT", "IVRA_SNAPSHOT_ID"};
  }
  // A hook is the administrator's program, not restic: no way to the repository's password.
  for (const char* secret :
       {"RESTIC_PASSWORD", "RESTIC_PASSWORD_FILE", "RESTIC_PASSWORD_COMMAND"}) {
    child.unsetEnv.emplace_back(secret);
  }
}

std::vector<HookOutcome> runHooks(std::string_view phase, const HookJob& job,
                                  const HookOptions& options,
                                  const std::function<HookBudget()>& budget,
                                  const std::function<void(const HookOutcome&)>& outcome) {
  std::vector<HookOutcome> outcomes;
  const std::string dataDir = options.dataDir.empty() ? config::BaseDir() : options.dataDir;
  const std::string dir = hookFolder(dataDir, phase);
  auto found = findHooks(dir, onWindows());
  // The callback hears of the outcome before it is moved into the list; after the move it would be
  // empty.
  auto tell = [&](HookOutcome o) {
    if (outcome) outcome(o);
    outcomes.push_back(std::move(o));
  };
  if (!found) {
    // Reported as an outcome without a hook name, so phaseError turns an unreadable folder into
    // the job's error.
    tell({"", fmt::format("{} hooks not run: {}", phase, found.error().message())});
    return outcomes;
  }
  for (const auto& [name, why] : found->ignored) {
    log::printf("{} hook folder {}: {} ignored: {}", phase, dir, quoteText(name), why);
  }
  const bool before = phase == kBeforeBackup;
  auto refused = [&](const Hook& h, const Status& st) {
    tell({h.name, fmt::format("{} hook {} refused: {}", phase, h.name, st.error().message())});
  };
  // A before-backup phase with a hook it may not run runs none of them.
  if (before) {
    // If 10-dump passes and 20-freeze is refused, 10-dump does not run either, and the refusal is
    // the only outcome.
    for (const Hook& h : found->hooks) {
      if (Status st = checkHookTrusted(h.path); !st) {
        refused(h, st);
        return outcomes;
      }
    }
  }
  for (const Hook& h : found->hooks) {
    // Judged (again) at its turn: an after-backup hook has waited for the whole backup.
    if (Status st = checkHookTrusted(h.path); !st) {
      refused(h, st);
      if (before) break;
      continue;
    }
    // budget() is called here, once per hook and after the trust check, so the limit reflects a
    // stop that came during the hook before.
    HookOutcome o = runOne(phase, h, job, options, budget(), dataDir);
    const bool failed = !o.error.empty();
    tell(std::move(o));
    if (before && failed) break;
  }
  return outcomes;
}

// Keeps the error's kind, so a canceled hook can still be told from a failed one.
std::optional<Error> phaseError(const std::vector<HookOutcome>& outcomes) {
  for (const auto& o : outcomes) {
    if (!o.error.empty()) return Error(o.error, o.errorKind);
  }
  return std::nullopt;
}

// Takes the largest unit that divides the limit evenly: 90000 ms leaves 30000 over a minute and so
// reads "90 s", 1500 ms stays in milliseconds, and zero reads "0 min".
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 60000 == 0) return fmt::format("{} min", limit.count() / 60000);
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace ivra::agent
