/*
 * Keeps the agent's status in memory, writes it to disk, and turns a stored status back into
 * something that can be judged. The recorder's event methods change record_ under mu_ and as a
 * rule finish in persistLocked, which decides whether a write is due and then writes the detail
 * file, the metrics and the record, in that order. The record is written with shortened texts; the
 * full ones go to the detail file, and a reader gets them back by calling decodeStatusRecord first
 * and mergeStatusDetail on its result. findProblems and findWarnings work on such a StatusRecord
 * alone, without the recorder. Methods ending in Locked expect the caller to hold mu_ already.
 */
#include "agent/status_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/certificates.h"
#include "agent/deferral.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/self.h"
#include "schedule/next_due.h"
#include "schedule/zone.h"
#include "util/log.h"
#include "util/printable.h"

namespace ivra::agent {
namespace {

using platform::EventId;

// Each event goes to the platform's event log with the severity its id is documented with.
void tellEvent(EventId id, const std::string& text) {
  platform::writeEvent(id, platform::severityOf(id), text);
}

// An absent time is written as null instead of being left out, so the member is there whatever the
// state. timeFrom turns null back into no time.
json::Value timeJSON(const std::optional<absl::Time>& t) {
  return t ? json::Value(rfc3339(*t)) : json::Value(nullptr);
}

// A missing member, a null and a value of another type all give no time, so a damaged member costs
// that one fact and not the whole record.
std::optional<absl::Time> timeFrom(const json::Value& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return parseRfc3339(it->get<std::string>());
}

std::string textFrom(const json::Value& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing or non-numeric members read as 0, so a caller that must tell "absent" from "zero" has to
// look at the member itself, as progressFrom does for secondsRemaining.
std::int64_t intFrom(const json::Value& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  // Checked before the cast below, because converting a NaN, an infinity or a double beyond the
  // 64-bit range to an integer is undefined. The bound 9e18 lies just under the largest
  // std::int64_t, about 9.22e18.
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  // Integers are read as integers, since a double holds them exactly only up to 2^53. A fractional
  // number loses its fraction: 2.7 becomes 2.
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(d);
}

// Elements that are not strings are skipped, so the result can be shorter than the stored array.
std::vector<std::string> textsFrom(const json::Value& o, const char* name) {
  std::vector<std::string> out;
  auto it = o.find(name);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The pointer refers into o, so it holds only while o lives and is not changed. Null stands for
// both a missing member and one that is not an object.
const json::Value* objectFrom(const json::Value& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

// A slot whose job has never run gets the same members as any other, filled with nulls, empty
// texts and zeros. slotFrom recognizes that shape and leaves `last` unset.
json::Value slotJSON(const SlotRecord& s) {
  json::Value o = json::Value::object();
  const JobRecord* last = s.last ? &*s.last : nullptr;
  o["lastRun"] = last ? timeJSON(last->start) : json::Value(nullptr);
  o["lastEnd"] = last ? timeJSON(last->end) : json::Value(nullptr);
  o["lastResult"] = last ? json::Value(last->result) : json::Value(nullptr);
  o["lastSuccess"] = timeJSON(s.lastSuccess);
  o["kind"] = last ? last->kind : "";
  o["jobId"] = last ? last->jobID : "";
  o["snapshot"] = last ? last->stats.SnapshotID : "";
  o["error"] = last ? last->error : "";
  o["unreadableFiles"] = last ? last->unreadableFiles : 0;
  o["unreadable"] = last ? last->unreadable : std::vector<std::string>{};
  o["missingPaths"] = last ? last->missingPaths : std::vector<std::string>{};
  o["stats"] = restic::toJSON(last ? last->stats : restic::Stats{});
  if (s.deferred) {
    o["deferred"] = json::Value{{"reason", s.deferred->reason},
                                {"since", rfc3339(s.deferred->since)},
                                {"until", rfc3339(s.deferred->until)}};
  } else {
    o["deferred"] = nullptr;
  }
  return o;
}

// Reverses slotJSON. The last success and the deferral are read before the check for a job,
// because a slot can have either of them without a last job.
SlotRecord slotFrom(const json::Value& o) {
  SlotRecord s;
  s.lastSuccess = timeFrom(o, "lastSuccess");
  if (const json::Value* d = objectFrom(o, "deferred")) {
    auto since = timeFrom(*d, "since"), until = timeFrom(*d, "until");
    // A deferral needs both of its times; with one missing or unreadable it is dropped whole.
    if (since && until) s.deferred = Deferral{textFrom(*d, "reason"), *since, *until};
  }
  // Without a start time and a result there was no job, only the filler slotJSON writes for an
  // empty slot. Returning here keeps `last` unset, which findProblems and findWarnings take as
  // "nothing to tell".
  if (!timeFrom(o, "lastRun") && textFrom(o, "lastResult").empty()) return s;
  JobRecord j;
  j.start = timeFrom(o, "lastRun");
  j.end = timeFrom(o, "lastEnd");
  j.result = textFrom(o, "lastResult");
  j.kind = textFrom(o, "kind");
  j.jobID = textFrom(o, "jobId");
  j.error = textFrom(o, "error");
  j.unreadableFiles = intFrom(o, "unreadableFiles");
  j.unreadable = textsFrom(o, "unreadable");
  j.missingPaths = textsFrom(o, "missingPaths");
  if (const json::Value* st = objectFrom(o, "stats")) {
    j.stats.FilesNew = intFrom(*st, "files_new");
    j.stats.FilesChanged = intFrom(*st, "files_changed");
    j.stats.BytesAdded = intFrom(*st, "bytes_added");
    auto d = st->find("duration");
    if (d != st->end() && d->is_number()) j.stats.Duration = d->get<double>();
  }
  // The snapshot id comes from the slot's own member, not from the stats object, so it survives
  // even when the stats are missing.
  j.stats.SnapshotID = textFrom(o, "snapshot");
  s.last = std::move(j);
  return s;
}

// The running job with how far it has come: percentDone in percent, one decimal; the counts
// as restic gave them. Before restic's first status line the progress members are null, and
// secondsRemaining is null until restic can tell.
json::Value currentJSON(const RunningJob& j) {
  json::Value o = json::Value::object();
  o["kind"] = j.kind;
  o["jobId"] = j.jobID;
  o["command"] = j.command;
  o["started"] = rfc3339(j.start);
  const restic::Progress* p = j.progress ? &*j.progress : nullptr;
  // One lambda serves the four counts through a pointer to member, and gives null for each while
  // there is no progress yet.
  auto count = [p](std::int64_t restic::Progress::*member) {
    return p ? json::Value(p->*member) : json::Value(nullptr);
  };
  // percentDone is held as a fraction. Multiplying by 1000, rounding and dividing by 10 leaves one
  // decimal: 0.4567 becomes 456.7, then 457, then 45.7.
  o["percentDone"] = p ? json::Value(std::round(p->percentDone * 1000) / 10) : json::Value(nullptr);
  o["filesDone"] = count(&restic::Progress::filesDone);
  o["totalFiles"] = count(&restic::Progress::totalFiles);
  o["bytesDone"] = count(&restic::Progress::bytesDone);
  o["totalBytes"] = count(&restic::Progress::totalBytes);
  o["secondsRemaining"] =
      p && p->secondsRemaining ? json::Value(*p->secondsRemaining) : json::Value(nullptr);
  return o;
}

// percentDone decides whether there is any progress: currentJSON writes it as null before the
// first status line, and then no Progress is made, rather than one full of zeros.
std::optional<restic::Progress> progressFrom(const json::Value& o) {
  auto pct = o.find("percentDone");
  if (pct == o.end() || !pct->is_number()) return std::nullopt;
  restic::Progress p;
  // Back from percent to a fraction, 45.7 to 0.457. The clamp keeps an out-of-range stored number
  // between 0 and 1.
  p.percentDone = std::clamp(pct->get<double>() / 100, 0.0, 1.0);
  p.filesDone = intFrom(o, "filesDone");
  p.totalFiles = intFrom(o, "totalFiles");
  p.bytesDone = intFrom(o, "bytesDone");
  p.totalBytes = intFrom(o, "totalBytes");
  auto left = o.find("secondsRemaining");
  // Tested here because intFrom would turn a null into 0, which would read as "no time left"
  // instead of "not known".
  if (left != o.end() && left->is_number()) p.secondsRemaining = intFrom(o, "secondsRemaining");
  return p;
}

// The names double as slot keys: findProblems looks each one up in the record's slots. The order
// is fixed because scheduleSeen compares the old and new lists element by element to see a change.
std::vector<std::string> enabledKinds(const schedule::Settings& s) {
  std::vector<std::string> out;
  if (s.MonthlyEnabled) out.emplace_back("month");
  if (s.WeeklyAlternateEnabled) out.emplace_back("week");
  if (s.DailyAlternateEnabled) out.emplace_back("day");
  if (s.ContinuousEnabled) out.emplace_back("continuous");
  return out;
}

}  // namespace

// Rounds down to one unit, and changes unit late enough to stay telling: 45 seconds is "45s", 119
// minutes "119m", 120 minutes "2h", 47 hours 59 minutes "47h", 48 hours "2d". A negative age, as a
// clock set back can give, is shown as "0s".
std::string ageText(absl::Duration d) {
  if (d < absl::ZeroDuration()) d = absl::ZeroDuration();
  auto mins = absl::ToInt64Minutes(d);
  if (mins < 1) return fmt::format("{}s", absl::ToInt64Seconds(d));
  if (mins < 120) return fmt::format("{}m", mins);
  if (mins < 48 * 60) return fmt::format("{}h", mins / 60);
  return fmt::format("{}d", mins / (24 * 60));
}

namespace {

// Whole days from now until t, rounded down; negative once t has passed.
std::int64_t daysLeft(absl::Time t, absl::Time now) {
  // floor rather than a plain cast, which rounds toward zero: 36 hours ahead gives 1, 5 hours
  // ahead gives 0, and 12 hours past gives -1 where a cast would give 0.
  return static_cast<std::int64_t>(std::floor(absl::ToDoubleHours(t - now) / 24));
}

// The certificate problem or warning text for one certificate, "" while it is far from expiry.
std::string expiryText(const char* which, const std::optional<absl::Time>& t, absl::Time now) {
  // A missing expiry also gives "", so a non-empty result proves that t is set;
  // checkCertificatesLocked relies on this when it dereferences the time afterwards.
  if (!t || *t - now >= kCertificateWarning) return "";
  if (*t <= now) return fmt::format("{} certificate expired on {}", which, utcDate(*t));
  return fmt::format("{} certificate expires on {} ({} days left)", which, utcDate(*t),
                     daysLeft(*t, now));
}

// A known command's name as the outcome line starts with it; anything else the write-server
// sends is quoted, so that its words cannot begin a line that passes for another.
std::string commandLabel(const std::string& name) {
  // Known names come back unchanged, and callers use that as the test for a known command:
  // commandLabel(name) == name. A new command has to be added to this list, or its outcomes are
  // filed under "other".
  for (const char* known : {"listdir", "estimate", "restore", "run-now"}) {
    if (name == known) return name;
  }
  return "command " + quoteText(name);
}

}  // namespace

// Compares the last success with the last failure. Success at 10:00 and failure at 10:05 is
// unreachable; equal times count as reachable. Before the first successful call the answer is
// false, even if nothing has failed yet.
bool StatusRecord::reachable() const {
  return lastContact && (!lastContactFailure || *lastContact >= *lastContactFailure);
}

// Writes the record as it is given, full texts included; encodeStatusRecord passes it through
// publicRecord first. Member names here must match those decodeStatusRecord reads, since a name
// that differs is silently read as a default.
json::Value statusJSON(const StatusRecord& r) {
  json::Value o = json::Value::object();
  o["pid"] = r.pid;
  o["starting"] = r.starting;
  o["startError"] = r.startError;
  o["lockProblem"] = r.lockProblem;
  o["started"] = timeJSON(r.started);
  o["stopped"] = timeJSON(r.stopped);
  o["updated"] = timeJSON(r.updated);
  o["version"] = r.version;
  o["clientId"] = r.clientID;
  o["writeServer"] = r.writeServer;
  o["lastContact"] = timeJSON(r.lastContact);
  o["lastContactFailure"] = timeJSON(r.lastContactFailure);
  o["lastContactError"] = r.lastContactError;
  o["refusal"] = r.refusal;
  json::Value kinds = json::Value::object();
  // Goes by the fixed list of slots, not by r.slots, so a slot that has never had a job still
  // appears, and one outside the list is left out.
  for (const char* slot : kSlots) {
    auto it = r.slots.find(slot);
    kinds[slot] = slotJSON(it != r.slots.end() ? it->second : SlotRecord{});
  }
  o["kinds"] = std::move(kinds);
  // currentJob has always meant a backup; a restore shows in `current` alone.
  if (r.current && r.current->slot != kRestoreSlot) {
    // Here `kind` carries the slot and `cycle` the job's kind, while in `current` the member
    // `kind` is the job's kind. A run-now job of kind "day" therefore has a different `kind` in
    // the two objects.
    o["currentJob"] = json::Value{{"kind", r.current->slot},
                                  {"cycle", r.current->kind},
                                  {"jobId", r.current->jobID},
                                  {"started", rfc3339(r.current->start)}};
  } else {
    o["currentJob"] = nullptr;
  }
  if (r.current) {
    o["current"] = currentJSON(*r.current);
  } else {
    // Null rather than absent, so a reader can tell an idle agent without testing for the member.
    o["current"] = nullptr;
  }
  json::Value waiting = json::Value::array();
  for (const WaitingCommand& w : r.waiting) waiting.push_back({{"id", w.id}, {"name", w.name}});
  o["waiting"] = std::move(waiting);
  if (r.currentCommand) {
    o["currentCommand"] = json::Value{{"name", r.currentCommand->name},
                                      {"id", r.currentCommand->id},
                                      {"since", rfc3339(r.currentCommand->since)}};
  } else {
    o["currentCommand"] = nullptr;
  }
  o["scheduleKnown"] = r.scheduleKnown;
  o["enabledKinds"] = r.enabled;
  o["nextDue"] = timeJSON(r.nextDue);
  o["backupPaths"] = r.backupPaths;
  o["certificateExpires"] = timeJSON(r.certificateExpires);
  o["caExpires"] = timeJSON(r.caExpires);
  json::Value commands = json::Value::object();
  for (const auto& [name, c] : r.commands) {
    commands[name] = json::Value{{"id", c.id}, {"at", timeJSON(c.at)}, {"outcome", c.outcome}};
  }
  o["commands"] = std::move(commands);
  json::Value hooks = json::Value::object();
  for (const auto& [slot, byHook] : r.hooks) {
    json::Value h = json::Value::object();
    for (const auto& [hook, rec] : byHook) {
      h[hook] = json::Value{{"at", timeJSON(rec.at)}, {"error", rec.error}};
    }
    hooks[slot] = std::move(h);
  }
  o["hooks"] = std::move(hooks);
  return o;
}

namespace {

// The fixed phrase that stands for a job's error where everyone reads it.
std::string publicJobError(const JobRecord& j) {
  // Tested before the job id, because a waiting job without an id would otherwise be told of as
  // one that did not start.
  if (j.result == "waiting") return "waiting for storage";
  return j.jobID.empty() ? "did not start" : "ended with an error";
}

// Replaces any start error whatever its text. It stays non-empty on purpose of the readers:
// findProblems and mergeStatusDetail both take a non-empty startError as the sign of a failed
// start.
constexpr const char* kPublicStartError = "restic not usable";

}  // namespace

// Works on a copy, so the recorder keeps the full texts for the detail file. What is shortened
// here must be carried by encodeStatusDetail and put back by mergeStatusDetail, so the three
// functions change together.
StatusRecord publicRecord(const StatusRecord& r) {
  StatusRecord p = r;
  p.lastContactError.clear();
  if (!p.startError.empty()) p.startError = kPublicStartError;
  for (auto& [name, slot] : p.slots) {
    if (!slot.last) continue;
    // Only the names go; the count in unreadableFiles stays, so findWarnings can still say how
    // many files were not read.
    slot.last->unreadable.clear();
    if (slot.last->result != "ok") slot.last->error = publicJobError(*slot.last);
  }
  for (auto& [name, c] : p.commands) {
    // Cuts "error: <text>" as commandOutcomeLocked builds it down to the bare word. Outcomes of
    // commands that succeeded, such as "3 folders", pass unchanged unless they begin with "error".
    if (c.outcome.rfind("error", 0) == 0) c.outcome = "error";
  }
  // A command's name is the write-server's word until the agent knows it.
  if (p.currentCommand && commandLabel(p.currentCommand->name) != p.currentCommand->name) {
    // The same word under which commandOutcomeLocked files the outcome of a command it does not
    // know.
    p.currentCommand->name = "other";
  }
  return p;
}

std::string encodeStatusRecord(const StatusRecord& r) {
  return json::encodeIndented(statusJSON(publicRecord(r))) + "\n";
}

// Holds the texts publicRecord shortens, each with what is needed to recognize the event it
// belongs to: the failure time for the contact error, the end time for a job, the id for a
// command.
std::string encodeStatusDetail(const StatusRecord& r) {
  json::Value o = json::Value::object();
  o["lastContactFailure"] = timeJSON(r.lastContactFailure);
  o["lastContactError"] = r.lastContactError;
  o["startError"] = r.startError;
  json::Value kinds = json::Value::object();
  for (const auto& [name, slot] : r.slots) {
    // A slot without a job has no text to add and no end time to be matched by.
    if (!slot.last) continue;
    kinds[name] = json::Value{{"lastEnd", timeJSON(slot.last->end)},
                              {"error", slot.last->error},
                              {"unreadable", slot.last->unreadable}};
  }
  o["kinds"] = std::move(kinds);
  json::Value commands = json::Value::object();
  for (const auto& [name, c] : r.commands) {
    commands[name] = json::Value{{"id", c.id}, {"outcome", c.outcome}};
  }
  o["commands"] = std::move(commands);
  if (r.currentCommand) {
    o["currentCommand"] =
        json::Value{{"id", r.currentCommand->id}, {"name", r.currentCommand->name}};
  }
  return json::encodeIndented(o) + "\n";
}

// The record and the details are separate files and may come from different writes, so a text is
// taken over only when its event matches the one in r; otherwise the short text stays. If the
// details cannot be parsed or are not an object, r is left untouched and the error is returned.
Status mergeStatusDetail(StatusRecord& r, const std::string& text) {
  auto v = json::decodeFirst(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("status detail is not a JSON object");
  const json::Value& o = *v;
  // The record must have a failure time of its own; without that test two missing times would
  // compare equal and a text would be attached to no failure.
  if (r.lastContactFailure && timeFrom(o, "lastContactFailure") == r.lastContactFailure) {
    r.lastContactError = textFrom(o, "lastContactError");
  }
  // There is no time or id to match a start error by, so it is enough that both sides have one. A
  // record whose start error was cleared does not get an old one back.
  if (!r.startError.empty() && !textFrom(o, "startError").empty()) {
    r.startError = textFrom(o, "startError");
  }
  if (const json::Value* kinds = objectFrom(o, "kinds")) {
    for (const auto& [name, k] : kinds->items()) {
      auto it = r.slots.find(name);
      if (!k.is_object() || it == r.slots.end() || !it->second.last) continue;
      JobRecord& last = *it->second.last;
      // Ties the text to one particular run. If the record already shows a run that ended at 14:00
      // and the details still describe the one from 13:00, the details are passed over. A job
      // without an end time is never matched.
      if (!last.end || timeFrom(k, "lastEnd") != last.end) continue;
      last.error = textFrom(k, "error");
      last.unreadable = textsFrom(k, "unreadable");
    }
  }
  if (const json::Value* commands = objectFrom(o, "commands")) {
    for (const auto& [name, c] : commands->items()) {
      auto it = r.commands.find(name);
      // Commands are keyed by name, so a second "restore" replaces the first; the id tells whether
      // the detail is about the same one.
      if (!c.is_object() || it == r.commands.end() || it->second.id != textFrom(c, "id")) continue;
      it->second.outcome = textFrom(c, "outcome");
    }
  }
  if (const json::Value* cmd = objectFrom(o, "currentCommand")) {
    if (r.currentCommand && r.currentCommand->id == textFrom(*cmd, "id")) {
      r.currentCommand->name = textFrom(*cmd, "name");
    }
  }
  return OkStatus();
}

// Fails only when the text cannot be parsed or is not an object. Beyond that, each missing or
// mistyped member falls back to its empty value, so a partly filled record can still be judged.
Result<StatusRecord> decodeStatusRecord(const std::string& text) {
  auto v = json::decodeFirst(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("status record is not a JSON object");
  const json::Value& o = *v;
  StatusRecord r;
  r.pid = intFrom(o, "pid");
  auto starting = o.find("starting");
  // Only a real boolean true counts; a missing member or any other type reads as false.
  r.starting = starting != o.end() && starting->is_boolean() && starting->get<bool>();
  r.startError = textFrom(o, "startError");
  r.lockProblem = textFrom(o, "lockProblem");
  r.started = timeFrom(o, "started");
  r.stopped = timeFrom(o, "stopped");
  r.updated = timeFrom(o, "updated");
  r.version = textFrom(o, "version");
  r.clientID = textFrom(o, "clientId");
  r.writeServer = textFrom(o, "writeServer");
  r.lastContact = timeFrom(o, "lastContact");
  r.lastContactFailure = timeFrom(o, "lastContactFailure");
  r.lastContactError = textFrom(o, "lastContactError");
  r.refusal = textFrom(o, "refusal");
  if (const json::Value* kinds = objectFrom(o, "kinds")) {
    for (const auto& [name, slot] : kinds->items()) {
      if (slot.is_object()) r.slots[name] = slotFrom(slot);
    }
  }
  // Read first and then overwritten by `current` below when that is usable. It has neither command
  // nor progress, so it serves for a record that carries currentJob alone.
  if (const json::Value* cur = objectFrom(o, "currentJob")) {
    if (auto start = timeFrom(*cur, "started")) {
      r.current = RunningJob{textFrom(*cur, "kind"), textFrom(*cur, "cycle"),
                             textFrom(*cur, "jobId"), *start};
    }
  }
  if (const json::Value* cur = objectFrom(o, "current")) {
    if (auto start = timeFrom(*cur, "started")) {
      const std::string kind = textFrom(*cur, "kind"), command = textFrom(*cur, "command");
      // `current` does not store the slot, so it is worked out from the command: kind "day" with
      // command "run-now" belongs to the run-now slot, while kind "day" with no command belongs to
      // the slot "day".
      const std::string slot = command == "run-now"   ? kRunNowSlot
                               : command == "restore" ? kRestoreSlot
                                                      : kind;
      r.current =
          RunningJob{slot, kind, textFrom(*cur, "jobId"), *start, command, progressFrom(*cur)};
    }
  }
  if (auto w = o.find("waiting"); w != o.end() && w->is_array()) {
    for (const auto& e : *w) {
      if (e.is_object()) r.waiting.push_back({textFrom(e, "id"), textFrom(e, "name")});
    }
  }
  if (const json::Value* cmd = objectFrom(o, "currentCommand")) {
    // RunningCommand needs a start time, so a command whose `since` cannot be read is dropped
    // instead of getting an invented one. The running job above is treated the same way.
    if (auto since = timeFrom(*cmd, "since")) {
      r.currentCommand = RunningCommand{textFrom(*cmd, "name"), textFrom(*cmd, "id"), *since};
    }
  }
  auto known = o.find("scheduleKnown");
  r.scheduleKnown = known != o.end() && known->is_boolean() && known->get<bool>();
  r.enabled = textsFrom(o, "enabledKinds");
  r.nextDue = timeFrom(o, "nextDue");
  r.backupPaths = textsFrom(o, "backupPaths");
  r.certificateExpires = timeFrom(o, "certificateExpires");
  r.caExpires = timeFrom(o, "caExpires");
  if (const json::Value* commands = objectFrom(o, "commands")) {
    for (const auto& [name, c] : commands->items()) {
      if (!c.is_object()) continue;
      r.commands[name] =
          CommandRecord{textFrom(c, "id"), timeFrom(c, "at"), textFrom(c, "outcome")};
    }
  }
  if (const json::Value* hooks = objectFrom(o, "hooks")) {
    for (const auto& [slot, byHook] : hooks->items()) {
      if (!byHook.is_object()) continue;
      for (const auto& [hook, h] : byHook.items()) {
        // An entry that is no object is skipped; the slot's map is created only when there is a
        // hook to put into it.
        if (h.is_object())
          r.hooks[slot][hook] = HookRecord{timeFrom(h, "at"), textFrom(h, "error")};
      }
    }
  }
  return r;
}

// `running` has to come from the caller, because a process that was killed leaves its last record
// behind unchanged. For an agent that is not running, the checks on start-up, contact and overdue
// backups are left out; failed backups, failed after-backup hooks and expiring certificates are
// still told.
std::vector<std::string> findProblems(const StatusRecord& r, absl::Time now, bool running) {
  std::vector<std::string> out;
  if (!running) {
    // A start that failed ends the process: say why it did not get through.
    out.push_back(r.starting && !r.startError.empty()
                      ? "agent not running: its start failed: " + r.startError
                      : std::string("agent not running"));
  }
  if (running && r.starting) {
    // The loops have not begun: nothing below applies yet.
    if (!r.startError.empty()) {
      // A known start error is told at once; a start that is merely slow becomes a problem only
      // after kContactProblemAfter.
      out.push_back("agent not started: " + r.startError);
    } else if (r.started && now - *r.started > kContactProblemAfter) {
      out.push_back(fmt::format("agent still starting after {}", ageText(now - *r.started)));
    }
  }
  if (running && !r.lockProblem.empty()) out.push_back(r.lockProblem);
  if (running && !r.starting) {
    // Before the first contact the silence is measured from the start, so a fresh agent gets the
    // full kContactProblemAfter before it is reported. If neither time is known, nothing is said.
    std::optional<absl::Time> since = r.lastContact ? r.lastContact : r.started;
    // A backup, estimate or restore holds the loops up, so while one runs only a call that
    // failed tells of a lost contact; the work reports its own outcome.
    const bool busy = r.current.has_value() || r.currentCommand.has_value();
    // With the last contact beyond the limit, an idle agent is reported whether or not a call
    // failed. A busy one is reported only if a failure came after that contact, since reachable()
    // stays true while no call has failed.
    if (since && now - *since > kContactProblemAfter && (!busy || !r.reachable())) {
      std::string text =
          r.lastContact ? fmt::format("no contact with the write-server for {}",
                                      ageText(now - *r.lastContact))
                        : fmt::format("no contact with the write-server since the start {} ago",
                                      ageText(now - *r.started));
      if (!r.lastContactError.empty()) text += ": " + r.lastContactError;
      out.push_back(std::move(text));
    }
    // Told without waiting for kContactProblemAfter: a refusal does not pass by itself the way a
    // short network gap does.
    if (!r.refusal.empty() && !r.reachable()) out.push_back(r.refusal);
  }
  auto failure = [](const std::string& slot, const JobRecord& last) {
    return fmt::format("last {} backup {}: {}", slot,
                       last.result == "waiting" ? "did not run" : "failed", last.error);
  };
  // Remembered for the overdue check further down, so that a failing kind is not reported a second
  // time as a backup that never started.
  bool kindFailing = false;
  // Only kinds that are enabled now are looked at, so a failure of a kind that was since switched
  // off no longer counts as a problem.
  for (const auto& kind : r.enabled) {
    auto it = r.slots.find(kind);
    if (it == r.slots.end() || !it->second.last) continue;
    const JobRecord& last = *it->second.last;
    if (last.result == "ok") continue;
    kindFailing = true;
    out.push_back(failure(kind, last));
  }
  // An ordered backup that failed stays a problem until a later backup of the machine, ordered
  // or scheduled, succeeds.
  if (auto it = r.slots.find(kRunNowSlot);
      it != r.slots.end() && it->second.last && it->second.last->result != "ok") {
    const JobRecord& last = *it->second.last;
    // Looks through every slot, run-now included, for a success strictly later than the failed
    // run's end. If run-now failed at 10:00, a daily success at 09:00 changes nothing, and one at
    // 13:00 ends the problem. Without an end time the failure stands.
    const bool mended = std::any_of(r.slots.begin(), r.slots.end(), [&](const auto& s) {
      return s.second.lastSuccess && last.end && *s.second.lastSuccess > *last.end;
    });
    if (!mended) out.push_back(failure(kRunNowSlot, last));
  }
  // Due, and no job in all that time: the schedule loop is stuck, or its kinds never reach a
  // job. A failing kind waits out its delay, and is told of above; a deferred one waits by the
  // policy, until a deadline health shows beside it.
  const bool deferring = std::any_of(r.slots.begin(), r.slots.end(),
                                     [](const auto& s) { return s.second.deferred.has_value(); });
  // Each condition excludes a state in which no job is expected or the reason is already told.
  // nextDue is unset while no settings are known, and then nothing can be overdue.
  if (running && !r.starting && !r.current && !kindFailing && !deferring && r.nextDue &&
      now - *r.nextDue > kOverdueAfter) {
    out.push_back(fmt::format("scheduled backup overdue: due since {} ({} ago), no job started",
                              rfc3339(*r.nextDue), ageText(now - *r.nextDue)));
  }
  // A before-backup hook's failure is its job's, told above; an after-backup one leaves the
  // job's result alone and is told here, until the hook next succeeds.
  for (const auto& [slot, byHook] : r.hooks) {
    for (const auto& [hook, h] : byHook) {
      // Keys have the form "<phase>/<name>", as hookRan builds them; the slash in the prefix
      // limits the match to exactly this phase.
      if (!h.error.empty() && hook.rfind("after-backup/", 0) == 0) {
        out.push_back(fmt::format("last {} backup: {}", slot, h.error));
      }
    }
  }
  // Runs for a stopped agent too: the expiry dates are stored in the record, and only `now` moves
  // on.
  for (auto [which, t] :
       {std::pair{"client", r.certificateExpires}, std::pair{"CA", r.caExpires}}) {
    if (std::string text = expiryText(which, t, now); !text.empty()) out.push_back(text);
  }
  return out;
}

// Unlike findProblems this goes through all of kSlots, so a kind that is no longer enabled still
// shows the warnings of its last job.
std::vector<std::string> findWarnings(const StatusRecord& r) {
  std::vector<std::string> out;
  for (const char* slot : kSlots) {
    auto it = r.slots.find(slot);
    if (it == r.slots.end() || !it->second.last) continue;
    const JobRecord& last = *it->second.last;
    if (last.unreadableFiles > 0) {
      std::string text =
          fmt::format("last {} backup: {} {} could not be read", slot, last.unreadableFiles,
                      last.unreadableFiles == 1 ? "file" : "files");
      std::string named;
      for (const auto& f : last.unreadable) named += (named.empty() ? "" : ", ") + f;
      // The names are missing when the record was read without its details, as publicRecord
      // removes them; the warning then gives the count alone.
      if (!named.empty()) {
        // The list can hold fewer names than the count. With 3 unread files of which 2 are named,
        // the text ends in "a, b, …".
        if (last.unreadableFiles > static_cast<std::int64_t>(last.unreadable.size())) {
          named += ", …";
        }
        text += ": " + named;
      }
      out.push_back(std::move(text));
    }
    for (const auto& p : last.missingPaths) {
      out.push_back(
          fmt::format("last {} backup: backup path {} does not exist on this machine", slot, p));
    }
  }
  return out;
}

std::string statusRecordPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "status.json"});
}

std::string metricsPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "ivra-agent.prom"});
}

