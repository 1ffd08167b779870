#include "restic/runner.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ivra::restic {
namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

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
  // restic prefers a password file or command over RESTIC_PASSWORD; one inherited from the
  // agent's environment must not take the place of the repository's own password.
  c.procSpec.unsetEnv = {"RESTIC_PASSWORD_FILE", "RESTIC_PASSWORD_COMMAND"};
  // A stopped job interrupts restic first, so that it removes its own lock on the repository
  // and ends its connections; only one that lingers past the grace is killed.
  c.procSpec.interruptGrace = std::chrono::seconds(10);
  return c;
}

BackupResult Runner::backupJSON(const Context& ctx, bool dryRun,
                                const std::vector<std::string>& paths) const {
  std::vector<std::string> more = {"backup", "--json", "--tag", "ivra-agent"};
  if (dryRun) more.emplace_back("--dry-run");
  more.insert(more.end(), BackupOptions.begin(), BackupOptions.end());
  // After "--" every element is a path, even one that begins with a hyphen.
  more.emplace_back("--");
  more.insert(more.end(), paths.begin(), paths.end());
  Command c = cmd(ctx, more);

  BackupResult res;
  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kCapture;
  io.onLine = [&res](std::string_view line) {
    // A later summary replaces an earlier one.
    if (auto stats = summaryFromLine(line)) res.stats = *stats;
  };
  auto outcome = platform::runProcess(c.ctx, c.procSpec, io);
  if (!outcome.ok()) {
    res.stats = Stats{};
    res.status = std::move(outcome).error();
    return res;
  }
  if (onBackupStderr) onBackupStderr(outcome->err);
  // 3: the snapshot was made, but some source files could not be read.
  if (outcome->signal == 0 && !outcome->canceled &&
      (outcome->exitCode == 0 || outcome->exitCode == 3)) {
    return res;
  }
  res.status =
      Error("restic backup failed: " + outcome->describe() + ": " + lastLines(outcome->err, 3),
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
  Command c = cmd(ctx, more);

  platform::ProcessIO io;
  io.stderrMode = platform::StderrMode::kMerge;
  auto outcome = platform::runProcess(c.ctx, c.procSpec, io);
  if (!outcome.ok()) {
    return Error("restic restore failed: " + outcome.error().message() + ": ",
                 outcome.error().kind());
  }
  if (outcome->success()) return OkStatus();
  return Error("restic restore failed: " + outcome->describe() + ": " + lastLines(outcome->out, 3),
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

std::optional<Stats> summaryFromLine(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto v = json::decodeWhole(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto type = v->find("message_type");
  if (type == v->end() || !type->is_string() || type->get<std::string>() != "summary") {
    return std::nullopt;
  }
  return summaryToStats(*v);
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

}  // namespace ivra::restic
