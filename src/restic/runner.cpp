#include "restic/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "platform/acl.h"
#include "platform/fs.h"

namespace ivra::restic {
namespace {

double numberOrZero(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Truncates toward zero; values beyond the 64-bit range stay at its ends instead of being
// undefined.
std::int64_t toInt64(double v) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// restic makes a missing cache folder itself, but with the rights the folder above hands down;
// made here, it is limited like the state folder from the start. Best effort: restic runs
// without a cache (and says so) when the folder cannot be used.
void prepareCache(const std::string& dir) {
  auto info = platform::statNoFollow(dir);
  if (!info.ok() || info->exists) return;
  if (platform::makeDirs(dir, 0700).ok()) (void)platform::protectStateDir(dir);
}

// Collects what restic's output says about files it could not read and paths it skipped.
class Findings {
 public:
  explicit Findings(BackupResult& res) : res_(res) {}

  void line(std::string_view raw) {
    std::string clean = stripControl(raw);
    if (auto unread = unreadFromLine(clean)) {
      // restic may report one item twice (while scanning and while reading it).
      if (!unread->path.empty() && !seen_.insert(unread->path).second) return;
      ++res_.unreadableFiles;
      if (res_.unreadable.size() < kUnreadKept) res_.unreadable.push_back(std::move(*unread));
    } else if (auto missing = missingFromLine(clean)) {
      res_.missingPaths.push_back(std::move(*missing));
    }
  }

 private:
  BackupResult& res_;
  std::set<std::string> seen_;
};

// restic's words for an error object: its message, or for older releases the operation, the
// path and the error number ({"Op":"open","Path":"/a","Err":13}).
std::string errorText(const json::Value& err) {
  if (err.is_string()) return err.get<std::string>();
  if (!err.is_object()) return {};
  if (auto m = err.find("message"); m != err.end() && m->is_string()) return m->get<std::string>();
  auto e = err.find("Err");
  if (e == err.end()) return {};
  if (e->is_number_integer()) return platform::systemErrorText(e->get<long>());
  return errorText(*e);
}

// One of restic's JSON messages: the object on a line and its message_type. Nothing for a line
// that is not a JSON object with a textual message_type (restic's plain text, a torn line).
struct Message {
  json::Value value;
  std::string type;
};
std::optional<Message> messageFromLine(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto v = json::decodeWhole(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto type = v->find("message_type");
  if (type == v->end() || !type->is_string()) return std::nullopt;
  std::string t = type->get<std::string>();
  return Message{std::move(*v), std::move(t)};
}

}  // namespace

std::vector<std::string> Runner::args() const {
  return {"-r", Repo, "--cacert", CACert, "--tls-client-cert", TLSClientCert};
}

Command Runner::cmd(const Context& ctx, const std::vector<std::string>& more) const {
  Command c{ctx, {}};
  c.procSpec.program = Bin;
  c.procSpec.args = args();
  c.procSpec.args.insert(c.procSpec.args.end(), more.begin(), more.end());
  c.procSpec.env = {{"RESTIC_PASSWORD", RepoPassword}};
  if (!CacheDir.empty()) {
    prepareCache(CacheDir);
    c.procSpec.env.emplace_back("RESTIC_CACHE_DIR", CacheDir);
  }
  // restic prefers a password file or command over RESTIC_PASSWORD; one inherited from the
  // agent's environment must not take the place of the repository's own password.
  c.procSpec.unsetEnv = {"RESTIC_PASSWORD_FILE", "RESTIC_PASSWORD_COMMAND"};
  // A stopped job interrupts restic first, so that it removes its own lock on the repository
  // and ends its connections; only one that lingers past the grace is killed.
  c.procSpec.interruptGrace = std::chrono::seconds(10);
  // restic runs with the agent's rights and the repository's password: it is judged at every
  // start, and the file judged is the file started.
  c.procSpec.trustedOnly = true;
  return c;
}

BackupResult Runner::backupJSON(const Context& ctx, bool dryRun,
                                const std::vector<std::string>& paths) const {
  std::vector<std::string> more = {"backup", "--json", "--tag", "ivra-agent"};
  if (dryRun) more.emplace_back("--dry-run");
  if (!CacheDir.empty()) more.emplace_back("--cleanup-cache");
  more.insert(more.end(), BackupOptions.begin(), BackupOptions.end());
  if (!dryRun) more.insert(more.end(), UploadOptions.begin(), UploadOptions.end());
  // After "--" every element is a path, even one that begins with a hyphen.
  more.emplace_back("--");
  more.insert(more.end(), paths.begin(), paths.end());
  Command c = cmd(ctx, more);
  // A backup is the machine's least urgent work.
  c.procSpec.priority = platform::Priority::kBackground;

  BackupResult res;
  Findings findings(res);
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kCapture;
  // restic writes a status line several times a second for hours: each line is decoded once and
  // handed on by its type. Error lines, which are rare, are read again by the findings.
  io.onLine = [this, &res, &findings](std::string_view line) {
    auto m = messageFromLine(line);
    if (m && m->type == "status") {
      if (onProgress) onProgress(statusToProgress(m->value));
    } else if (m && m->type == "summary") {
      res.stats = summaryToStats(m->value);  // a later summary replaces an earlier one
    } else {
      findings.line(line);
    }
  };
  io.onErrLine = [&findings](std::string_view line) { findings.line(line); };
  auto outcome = platform::runProcess(c.ctx, c.procSpec, io);
  if (!outcome.ok()) {
    res = BackupResult{};
    res.status = std::move(outcome).error();
    return res;
  }
  if (onBackupStderr) onBackupStderr(stripControl(outcome->err));
  // 3: the snapshot was made, but some source files could not be read.
  if (outcome->signal == 0 && !outcome->canceled &&
      (outcome->exitCode == 0 || outcome->exitCode == 3)) {
    return res;
  }
  res.status = Error("restic backup failed: " + outcome->describe() + ": " +
                         lastLines(stripControl(outcome->err), 3),
                     outcome->canceled ? ErrorKind::kCanceled : ErrorKind::kOther);
  return res;
}

BackupResult Runner::Backup(const Context& ctx, const std::vector<std::string>& paths) const {
  return backupJSON(ctx, false, paths);
}

BackupResult Runner::Estimate(const Context& ctx, const std::vector<std::string>& paths) const {
  return backupJSON(ctx, true, paths);
}

Status Runner::Restore(const Context& ctx, const std::string& snapshot, const std::string& target,
                       const std::vector<std::string>& includes) const {
  std::vector<std::string> more = {"restore", "--target", target};
  for (const auto& inc : includes) {
    more.emplace_back("--include");
    more.push_back(inc);
  }
  more.emplace_back("--");
  more.push_back(snapshot);
  // With a progress reader restic is asked for its status lines, which the reader gets and
  // the failure text leaves out; everything else is kept as before.
  if (onProgress) more.insert(more.begin() + 1, "--json");
  Command c = cmd(ctx, more);

  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kMerge;
  std::string kept;
  if (onProgress) {
    io.onLine = [this, &kept](std::string_view line) {
      if (auto p = progressFromLine(line)) {
        onProgress(*p);
        return;
      }
      kept.append(line).push_back('\n');
      if (kept.size() > platform::kOutputTail) {
        auto cut = kept.find('\n', kept.size() - platform::kOutputTail);
        kept.erase(0, cut == std::string::npos ? kept.size() : cut + 1);
      }
    };
  }
  auto outcome = platform::runProcess(c.ctx, c.procSpec, io);
  if (!outcome.ok()) {
    return Error("restic restore failed: " + outcome.error().message() + ": ",
                 outcome.error().kind());
  }
  if (outcome->success()) return OkStatus();
  return Error("restic restore failed: " + outcome->describe() + ": " +
                   lastLines(stripControl(onProgress ? kept : outcome->out), 3),
               outcome->canceled ? ErrorKind::kCanceled : ErrorKind::kOther);
}

Stats summaryToStats(const json::Value& summary) {
  Stats s;
  if (!summary.is_object()) return s;
  s.FilesNew = toInt64(numberOrZero(summary, "files_new"));
  s.FilesChanged = toInt64(numberOrZero(summary, "files_changed"));
  s.BytesAdded = toInt64(numberOrZero(summary, "data_added"));
  s.Duration = numberOrZero(summary, "total_duration");
  auto id = summary.find("snapshot_id");
  if (id != summary.end() && id->is_string()) s.SnapshotID = id->get<std::string>();
  return s;
}

Progress statusToProgress(const json::Value& status) {
  Progress p;
  if (!status.is_object()) return p;
  auto count = [&status](const char* key) {
    return std::max<std::int64_t>(0, toInt64(numberOrZero(status, key)));
  };
  const double percent = numberOrZero(status, "percent_done");
  p.percentDone = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 1.0);
  // A restore counts what it has restored; a backup what it has read.
  const bool restoring = status.find("files_done") == status.end() &&
                         (status.contains("files_restored") || status.contains("bytes_restored"));
  p.filesDone = count(restoring ? "files_restored" : "files_done");
  p.totalFiles = std::max(count("total_files"), p.filesDone);
  p.bytesDone = count(restoring ? "bytes_restored" : "bytes_done");
  p.totalBytes = std::max(count("total_bytes"), p.bytesDone);
  if (auto left = status.find("seconds_remaining"); left != status.end() && left->is_number()) {
    p.secondsRemaining = count("seconds_remaining");
  }
  return p;
}

std::optional<Progress> progressFromLine(std::string_view raw) {
  auto m = messageFromLine(raw);
  if (!m || m->type != "status") return std::nullopt;
  return statusToProgress(m->value);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

std::optional<Stats> summaryFromLine(std::string_view raw) {
  auto m = messageFromLine(raw);
  if (!m || m->type != "summary") return std::nullopt;
  return summaryToStats(m->value);
}

std::string lastLines(std::string_view text, size_t n) {
  text = trim(text);
  if (text.empty()) return {};
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += ' ';
    out.append(lines[i]);
  }
  return out;
}

std::string stripControl(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == kEsc && i + 1 < text.size()) {
      const char kind = text[++i];
      if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        while (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x20 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x3f) {
          ++i;
        }
        while (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x20 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x2f) {
          ++i;
        }
        if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x40 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x7e) {
          ++i;
        }
      } else if (kind == ']') {
        // OSC: up to BEL or ESC backslash.
        while (i + 1 < text.size()) {
          ++i;
          if (text[i] == '\a') break;
          if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') {
            ++i;
            break;
          }
        }
      } else {
        // Two-byte sequences, with intermediates (ESC ( B).
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
               static_cast<unsigned char>(text[i]) <= 0x2f) {
          ++i;
        }
      }
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<ErrorMessage> errorFromLine(std::string_view raw) {
  // Most lines are progress reports: not decoded at all.
  if (raw.find("error") == std::string_view::npos) return std::nullopt;
  auto msg = messageFromLine(raw);
  if (!msg || msg->type != "error") return std::nullopt;
  const json::Value& v = msg->value;
  ErrorMessage m;
  if (auto item = v.find("item"); item != v.end() && item->is_string()) {
    m.item = item->get<std::string>();
  }
  if (auto err = msg->value.find("error"); err != msg->value.end()) m.error = std::move(*err);
  return m;
}

std::optional<UnreadFile> unreadFromLine(std::string_view raw) {
  auto m = errorFromLine(raw);
  if (!m) return std::nullopt;
  UnreadFile f;
  f.path = std::move(m->item);
  if (f.path.empty() && m->error.is_object()) {
    if (auto p = m->error.find("Path"); p != m->error.end() && p->is_string()) {
      f.path = p->get<std::string>();
    }
  }
  f.reason = errorText(m->error);
  // "open /a: permission denied" says the path once already.
  if (!f.path.empty()) {
    const std::string named = f.path + ": ";
    if (auto at = f.reason.rfind(named); at != std::string::npos) {
      f.reason.erase(0, at + named.size());
    }
  }
  f.path = stripControl(f.path);
  f.reason = stripControl(f.reason);
  if (f.reason.empty()) f.reason = "no reason given";
  return f;
}

std::optional<std::string> missingFromLine(std::string_view raw) {
  constexpr std::string_view kNote = " does not exist, skipping";
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() <= kNote.size() || line.substr(line.size() - kNote.size()) != kNote) {
    return std::nullopt;
  }
  return std::string(line.substr(0, line.size() - kNote.size()));
}

}  // namespace ivra::restic