// Kept apart from the public record, in the state folder: persistLocked writes this file with mode
// 0600, the record and the metrics with 0644.
std::string statusDetailPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "state", "status-detail.json"});
}

StatusRecorder::StatusRecorder(RecorderOptions options) : options_(std::move(options)) {}

// Returns a copy made under the lock, so the caller can read it at leisure while events go on
// changing the original.
StatusRecord StatusRecorder::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// A wall clock set back since the last write (a resume, a time sync) makes the write due: the
// rhythm starts over from the new time instead of waiting for the clock to come back.
bool StatusRecorder::writeDue(absl::Time t, std::chrono::milliseconds interval) const {
  // The first write is always due. With an interval of 60 seconds and a last write at 12:00:00,
  // 12:00:59 is too early, 12:01:00 is due, and so is 11:58:00 after the clock was set back.
  return !lastWrite_ || t < *lastWrite_ || t - *lastWrite_ >= absl::FromChrono(interval);
}

// The caller holds mu_, and holds it through the file writes, so files on disk follow the order of
// the events. With `changed` the write happens now; without it only once idleWrite has passed,
// which keeps `updated` moving on a quiet agent without a write per call.
void StatusRecorder::persistLocked(bool changed) {
  const absl::Time t = now();
  // Comes before both early returns, so certificates are checked and warned of even when there is
  // no data folder or no write is due.
  checkCertificatesLocked(t);
  if (options_.dataDir.empty()) return;
  if (!changed && !writeDue(t, options_.idleWrite)) return;
  // Set before anything is encoded, so the written record carries the time of its own write.
  // lastWrite_ moves on even if the write then fails, so the next try comes with the next change
  // or interval and not with every call.
  record_.updated = t;
  lastWrite_ = t;
  // The texts first, where administrators alone read them; the record that refers to them last.
  // Without them (a read-only state folder) the facts are still written.
  Status detail =
      platform::replaceFile(statusDetailPath(options_.dataDir), encodeStatusDetail(record_), 0600);
  // Warned of once per run of failures: detailFailing_ remembers the last result and is updated
  // even when the recorder is not to tell anything.
  if (!detail && !detailFailing_ && options_.tell) {
    log::warnf("status details not written ({}): {}", statusDetailPath(options_.dataDir),
               detail.error().message());
  }
  detailFailing_ = !detail;
  // The metrics first: a monitor that sees the record change finds the numbers that go with it.
  Status st = platform::replaceFile(metricsPath(options_.dataDir), metricsText(record_), 0644);
  // When the metrics cannot be written, the record is not tried either, and one status stands for
  // both files in the messages below.
  if (st) {
    st = platform::replaceFile(statusRecordPath(options_.dataDir), encodeStatusRecord(record_),
                               0644);
  }
  if (!st && !writeFailing_ && options_.tell) {
    log::warnf("status record not written ({}): {}", options_.dataDir, st.error().message());
  }
  if (st && writeFailing_ && options_.tell) log::printf("status record written again");
  writeFailing_ = !st;
}

