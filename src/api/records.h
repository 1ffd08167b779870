// The records the write-server's replies are decoded into.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace ivra::api {

// One pending command of the command list.
struct Command {
  std::string ID;
  std::string Command;                         // "listdir", "restore", "run-now", "estimate"
  json::Value Params = json::Value::object();  // absent or null in the reply: an empty object
  // Set when the entry cannot be carried out (a member of the wrong type, parameters nested
  // beyond json::kMaxDepth): the reason, reported as the command's error instead of running it.
  std::string Rejected;
};

// The reply to a job start.
struct StartResult {
  std::string JobID;
  std::string RepoPath;  // appended to the write-server base URL
  bool Waiting = false;  // the job cannot start now; nothing is run or ended
  std::string Reason;
};

// The reply to an estimate: the storage the server made available for it.
struct RepoMount {
  std::string RepoPath;
  std::string StorageID;  // given back with Release once the estimate is over
  bool Waiting = false;
  std::string Reason;
};

// The schedule reply.
struct ScheduleReply {
  std::string RepoNs;
  std::optional<schedule::Settings> Settings;  // none: nothing is scheduled
  std::string Timezone;                        // IANA name the schedule is read in
  std::vector<std::string> BackupPaths;        // replaces the agent's list of folders
};

// Each record from a decoded reply (a null value leaves the record as it was). The client reads
// job starts, the schedule and the command list strictly, estimates leniently.
Status decodeCommand(const json::Value& v, json::Mode m, Command& out);
Status decodeStartResult(const json::Value& v, json::Mode m, StartResult& out);
Status decodeRepoMount(const json::Value& v, json::Mode m, RepoMount& out);
Status decodeScheduleReply(const json::Value& v, json::Mode m, ScheduleReply& out);
// The pending commands under "commands", in the order received. One entry that breaks a rule
// does not hold up the others: in strict mode an object entry that fails to decode is kept with
// Rejected set (its id read on its own), and an entry with no id to report on (neither an
// object nor null, or rejected without a string id) is left out. A "commands" member that is not an
// array fails strictly.
Status decodeCommandList(const json::Value& v, json::Mode m, std::vector<Command>& out);

// The command-list reply read from its body (the first JSON value; what follows is ignored) and
// decoded strictly. A command whose parameters nest deeper than json::kMaxDepth is kept,
// without those parameters, and rejected; nesting that deep anywhere else fails the whole reply,
// as json::decodeFirst does.
Result<std::vector<Command>> readCommandList(std::string_view body);

}  // namespace ivra::api
