#include "api/records.h"

#include <absl/strings/match.h>

#include <string>

#include "util/utf8.h"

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

// Marks a command whose parameters the reader below cut off. A member name no JSON text of a
// well-behaved server holds; a server that sends it only gets its own command rejected.
constexpr std::string_view kTooDeepMarker = std::string_view("\0ivra:too-deep", 14);

std::string tooDeepReason() {
  return "command parameters nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
}

// Builds the command-list reply as json::decodeFirst would, with one difference: an array or
// object deeper than json::kMaxDepth inside one command is left out (its member reads as null)
// and the command is marked, so that the command can be rejected by its id while the others
// run. The server keeps listing a command until its result is reported, so failing the whole
// list would hold up every command behind it for good. Nesting that deep outside a command
// fails the whole reply.
class CommandListReader : public nlohmann::detail::json_sax_dom_parser<json::Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<json::Value>;

 public:
  explicit CommandListReader(json::Value& root) : Base(root, true) {}

  bool null() { return skip_ > 0 || Base::null(); }
  bool boolean(bool b) { return skip_ > 0 || Base::boolean(b); }
  bool number_integer(number_integer_t n) { return skip_ > 0 || Base::number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return skip_ > 0 || Base::number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& s) {
    return skip_ > 0 || Base::number_float(n, s);
  }
  bool string(string_t& s) { return skip_ > 0 || Base::string(s); }
  bool binary(binary_t& b) { return skip_ > 0 || Base::binary(b); }
  bool key(string_t& k) {
    if (skip_ > 0) return true;
    if (depth_ == 1) inList_ = absl::EqualsIgnoreCase(k, "commands");
    return Base::key(k);
  }
  bool start_object(std::size_t n) {
    if (!enter(kObject)) return false;
    return skip_ > 0 || Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (!enter(kArray)) return false;
    return skip_ > 0 || Base::start_array(n);
  }
  bool end_object() {
    if (skip_ > 0) return leaveSkipped();
    if (depth_ == kCommandDepth && inCommand_ && commandTooDeep_) {
      string_t marker(kTooDeepMarker);
      string_t reason = tooDeepReason();
      if (!Base::key(marker) || !Base::string(reason)) return false;
    }
    leave();
    return Base::end_object();
  }
  bool end_array() {
    if (skip_ > 0) return leaveSkipped();
    leave();
    return Base::end_array();
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  enum Kind { kObject, kArray };
  // The reply object is level 1, the list level 2, each command level 3.
  static constexpr int kCommandDepth = 3;

  bool enter(Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ + 1 > json::kMaxDepth) {
      if (!inCommand_) {
        tooDeep_ = true;
        return false;
      }
      commandTooDeep_ = true;
      skip_ = 1;
      return true;
    }
    ++depth_;
    if (depth_ == kCommandDepth && kind == kObject && inList_ && listIsArray_) {
      inCommand_ = true;
      commandTooDeep_ = false;
    }
    if (depth_ == 2) listIsArray_ = kind == kArray;
    return true;
  }
  void leave() {
    if (depth_ == kCommandDepth) inCommand_ = false;
    --depth_;
  }
  // Returns true: the skipped container's events never reach the tree.
  bool leaveSkipped() {
    --skip_;
    return true;
  }

  int depth_ = 0;
  int skip_ = 0;  // open containers being left out
  bool inList_ = false;
  bool listIsArray_ = false;
  bool inCommand_ = false;
  bool commandTooDeep_ = false;
  bool tooDeep_ = false;
};

// One object entry of the list; on failure in strict mode, rejected with the reason and with
// its id read on its own, so that the rejection can be reported.
void commandEntry(const json::Value& e, Mode m, Command& item) {
  if (Status st = decodeCommand(e, m, item); !st) {
    item = Command{};
    (void)json::decodeRecord(e, Mode::kLenient, {json::field("id", item.ID)});
    item.Rejected = st.error().message();
    return;
  }
  if (e.contains(std::string(kTooDeepMarker))) item.Rejected = tooDeepReason();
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
  json::Field commands{"commands", [&out](const json::Value& list, Mode mode) {
                         if (!list.is_array()) return false;
                         std::vector<Command> items;
                         for (const auto& e : list) {
                           Command item;
                           if (e.is_object()) {
                             commandEntry(e, mode, item);
                             if (!item.Rejected.empty() && item.ID.empty()) continue;
                           } else if (!e.is_null()) {
                             continue;  // nothing to carry out and no id to report on
                           }
                           items.push_back(std::move(item));
                         }
                         out = std::move(items);
                         return true;
                       }};
  return json::decodeRecord(v, m, {commands});
}

Result<std::vector<Command>> readCommandList(std::string_view body) {
  const std::string text = utf8::toValid(body);
  json::Value v;
  CommandListReader reader(v);
  bool complete = false;
  try {
    complete = json::Value::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  if (reader.tooDeep()) {
    return Error("json: document nested deeper than " + std::to_string(json::kMaxDepth) +
                 " levels");
  }
  if (!complete) return Error("json: invalid document");
  std::vector<Command> list;
  if (Status st = decodeCommandList(v, Mode::kStrict, list); !st) return st.error();
  return list;
}

}  // namespace ivra::api