// Called on every persistLocked; the checks at the top keep it from reading the certificate files
// each time.
void StatusRecorder::checkCertificatesLocked(absl::Time t) {
  if (cfg_.CertPath.empty() && cfg_.CAPath.empty()) return;
  // Returns before lastCertCheck_ is set, so the calls made during start-up do not use up the
  // first check.
  if (record_.starting) return;  // looked at, and warned of, once the agent has started
  if (lastCertCheck_ && t - *lastCertCheck_ < absl::FromChrono(options_.certificateCheck)) return;
  lastCertCheck_ = t;
  auto read = [](const std::string& path) -> std::optional<absl::Time> {
    // A path that is empty and a certificate that cannot be read both give no date. The old date
    // is then replaced by none, and no warning follows.
    if (path.empty()) return std::nullopt;
    auto e = certificateExpiry(path);
    return e ? std::optional<absl::Time>(*e) : std::nullopt;
  };
  record_.certificateExpires = read(cfg_.CertPath);
  record_.caExpires = read(cfg_.CAPath);
  if (!options_.tell) return;
  for (auto [which, exp] :
       {std::pair{"client", record_.certificateExpires}, std::pair{"CA", record_.caExpires}}) {
    std::string text = expiryText(which, exp, t);
    if (text.empty()) continue;
    // exp holds a time here, because expiryText returns "" for a missing one. Nothing remembers
    // that a warning was given, so it is repeated at each check while the certificate stays within
    // the warning span.
    const bool expired = *exp <= t;
    text += "; 'ivra-agent install' enrolls this machine again for new certificates";
    if (expired) {
      log::errorf("{}", text);
      tellEvent(EventId::kCertificateExpired, text);
    } else {
      log::warnf("{}", text);
      tellEvent(EventId::kCertificateExpiring, text);
    }
  }
}

