// `ivra-agent health`: the running agent's status record, read for a person or, with --json, for
// a script or a monitoring plugin; the exit status says whether anything needs attention.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include <ostream>

#include "agent/certificates.h"
#include "agent/job_progress.h"
#include "agent/status_record.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/self.h"
#include "util/json.h"
#include "util/printable.h"

namespace ivra::cli {
namespace {

using agent::JobRecord;
using agent::SlotRecord;
using agent::StatusRecord;

std::string when(const std::optional<absl::Time>& t, absl::Time now) {
  if (!t) return "never";
  if (*t > now) return fmt::format("{} (in {})", agent::rfc3339(*t), agent::ageText(*t - now));
  return fmt::format("{} ({} ago)", agent::rfc3339(*t), agent::ageText(now - *t));
}

// A kind the policy holds back: why, since when and until when.
std::string deferredText(const agent::SlotRecord& s, absl::Time now) {
  if (!s.deferred) return "";
  return fmt::format("; deferred ({}) since {}, runs anyway after {}",
                     s.deferred->reason == "battery" ? "on battery" : "on a metered link",
                     when(s.deferred->since, now), when(s.deferred->until, now));
}

std::string lastRunLine(const StatusRecord& r, const std::string& slot, absl::Time now) {
  auto it = r.slots.find(slot);
  const bool enabled = std::find(r.enabled.begin(), r.enabled.end(), slot) != r.enabled.end();
  std::string head = fmt::format("  {:<11}", slot);
  if (it == r.slots.end() || !it->second.last) {
    return head + (enabled ? "enabled, never run" : "never run");
  }
  const JobRecord& last = *it->second.last;
  std::string text = head + fmt::format("last run {} {}", when(last.start, now), last.result);
  if (!last.jobID.empty()) text += " (" + last.jobID + ")";
  if (last.result == "ok") {
    text += ", snapshot " + last.stats.SnapshotID;
  } else {
    text += ": " + last.error;
  }
  if (last.unreadableFiles > 0) text += fmt::format(", {} files unread", last.unreadableFiles);
  text += "; last success " + when(it->second.lastSuccess, now);
  return text;
}

// The slot's latest hook failure still standing (the hook has not succeeded since); "" for none.
std::string hookFailureLine(const StatusRecord& r, const std::string& slot, absl::Time now) {
  auto it = r.hooks.find(slot);
  if (it == r.hooks.end()) return "";
  const agent::HookRecord* latest = nullptr;
  for (const auto& [hook, h] : it->second) {
    if (!h.error.empty() && (latest == nullptr || h.at > latest->at)) latest = &h;
  }
  if (latest == nullptr) return "";
  return fmt::format("  {:<11}last hook failure {}: {}", "", when(latest->at, now), latest->error);
}

void printList(std::ostream& out, const char* name, const std::vector<std::string>& items) {
  if (items.empty()) {
    out << name << ": none\n";
    return;
  }
  out << name << ":\n";
  for (const auto& p : items) out << "  " << printable(p) << "\n";
}

// The policy as agent.json holds it, which is the one in force: configure restarts the service.
// An account that may not read agent.json (a monitoring plugin's) sees none.
std::string policyLine(const Result<config::Config>& cfg) {
  if (!cfg) return "policy: not readable here";
  std::string text;
  for (const config::PolicyMember& m : config::policyMembers()) {
    text += fmt::format("{}{} {}", text.empty() ? "" : ", ", m.member,
                        config::policyValueText(cfg->policy, m.member));
  }
  return "policy: " + text;
}

std::string slotLine(const StatusRecord& r, const std::string& slot, absl::Time now) {
  auto it = r.slots.find(slot);
  return lastRunLine(r, slot, now) + (it != r.slots.end() ? deferredText(it->second, now) : "");
}

void printText(std::ostream& out, const StatusRecord& r, bool running, absl::Time now,
               const std::vector<std::string>& problems, const std::vector<std::string>& warnings,
               const std::string& policy) {
  if (running && r.starting) {
    out << fmt::format("agent: starting (pid {}, since {})\n", r.pid, when(r.started, now));
  } else if (running) {
    out << fmt::format("agent: running (pid {}, started {})\n", r.pid, when(r.started, now));
  } else if (r.pid != 0) {
    out << fmt::format("agent: not running (last pid {}, record written {})\n", r.pid,
                       when(r.updated, now));
  } else {
    out << "agent: not running\n";
  }
  out << "write-server: " << printable(r.writeServer) << "\n";
  out << "last contact: " << when(r.lastContact, now) << "\n";
  if (r.lastContactFailure && !r.reachable()) {
    out << "last contact error: " << when(r.lastContactFailure, now) << ": "
        << printable(r.lastContactError) << "\n";
  }
  out << "backups:\n";
  for (const char* slot : agent::kSlots) {
    out << printable(slotLine(r, slot, now)) << "\n";
    if (std::string h = hookFailureLine(r, slot, now); !h.empty()) out << printable(h) << "\n";
  }
  if (!r.current && !r.currentCommand) out << "running now: nothing\n";
  if (r.current && r.current->slot == agent::kRestoreSlot) {
    // The restore command's own line below says since when.
    out << "running now: restore\n";
    out << "progress: " << printable(agent::progressText(*r.current)) << "\n";
  } else if (r.current) {
    out << fmt::format(
        "running now: backup {} ({}) since {}\n",
        printable(r.current->slot == agent::kRunNowSlot ? "run-now, " + r.current->kind
                                                        : r.current->kind),
        printable(r.current->jobID), when(r.current->start, now));
    out << "progress: " << printable(agent::progressText(*r.current)) << "\n";
  }
  if (r.currentCommand) {
    out << fmt::format("handling now: {} ({}) since {}\n", printable(r.currentCommand->name),
                       printable(r.currentCommand->id), when(r.currentCommand->since, now));
  }
  if (!r.waiting.empty()) {
    std::string waiting;
    for (const auto& w : r.waiting) {
      waiting += (waiting.empty() ? "" : ", ") + w.name + " (" + w.id + ")";
    }
    out << "waiting: " << printable(waiting) << "\n";
  }
  out << "next due: "
      << (r.nextDue ? when(r.nextDue, now)
                    : std::string(r.scheduleKnown ? "nothing scheduled" : "schedule not read yet"))
      << "\n";
  // As the write-server sent them last: agent.json keeps install's list, which the server may
  // have changed since.
  std::string paths;
  for (const auto& p : r.backupPaths) paths += (paths.empty() ? "" : ", ") + p;
  out << "backup paths: "
      << (r.backupPaths.empty() ? std::string(r.scheduleKnown ? "none" : "not received yet")
                                : printable(paths))
      << "\n";
  auto expiry = [&](const char* which, const std::optional<absl::Time>& t) {
    if (!t) return;
    auto days = static_cast<long long>(absl::ToDoubleHours(*t - now) / 24);
    out << fmt::format("{} certificate: expires {} ({} days left)\n", which, agent::rfc3339(*t),
                       *t > now ? days : 0);
  };
  expiry("client", r.certificateExpires);
  expiry("CA", r.caExpires);
  out << policy << "\n";
  printList(out, "warnings", warnings);
  printList(out, "problems", problems);
}

// The record as everyone may read it, with the texts added where this user may read those too
// (an administrator). Problems reading it are returned as texts.
StatusRecord readRecord(std::vector<std::string>& readProblems) {
  StatusRecord record;
  auto text = platform::readFile(agent::statusRecordPath(config::BaseDir()), config::kMaxFileBytes);
  if (text) {
    auto decoded = agent::decodeStatusRecord(*text);
    if (decoded) {
      record = std::move(*decoded);
    } else {
      readProblems.push_back("status record unreadable: " + decoded.error().message());
    }
  } else if (!text.error().is(ErrorKind::kNotFound)) {
    readProblems.push_back("status record unreadable: " + text.error().message());
  }
  // Unreadable for another user, and missing before the agent first wrote it: the facts serve.
  auto detail =
      platform::readFile(agent::statusDetailPath(config::BaseDir()), config::kMaxFileBytes);
  if (text && detail) (void)agent::mergeStatusDetail(record, *detail);
  return record;
}

}  // namespace

Outcome cmdHealth(const std::vector<std::string>& args, Console& console) {
  // The dispatch table has refused every flag but --json already.
  const bool asJSON = truthy(parseFlags(args).get("json"));
  const absl::Time now = absl::Now();

  // agent.json is readable by root alone; a monitoring plugin under a user of its own still
  // reads the status record, which everyone may. Only a missing agent.json means not enrolled.
  auto cfg = config::Load();
  if (!cfg && cfg.error().is(ErrorKind::kNotFound)) {
    if (asJSON) {
      // Every member there, empty, so a plugin reads one shape whatever the machine's state.
      json::Value o = {{"enrolled", false}, {"running", false}};
      const json::Value empty = agent::statusJSON(StatusRecord{});
      for (const auto& [key, value] : empty.items()) o[key] = value;
      o["warnings"] = json::Value::array();
      o["policy"] = nullptr;
      o["problems"] = {"not enrolled"};
      console.out << json::encode(o) << "\n";
    } else {
      console.out << "health: not enrolled\n";
    }
    return Outcome::exit(kHealthNotEnrolled);
  }

  std::vector<std::string> readProblems;
  StatusRecord record = readRecord(readProblems);
  // Before the first run nothing has written the record's write-server yet.
  if (record.writeServer.empty() && cfg) record.writeServer = cfg->WriteBaseURL;
  // A record whose process is gone is what an agent that crashed or was killed leaves behind.
  const bool running = record.pid != 0 && !record.stopped && platform::processAlive(record.pid);
  std::vector<std::string> problems = agent::findProblems(record, now, running);
  problems.insert(problems.end(), readProblems.begin(), readProblems.end());
  const std::vector<std::string> warnings = agent::findWarnings(record);

  if (asJSON) {
    json::Value o = json::Value::object();
    o["enrolled"] = true;
    o["running"] = running;
    json::Value members = agent::statusJSON(record);
    for (auto& [key, value] : members.items()) o[key] = value;
    o["warnings"] = warnings;
    o["policy"] = cfg ? config::encodePolicy(cfg->policy) : json::Value(nullptr);
    o["problems"] = problems;
    console.out << json::encode(o) << "\n";
  } else {
    printText(console.out, record, running, now, problems, warnings, policyLine(cfg));
  }
  return Outcome::exit(problems.empty() ? kExitOk : kHealthProblem);
}

}  // namespace ivra::cli
