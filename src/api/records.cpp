#include "api/records.h"

namespace ivra::api {
namespace {

using json::Mode;

json::Field settingsField(std::string_view name, std::optional<schedule::Settings>& out) {
  return {name, [&out](const json::Value& v, Mode m) {
            if (!v.is_object()) return false;
            schedule::Settings s;
            if (!schedule::decodeSettings(v, m, s)) return false;
            out = std::move(s);
            return true;
          }};
}

json::Field objectField(std::string_view name, json::Value& out) {
  return {name, [&out](const json::Value& v, Mode) {
            if (!v.is_object()) return false;
            out = v;
            return true;
          }};
}

}  // namespace

Status decodeCommand(const json::Value& v, Mode m, Command& out) {
  return json::decodeRecord(v, m,
                            {json::field("id", out.ID), json::field("command", out.Command),
                             objectField("params", out.Params)});
}

Status decodeStartResult(const json::Value& v, Mode m, StartResult& out) {
  return json::decodeRecord(
      v, m,
      {json::field("jobId", out.JobID), json::field("repoPath", out.RepoPath),
       json::field("waiting", out.Waiting), json::field("reason", out.Reason)});
}

Status decodeRepoMount(const json::Value& v, Mode m, RepoMount& out) {
  return json::decodeRecord(
      v, m,
      {json::field("repoPath", out.RepoPath), json::field("storageId", out.StorageID),
       json::field("waiting", out.Waiting), json::field("reason", out.Reason)});
}

Status decodeScheduleReply(const json::Value& v, Mode m, ScheduleReply& out) {
  return json::decodeRecord(
      v, m,
      {json::field("repoNs", out.RepoNs), settingsField("schedule", out.Settings),
       json::field("timezone", out.Timezone), json::field("backupPaths", out.BackupPaths)});
}

Status decodeCommandList(const json::Value& v, Mode m, std::vector<Command>& out) {
  return json::decodeRecord(v, m, {json::recordListField<Command>("commands", out, decodeCommand)});
}

}  // namespace ivra::api