// Written before the agent is up, so that a start that hangs or fails leaves a trace. `starting`
// stays true until started() clears it, and findProblems skips the contact and overdue checks for
// as long.
void StatusRecorder::starting(const config::Config& cfg, const std::string& version) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  record_.pid = platform::currentPid();
  record_.starting = true;
  record_.startError.clear();
  record_.started = now();
  record_.stopped.reset();
  record_.version = version;
  record_.clientID = cfg.ClientID;
  record_.writeServer = cfg.WriteBaseURL;
  persistLocked(true);
}

// Leaves `starting` true. That is how findProblems knows the start never got through, and why
// stopped() then sends no stop event.
void StatusRecorder::startFailed(const Error& error) {
  std::lock_guard lock(mu_);
  record_.startError = error.message();
  persistLocked(true);
}

// The agent carries on without the lock, so this is noted beside the normal status. Neither
// starting() nor started() clears it, and it stays a problem for as long as the agent runs.
void StatusRecorder::lockNotTaken(const Error& error) {
  std::lock_guard lock(mu_);
  record_.lockProblem = "running without the run lock: " + error.message();
  if (options_.tell) log::warnf("{}", record_.lockProblem);
  persistLocked(true);
}

void StatusRecorder::started(const config::Config& cfg, const std::string& version) {
  std::lock_guard lock(mu_);
  cfg_ = cfg;
  record_.pid = platform::currentPid();
  // Has to be read before `starting` is cleared on the next line; the other way round the start
  // time would be replaced every time.
  if (!record_.starting) record_.started = now();  // a start told of as starting keeps its time
  record_.starting = false;
  record_.startError.clear();
  record_.stopped.reset();
  record_.version = version;
  record_.clientID = cfg.ClientID;
  record_.writeServer = cfg.WriteBaseURL;
  if (options_.tell) {
    tellEvent(EventId::kStarted, fmt::format("ivra-agent {} started (client {}, write-server {})",
                                             version, cfg.ClientID, cfg.WriteBaseURL));
  }
  // Forgetting the last check makes the persistLocked below look at the certificates of the new
  // configuration at once, now that `starting` no longer holds it back.
  lastCertCheck_.reset();
  persistLocked(true);
}

