// The write-server operations: one request each through doRequest, and the reply turned into
// plain results.
#include <fmt/format.h>

#include "api/client.h"
#include "util/percent.h"

namespace ivra::api {
namespace {

using json::Mode;

// Lenient replies: a body that is not JSON leaves every flag false.
bool lenientFlag(const std::string& body, std::string_view member) {
  bool flag = false;
  Result<json::Value> v = json::decodeFirst(body);
  if (v) (void)json::decodeRecord(*v, Mode::kLenient, {json::field(member, flag)});
  return flag;
}

// An id from the server as one segment of a request path. Bytes a path segment may hold as they
// are (letters, digits, "-._~!$&'()*+,;=:@") pass unchanged; any other byte ("/", "?", "#", "%",
// blanks, controls, non-ASCII) is percent-encoded, and so is a segment of dots alone, so an id can
// never add a segment, climb out of its collection or start a query or fragment.
std::string segment(std::string_view id) {
  const bool dotsOnly = id.find_first_not_of('.') == std::string_view::npos;
  return percentEncode(id, dotsOnly ? "" : "-._~!$&'()*+,;=:@");
}

// A reply other than the one expected, as "<what>: <status>". A server that says it is too busy
// (429) or whose gateway finds it away (502, 503, 504) makes the error one worth waiting for,
// with the wait the server asked for.
Error statusError(std::string_view what, const HttpReply& r) {
  const bool busy = r.statusCode == 429 || r.statusCode == 502 || r.statusCode == 503 ||
                    r.statusCode == 504;
  Error e(std::string(what) + ": " + r.status, busy ? ErrorKind::kUnavailable : ErrorKind::kOther);
  if (busy && r.retryAfter) return std::move(e).withRetryAfter(*r.retryAfter);
  return e;
}

json::Sorted storageObject(const std::string& storageID) {
  json::Sorted m = json::Sorted::object();
  m["storageId"] = storageID;
  return m;
}

json::Sorted kindObject(const std::string& kind, const std::string& storageID) {
  json::Sorted m = json::Sorted::object();
  m["kind"] = kind;
  if (!storageID.empty()) m["storageId"] = storageID;
  return m;
}

}  // namespace

Result<std::string> Client::Password(const Context& ctx) const {
  Result<HttpReply> r = doRequest(ctx, "GET", "/_ivra/password");
  if (!r) return r.error();
  if (r->statusCode != 200) return statusError("password", *r);
  return std::move(r->body);
}

Result<ScheduleReply> Client::Schedule(const Context& ctx) const {
  Result<HttpReply> r = doRequest(ctx, "GET", "/_ivra/schedule");
  if (!r) return r.error();
  if (r->statusCode != 200) return statusError("schedule", *r);
  Result<json::Value> v = json::decodeFirst(r->body);
  if (!v) return v.error();
  ScheduleReply out;
  if (Status st = decodeScheduleReply(*v, Mode::kStrict, out); !st) return st.error();
  return out;
}

Result<std::vector<Command>> Client::Commands(const Context& ctx) const {
  Result<HttpReply> r = doRequest(ctx, "GET", "/_ivra/commands");
  if (!r) return r.error();
  if (r->statusCode != 200) return statusError("commands", *r);
  return readCommandList(r->body);
}

Status Client::ReportCommand(const Context& ctx, const std::string& commandID,
                             const std::string& status, const json::Value& result,
                             const std::string& errorText) const {
  // Members in ascending key order, the result kept exactly as the caller built it.
  json::Value req = json::Value::object();
  req["error"] = errorText;
  req["result"] = result;
  req["status"] = status;
  Result<HttpReply> r =
      doRequest(ctx, "POST", "/_ivra/commands/" + segment(commandID) + "/result", req);
  if (!r) return r.error();
  return OkStatus();
}

Status Client::ReportDoneEncoded(const Context& ctx, const std::string& commandID,
                                 std::string resultJson) const {
  // The same bytes ReportCommand writes: members in ascending key order, compact.
  constexpr std::string_view kHead = R"({"error":"","result":)";
  constexpr std::string_view kTail = R"(,"status":"done"})";
  resultJson.reserve(kHead.size() + resultJson.size() + kTail.size());
  resultJson.insert(0, kHead);
  resultJson.append(kTail);
  Result<HttpReply> r =
      send(ctx, "POST", "/_ivra/commands/" + segment(commandID) + "/result", std::move(resultJson));
  if (!r) return r.error();
  return OkStatus();
}

Result<StartResult> Client::StartJob(const Context& ctx, const std::string& kind,
                                     const std::string& storageID) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/jobs", kindObject(kind, storageID));
  if (!r) return r.error();
  if (r->statusCode != 200) return statusError("start job", *r);
  Result<json::Value> v = json::decodeFirst(r->body);
  if (!v) return v.error();
  StartResult out;
  if (Status st = decodeStartResult(*v, Mode::kStrict, out); !st) return st.error();
  return out;
}

Status Client::Leave(const Context& ctx) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/leave", json::Sorted::object());
  if (!r) return r.error();
  return OkStatus();
}

Result<RepoMount> Client::Estimate(const Context& ctx, const std::string& kind,
                                   const std::string& storageID) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/estimate", kindObject(kind, storageID));
  if (!r) return r.error();
  RepoMount out;
  if (Result<json::Value> v = json::decodeFirst(r->body); v) {
    (void)decodeRepoMount(*v, Mode::kLenient, out);
  }
  return out;
}

Result<bool> Client::Mount(const Context& ctx, const std::string& storageID) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/mount", storageObject(storageID));
  if (!r) return r.error();
  if (r->statusCode == 403) return Error("forbidden storage");
  return lenientFlag(r->body, "waiting");
}

Status Client::Release(const Context& ctx, const std::string& storageID) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/release", storageObject(storageID));
  if (!r) return r.error();
  return OkStatus();
}

Result<bool> Client::Keepalive(const Context& ctx, const std::string& jobID) const {
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/jobs/" + segment(jobID) + "/keepalive",
                                  json::Sorted::object());
  if (!r) return r.error();
  if (r->statusCode == 404) return true;  // the server no longer knows the job
  return lenientFlag(r->body, "abort");
}

Status Client::EndJob(const Context& ctx, const std::string& jobID, const std::string& status,
                      const restic::Stats& stats, const std::string& errorText) const {
  // Built in ascending key order by hand, because the stats record keeps its own field order.
  json::Value req = json::Value::object();
  req["error"] = errorText;
  req["stats"] = restic::toJSON(stats);
  req["status"] = status;
  Result<HttpReply> r = doRequest(ctx, "POST", "/_ivra/jobs/" + segment(jobID) + "/end", req);
  if (!r) return r.error();
  return OkStatus();
}

}  // namespace ivra::api