void StatusRecorder::stopped() {
  std::lock_guard lock(mu_);
  record_.stopped = now();
  // No job outlives the agent in the record; otherwise a stopped agent would still show one as
  // running.
  record_.current.reset();
  // A start that failed told of no start either.
  if (options_.tell && !record_.starting) {
    tellEvent(EventId::kStopped, "ivra-agent stopped");
  }
  persistLocked(true);
}

void StatusRecorder::contactOk() {
  std::lock_guard lock(mu_);
  // Taken before lastContact is set, which would make it false. It differs from inOutage_ on the
  // very first contact: reachable() is false then, so the record is written at once, but there was
  // no outage and no "reachable again" event is sent.
  const bool wasDown = !record_.reachable();
  const bool hadOutage = inOutage_;
  record_.lastContact = now();
  record_.refusal.clear();
  // The last failure's time and text are kept; reachable() goes by which time is later, so they
  // need no clearing.
  inOutage_ = false;
  if (hadOutage && options_.tell) {
    tellEvent(EventId::kContactRestored,
              "write-server " + record_.writeServer + " reachable again");
  }
  // An ordinary successful call changes nothing but the contact time, and waits for the idle
  // rhythm.
  persistLocked(wasDown);
}

// Called for each failed call, but the events go out only at the start of an outage or when the
// refusal text changes. inOutage_ marks the outage until contactOk ends it.
void StatusRecorder::contactFailed(const Error& error) {
  std::lock_guard lock(mu_);
  // Kept before any change, so that the tests below can tell a new explanation from one already
  // given.
  const std::string refusalBefore = record_.refusal;
  const bool wasUp = !inOutage_;
  record_.lastContactFailure = now();
  record_.lastContactError = error.message();
  const Refusal refusal = classifyRefusal(error.message());
  // A refused machine stays refused until a call succeeds: a refused handshake does not always
  // end in the alert's words (a reset or a broken pipe may come first), and the explanation is
  // said once per outage, not each time the wording changes back.
  if (refusal != Refusal::kNone) {
    record_.refusal = refusalExplanation(refusal, record_.certificateExpires);
  }
  inOutage_ = true;
  if (options_.tell) {
    // Beside the first failure line of an outage (or when the reason turns into a refusal):
    // the failure lines themselves stay as log readers know them.
    if (!record_.refusal.empty() && record_.refusal != refusalBefore) {
      log::errorf("{}", record_.refusal);
      // Of the refusals, only an expired certificate has an event of its own; the others are sent
      // as a lost contact.
      tellEvent(refusal == Refusal::kCertificateExpired ? EventId::kCertificateExpired
                                                        : EventId::kContactLost,
                record_.refusal);
    } else if (wasUp) {
      tellEvent(EventId::kContactLost,
                "cannot reach write-server " + record_.writeServer + ": " + error.message());
    }
  }
  // The second and later failures of the same outage do not force a write; the newer time and text
  // reach the files at the next write that is due.
  persistLocked(wasUp || record_.refusal != refusalBefore);
}

// Called twice in a schedule pass, when the reply arrives and after the pass's jobs. `done` maps
// each kind to the day it last ran, so the second call moves nextDue past the jobs that have just
// succeeded.
void StatusRecorder::scheduleSeen(const api::ScheduleReply& reply,
                                  const std::map<std::string, std::string>& done) {
  std::lock_guard lock(mu_);
  // A full copy, to compare with afterwards; the record is written at once only if something a
  // reader would see has changed.
  const StatusRecord before = record_;
  record_.scheduleKnown = true;
  if (reply.Settings) {
    // A reply without settings leaves the agent's paths as they were, and so the record.
    record_.backupPaths = reply.BackupPaths;
    record_.enabled = enabledKinds(*reply.Settings);
    record_.nextDue =
        schedule::NextDue(now(), schedule::zoneOrLocal(reply.Timezone), *reply.Settings, done);
  } else {
    // With no settings no kind is expected to run, so old failures of scheduled kinds and an old
    // due time must not go on being reported.
    record_.enabled.clear();
    record_.nextDue.reset();
  }
  // The first reply counts as a change even if all its lists are empty, because scheduleKnown
  // itself turns true.
  const bool changed = before.enabled != record_.enabled || before.nextDue != record_.nextDue ||
                       before.backupPaths != record_.backupPaths || !before.scheduleKnown;
  persistLocked(changed);
}

// Takes the list as it is, even an empty one, in step with Agent::refreshPaths, which replaces its
// own paths whether or not the reply has settings.
void StatusRecorder::pathsSeen(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  const bool changed = record_.backupPaths != paths;
  record_.backupPaths = paths;
  persistLocked(changed);
}

void StatusRecorder::jobStarted(const std::string& slot, const std::string& kind,
                                const std::string& jobID, std::size_t paths) {
  std::lock_guard lock(mu_);
  record_.current = RunningJob{slot, kind, jobID, now()};
  // The command is what lets decodeStatusRecord find the run-now slot again, as `current` does not
  // store the slot.
  if (slot == kRunNowSlot) record_.current->command = "run-now";
  if (options_.tell) {
    log::printf("starting job {} ({}){}: {} {}", kind, jobID,
                slot == kRunNowSlot ? " for run-now" : "", paths, paths == 1 ? "path" : "paths");
  }
  persistLocked(true);
}

namespace {

// Everything other than "battery" is worded as a metered link, so a further reason needs its own
// case here.
std::string reasonText(const std::string& reason) {
  return reason == "battery" ? "on battery" : "on a metered link";
}

}  // namespace

// May be called again for a deferral that goes on. The times are refreshed each time, but the log
// line, the event and the immediate write come only when the deferral is new or its reason has
// changed.
void StatusRecorder::deferralBegan(const std::string& kind, const std::string& reason,
                                   absl::Time since, absl::Time until) {
  std::lock_guard lock(mu_);
  std::optional<Deferral>& d = record_.slots[kind].deferred;
  // Worked out before d is overwritten. The lookup above creates the slot if needed, so a kind can
  // be deferred before it has ever run.
  const bool fresh = !d || d->reason != reason;
  d = Deferral{reason, since, until};
  if (fresh && options_.tell) {
    const std::string text = fmt::format("deferred job {}: {}; runs anyway after {}", kind,
                                         reasonText(reason), deadlineText(until));
    log::printf("{}", text);
    tellEvent(EventId::kBackupDeferred, text);
  }
  persistLocked(fresh);
}

void StatusRecorder::deferralEnded(const std::string& kind, bool overdue) {
  std::lock_guard lock(mu_);
  auto it = record_.slots.find(kind);
  // Ending a deferral that does not exist does nothing, so callers need not check first.
  if (it == record_.slots.end() || !it->second.deferred) return;
  // A copy, because the reset below destroys the reason and start time that the log lines need.
  const Deferral d = *it->second.deferred;
  it->second.deferred.reset();
  if (options_.tell) {
    if (overdue) {
      log::printf(
          "deferred job {} runs now, still {}: deferred since {}, the longest the policy "
          "allows",
          kind, reasonText(d.reason), deadlineText(d.since));
    } else {
      log::printf("deferral of job {} ended: no longer {}", kind, reasonText(d.reason));
    }
  }
  persistLocked(true);
}

void StatusRecorder::jobEnded(const std::string& slot, const std::string& kind,
                              const std::string& jobID, const JobEnd& end) {
  std::lock_guard lock(mu_);
  const absl::Time t = now();
  JobRecord job;
  job.kind = kind;
  job.jobID = jobID;
  // The start is known only if this very job was announced through jobStarted. The id must not be
  // empty, because a running restore has an empty one and would match. A job that never started
  // gets the same time for start and end.
  job.start = record_.current && record_.current->jobID == jobID && !jobID.empty()
                  ? record_.current->start
                  : t;
  job.end = t;
  job.result = end.result;
  job.stats = end.stats;
  job.error = end.error;
  job.unreadableFiles = end.unreadableFiles;
  job.unreadable = end.unreadable;
  job.missingPaths = end.missingPaths;
  SlotRecord& s = record_.slots[slot];
  // Replaces only the last job. lastSuccess survives a failure, and a deferral on the slot is left
  // for deferralEnded.
  s.last = job;
  if (end.result == "ok") s.lastSuccess = t;
  // Comes after the start time was taken from it above.
  record_.current.reset();
  if (options_.tell) {
    const std::string what =
        jobID.empty() ? fmt::format("backup {}", kind) : fmt::format("backup {} ({})", kind, jobID);
    if (end.result == "ok") {
      tellEvent(EventId::kBackupOk, what + ": ok, snapshot " + end.stats.SnapshotID);
    } else {
      tellEvent(EventId::kBackupFailed, what + ": " + end.result + ": " + end.error);
    }
    if (end.unreadableFiles > 0) {
      // The log has its line from the job, which names the files; the event log the count.
      tellEvent(EventId::kFilesUnread,
                fmt::format("{}: {} {} could not be read", what, end.unreadableFiles,
                            end.unreadableFiles == 1 ? "file" : "files"));
    }
  }
  persistLocked(true);
}

// Drops the results of the phase's previous run, so that a hook that has since been removed does
// not leave its old error standing. It does not write; the change goes out with the next write.
void StatusRecorder::hookPhaseStarted(const std::string& slot, std::string_view phase) {
  std::lock_guard lock(mu_);
  auto it = record_.hooks.find(slot);
  if (it == record_.hooks.end()) return;
  // The slash belongs to the prefix so that one phase cannot match another whose name merely
  // begins with the same letters.
  const std::string prefix = std::string(phase) + "/";
  std::erase_if(it->second, [&prefix](const auto& h) { return h.first.starts_with(prefix); });
  if (it->second.empty()) record_.hooks.erase(it);
}

void StatusRecorder::hookRan(const std::string& slot, std::string_view phase,
                             const std::string& name, const std::string& error) {
  std::lock_guard lock(mu_);
  // A success is recorded too, with an empty error, and so replaces an earlier failure of the same
  // hook.
  record_.hooks[slot][fmt::format("{}/{}", phase, name)] = HookRecord{now(), error};
  // A failed before-backup hook sends no event of its own, since it shows as the job's failure in
  // jobEnded.
  if (options_.tell && !error.empty() && phase == "after-backup") {
    tellEvent(EventId::kHookFailed, error);
  }
  persistLocked(true);
}

// Fills two places: `waiting`, which readers see, and pending_, which keeps the name and detail
// until commandOutcomeLocked needs them for the outcome.
void StatusRecorder::queueCommandLocked(const std::string& id, const std::string& name,
                                        const json::Value& params) {
  PendingCommand p{name, ""};
  // Tolerates parameters that are no object or lack the member, and gives "" for both.
  auto text = [&params](const char* member) {
    auto it = params.is_object() ? params.find(member) : params.end();
    return params.is_object() && it != params.end() && it->is_string() ? it->get<std::string>()
                                                                       : std::string();
  };
  if (name == "restore") {
    // A restore without a target is shown as going into "/", so that the outcome line always names
    // a place.
    p.detail = text("target").empty() ? "/" : text("target");
  } else if (name == "listdir") {
    p.detail = text("path");
  }
  pending_[id] = p;
  record_.waiting.push_back({id, name});
  if (options_.tell) log::printf("received {} ({})", commandLabel(name), id);
}

// Moves a command from waiting to handling. An id that is not waiting is ignored, so a repeated
// start cannot list it twice.
void StatusRecorder::startCommandLocked(const std::string& id) {
  auto it = std::find_if(record_.waiting.begin(), record_.waiting.end(),
                         [&id](const WaitingCommand& w) { return w.id == id; });
  if (it == record_.waiting.end()) return;
  handling_.push_back(RunningCommand{it->name, id, now()});
  // Only after the name was copied, because erasing makes `it` invalid.
  record_.waiting.erase(it);
  // Several commands can be in hand at once; the one begun first is shown until it ends.
  record_.currentCommand = handling_.front();
}

// For a command that is handled at once: both steps happen under one lock and one write, so no
// reader sees it waiting.
void StatusRecorder::commandReceived(const std::string& id, const std::string& name,
                                     const json::Value& params) {
  std::lock_guard lock(mu_);
  queueCommandLocked(id, name, params);
  startCommandLocked(id);
  persistLocked(true);
}

void StatusRecorder::commandQueued(const std::string& id, const std::string& name,
                                   const json::Value& params) {
  std::lock_guard lock(mu_);
  queueCommandLocked(id, name, params);
  persistLocked(true);
}

void StatusRecorder::commandStarted(const std::string& id) {
  std::lock_guard lock(mu_);
  startCommandLocked(id);
  persistLocked(true);
}

void StatusRecorder::restoreStarted() {
  std::lock_guard lock(mu_);
  // A restore has no job id, and its slot keeps it out of currentJob, which means a backup.
  record_.current = RunningJob{kRestoreSlot, "restore", "", now(), "restore"};
  persistLocked(true);
}

void StatusRecorder::restoreEnded() {
  std::lock_guard lock(mu_);
  // Clears only a restore, so a backup that has taken its place in `current` stays.
  if (!record_.current || record_.current->slot != kRestoreSlot) return;
  record_.current.reset();
  persistLocked(true);
}

// Progress arrives often. Memory is updated each time, so record() is current, while the files are
// written at most once per progressWrite, counted from the last write of any cause.
void StatusRecorder::jobProgress(const restic::Progress& progress) {
  std::lock_guard lock(mu_);
  if (!record_.current) return;
  record_.current->progress = progress;
  if (options_.dataDir.empty()) return;
  const absl::Time t = now();
  if (!writeDue(t, options_.progressWrite)) return;
  // Passed as a change because its own interval was already checked; with false, idleWrite would
  // decide instead.
  persistLocked(true);
}

void StatusRecorder::commandDone(const std::string& id, const json::Value& result) {
  std::lock_guard lock(mu_);
  std::string text = "done";
  auto it = pending_.find(id);
  // Looked up before commandOutcomeLocked, which removes the entry. For an id that is not pending
  // the name is empty and the outcome is plain "done".
  const std::string name = it != pending_.end() ? it->second.name : "";
  if (name == "estimate" && result.is_object()) {
    text = fmt::format("{} bytes, {} new files", result.value("bytes", std::int64_t{0}),
                       result.value("filesNew", std::int64_t{0}));
  } else if (name == "listdir" && result.is_object()) {
    auto dirs = result.find("dirs");
    // Counts the listed folders if the result has them, otherwise uses the number given in
    // `folders`.
    std::size_t n = dirs != result.end() && dirs->is_array()
                        ? dirs->size()
                        : static_cast<std::size_t>(result.value("folders", 0));
    text = fmt::format("{} {}", n, n == 1 ? "folder" : "folders");
  }
  commandOutcomeLocked(id, true, text);
}

void StatusRecorder::commandFailed(const std::string& id, const std::string& error) {
  std::lock_guard lock(mu_);
  commandOutcomeLocked(id, false, error);
}

// The single end for both outcomes. An unknown id is accepted: p stays empty, the outcome is filed
// under "other", and the log names the command by its id alone.
void StatusRecorder::commandOutcomeLocked(const std::string& id, bool ok, const std::string& text) {
  PendingCommand p;
  if (auto it = pending_.find(id); it != pending_.end()) {
    p = it->second;
    pending_.erase(it);
  }
  // Removed from both lists, because a command can end while still waiting, without ever having
  // been started.
  std::erase_if(record_.waiting, [&id](const WaitingCommand& w) { return w.id == id; });
  std::erase_if(handling_, [&id](const RunningCommand& c) { return c.id == id; });
  if (handling_.empty()) {
    record_.currentCommand.reset();
  } else {
    // The next oldest command still in hand takes the place of the one that ended.
    record_.currentCommand = handling_.front();
  }
  // Only the names the agent knows get a record of their own: a write-server cannot grow it.
  std::string key = commandLabel(p.name) == p.name ? p.name : "other";
  // The leading "error" is what publicRecord looks for when it shortens the outcome, so the two
  // must stay in step.
  const std::string outcome = ok ? text : "error: " + text;
  record_.commands[key] = CommandRecord{id, now(), outcome};
  if (options_.tell) {
    std::string head = p.name.empty() ? fmt::format("command ({})", id)
                                      : fmt::format("{} ({})", commandLabel(p.name), id);
    if (p.name == "restore") head += " into " + p.detail;
    // A listing without a path is one of the top level, worded as "the drives".
    if (p.name == "listdir") head += " of " + (p.detail.empty() ? "the drives" : p.detail);
    if (ok) {
      log::printf("{}: {}", head, text);
    } else {
      log::warnf("{}: error: {}", head, text);
    }
  }
  persistLocked(true);
}

}  // namespace ivra::agent
