// The eleven write-server operations: the exact requests they send and how each reads the
// replies it may get.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <functional>

#include "api_fixture.h"
#include "support/raw_tls_server.h"

namespace ivra::api {
namespace {

using ::testing::StartsWith;

using testing::RecordedRequest;
using testing::Reply;

Context bg() { return Context::background(); }

// Sends each operation once, some with several kinds of argument, and compares method, target and
// body byte for byte.
TEST_F(ApiTest, OperationsSendExactRequests) {
  startServer();
  struct Case {
    const char* name;
    std::function<bool(const Client&)> call;  // true when the call succeeded
    std::string method, target;
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  };
  // The values differ from one another, so a swapped pair of fields would show in the expected
  // body of the "end job" case.
  restic::Stats stats{1, 2, 3, "abc", 1.5};
  // This type keeps members in the order they were added: "path" stays before "dirs" inside the
  // result, although the object around it is written in alphabetical order.
  json::Value listing = json::Value::object();
  listing["path"] = "C:\\Users";
  listing["dirs"] = json::Value::array({"a", "b"});
  // An empty storage id is treated in two ways. Starting a job and asking for an estimate leave
  // the member out, while a mount sends it as an empty string. The listing and the stats are
  // captured by reference and so must outlive the loop below.
  const std::vector<Case> cases = {
      {"password", [](const Client& c) { return c.Password(bg()).ok(); }, "GET", "/_ivra/password",
       std::nullopt},
      {"schedule", [](const Client& c) { return c.Schedule(bg()).ok(); }, "GET", "/_ivra/schedule",
       std::nullopt},
      {"commands", [](const Client& c) { return c.Commands(bg()).ok(); }, "GET", "/_ivra/commands",
       std::nullopt},
      {"report done",
       [&](const Client& c) { return c.ReportCommand(bg(), "c1", "done", listing, "").ok(); },
       "POST", "/_ivra/commands/c1/result",
       R"({"error":"","result":{"path":"C:\\Users","dirs":["a","b"]},"status":"done"})"},
      {"report error",
       [](const Client& c) {
         // The slash in the id becomes %2F, so the id stays one segment of the path. The error
         // text has the same three signs escaped in JSON, and the absent result is sent as null
         // instead of being dropped.
         return c.ReportCommand(bg(), "c/2", "error", nullptr, "no <such> & path").ok();
       },
       "POST", "/_ivra/commands/c%2F2/result",
       R"({"error":"no \u003csuch\u003e \u0026 path","result":null,"status":"error"})"},
      // Ids from the server stay one path segment: neither a slash, a query, a fragment nor a
      // segment of dots can steer the request elsewhere; what a segment may hold passes as is.
      {"keepalive of a dotted id", [](const Client& c) { return c.Keepalive(bg(), "..").ok(); },
       "POST", "/_ivra/jobs/%2E%2E/keepalive", "{}"},
      {"end of an id with a query and a fragment",
       [](const Client& c) { return c.EndJob(bg(), "j?x=1#f %", "ok", {}, "").ok(); }, "POST",
       "/_ivra/jobs/j%3Fx=1%23f%20%25/end",
       R"({"error":"","stats":{"files_new":0,"files_changed":0,"bytes_added":0,)"
       R"("snapshot_id":"","duration":0},"status":"ok"})"},
      {"report of an id with what a segment may hold",
       [](const Client& c) {
         // The dot passes unchanged here because the segment holds more than dots; the id ".."
         // above had both of its dots encoded.
         return c.ReportCommand(bg(), "a.b-c_d~e:f@g", "done", nullptr, "").ok();
       },
       "POST", "/_ivra/commands/a.b-c_d~e:f@g/result",
       R"({"error":"","result":null,"status":"done"})"},
      {"start job scheduled", [](const Client& c) { return c.StartJob(bg(), "day", "").ok(); },
       "POST", "/_ivra/jobs", R"({"kind":"day"})"},
      {"start job on storage",
       [](const Client& c) { return c.StartJob(bg(), "continuous", "st-1").ok(); }, "POST",
       "/_ivra/jobs", R"({"kind":"continuous","storageId":"st-1"})"},
      {"leave", [](const Client& c) { return c.Leave(bg()).ok(); }, "POST", "/_ivra/leave", "{}"},
      {"estimate", [](const Client& c) { return c.Estimate(bg(), "week", "").ok(); }, "POST",
       "/_ivra/estimate", R"({"kind":"week"})"},
      {"estimate on storage",
       [](const Client& c) { return c.Estimate(bg(), "month", "st-2").ok(); }, "POST",
       "/_ivra/estimate", R"({"kind":"month","storageId":"st-2"})"},
      {"mount without storage", [](const Client& c) { return c.Mount(bg(), "").ok(); }, "POST",
       "/_ivra/mount", R"({"storageId":""})"},
      {"release", [](const Client& c) { return c.Release(bg(), "st-3").ok(); }, "POST",
       "/_ivra/release", R"({"storageId":"st-3"})"},
      {"keepalive", [](const Client& c) { return c.Keepalive(bg(), "j-9").ok(); }, "POST",
       "/_ivra/jobs/j-9/keepalive", "{}"},
      {"end job", [&](const Client& c) { return c.EndJob(bg(), "j-9", "ok", stats, "").ok(); },
       "POST", "/_ivra/jobs/j-9/end",
       R"({"error":"","stats":{"files_new":1,"files_changed":2,"bytes_added":3,)"
       R"("snapshot_id":"abc","duration":1.5},"status":"ok"})"},
      {"end job before restic ran",
       [](const Client& c) { return c.EndJob(bg(), "j-9", "error", {}, "no password").ok(); },
       "POST", "/_ivra/jobs/j-9/end",
       R"({"error":"no password","stats":{"files_new":0,"files_changed":0,"bytes_added":0,)"
       R"("snapshot_id":"","duration":0},"status":"error"})"},
  };
  // Every request gets a 200 with an empty object, which every operation accepts.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    server_->enqueue(Reply::json("{}"));
    EXPECT_TRUE(tc.call(*client_));
    // Each operation must send exactly one request, so after case i the server has seen i + 1 and
    // request(i) belongs to this case. The check stops the test on a mismatch, since the index
    // would no longer fit the later cases.
    ASSERT_EQ(server_->requestCount(), i + 1);
    RecordedRequest req = server_->request(i);
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    // A request with a body must declare JSON; one without must not carry a Content-Type at all.
    if (tc.body) {
      EXPECT_EQ(req.body, *tc.body);
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.hasHeader("Content-Type"));
    }
  }
}

// One reply given to an operation, and what the caller gets back.
struct ReplyCase {
  const char* name;
  Reply reply;
  std::string want;  // the result printed, or "error: <message>"
};

// The str overloads turn each result type into one line of text, so that a single runner can
// compare them all. Failures share the prefix "error: ", which keeps them apart from the values
// the tables expect.
std::string str(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }
// Two questions are asked here: r says whether the call succeeded, and *r is the answer it gave. A
// successful "false" must not be printed as an error.
std::string str(const Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().message();
}
std::string str(const Status& r) { return r ? "ok" : "error: " + r.error().message(); }
// Prints the four fields separated by bars, with nothing between the bars for an empty one. A
// started job reads "j1|/ns/repo|false|".
std::string str(const Result<StartResult>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("{}|{}|{}|{}", r->JobID, r->RepoPath, r->Waiting, r->Reason);
}
std::string str(const Result<RepoMount>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("{}|{}|{}|{}", r->RepoPath, r->StorageID, r->Waiting, r->Reason);
}
// A rejected command prints its id and the reason in place of its name and parameters, so a table
// can show that it stayed in the list at its own position.
std::string str(const Result<std::vector<Command>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s = "[";
  for (const auto& c : *r) {
    if (c.Rejected.empty()) {
      s += fmt::format("{}:{}:{};", c.ID, c.Command, json::encode(c.Params));
    } else {
      s += fmt::format("{}:rejected({});", c.ID, c.Rejected);
    }
  }
  return s + "]";
}
// A schedule that is absent prints as "none", which differs from one whose fields are empty. The
// four switches are joined without separators in the order continuous, daily, weekly, monthly, so
// "truetruefalsetrue" means that the weekly one is off.
std::string str(const Result<ScheduleReply>& r) {
  if (!r) return "error: " + r.error().message();
  std::string settings = "none";
  if (r->Settings) {
    const auto& s = *r->Settings;
    settings = fmt::format("{}/{}/{}/{}{}{}{}", s.Weekdays, s.BackupTime,
                           fmt::join(s.Holidays, ","), s.ContinuousEnabled, s.DailyAlternateEnabled,
                           s.WeeklyAlternateEnabled, s.MonthlyEnabled);
  }
  return fmt::format("{}|{}|{}|{}", r->RepoNs, settings, r->Timezone,
                     fmt::join(r->BackupPaths, ","));
}

Reply text(int status, std::string body) { return Reply::text(status, std::move(body)); }
Reply js(std::string body, int status = 200) { return Reply::json(std::move(body), status); }

// Adds a table runner to the API fixture: it feeds one reply to one call and compares the printed
// result.
class OperationReplies : public ApiTest {
 protected:
  // The return type of the call picks the str overload, so one template serves all operations.
  // Each reply is queued right before its call, which keeps replies and cases in step as long as
  // an operation sends one request. The server is started afresh on each run, so a test may call
  // this several times.
  template <typename Call>
  void run(const std::vector<ReplyCase>& cases, Call call) {
    startServer();
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      server_->enqueue(tc.reply);
      std::string got = str(call(*client_));
      if (tc.want.rfind("error: json", 0) == 0) {
        // Decoding errors keep the JSON reader's own wording; only their origin is fixed.
        EXPECT_EQ(got.rfind("error: json", 0), 0u) << got;
      } else {
        EXPECT_EQ(got, tc.want);
      }
    }
  }
};

// The password is the raw body. The leading space and the final newline belong to it and must not
// be trimmed, and an empty body is a successful empty password, not an error.
TEST_F(OperationReplies, Password) {
  run({{"body kept whole", text(200, " s3cret\n"), " s3cret\n"},
       {"empty", text(200, ""), ""},
       {"other status", text(401, "who?"), "error: password: 401 Unauthorized"}},
      [](const Client& c) { return c.Password(bg()); });
}

// Missing members become empty values, unknown ones are ignored, and member names match in any
// case. A member of the wrong type fails the whole reply, even when it lies inside the schedule
// object.
TEST_F(OperationReplies, Schedule) {
  // The text after the closing brace makes the body as a whole invalid JSON. The reply is still
  // accepted, because reading stops at the end of the first value.
  const std::string full =
      R"({"repoNs":"ns1","timezone":"Europe/Berlin","backupPaths":["C:\\Data","D:\\"],)"
      R"("schedule":{"weekdays":31,"backupTime":"21:00","holidays":["2025-12-24"],)"
      R"("continuousEnabled":true,"dailyAlternateEnabled":true,"weeklyAlternateEnabled":false,)"
      R"("monthlyEnabled":true},"extra":1} trailing text is never read)";
  run({{"full", js(full), "ns1|31/21:00/2025-12-24/truetruefalsetrue|Europe/Berlin|C:\\Data,D:\\"},
       {"schedule null", js(R"({"repoNs":"n","schedule":null,"timezone":"UTC"})"), "n|none|UTC|"},
       {"schedule missing", js(R"({"backupPaths":[]})"), "|none||"},
       {"member names in another case", js(R"({"RepoNs":"x","TIMEZONE":"UTC"})"), "x|none|UTC|"},
       {"other status", js("{}", 503), "error: schedule: 503 Service Unavailable"},
       {"not JSON", text(200, "<html>"), "error: json"},
       {"wrong type", js(R"({"backupPaths":"C:\\"})"), "error: json"},
       {"wrong type inside the schedule", js(R"({"schedule":{"weekdays":"all"}})"), "error: json"}},
      [](const Client& c) { return c.Schedule(bg()); });
}

// The commands keep the order of the reply, here 2, 1, 3, and are not sorted by id. Parameters
// that are missing or null are both given to the caller as an empty object.
TEST_F(OperationReplies, Commands) {
  run({{"listed in order",
        js(R"({"commands":[{"id":"2","command":"restore","params":{"snapshot":"s"}},)"
           R"({"id":"1","command":"listdir"},{"id":"3","command":"run-now","params":null}]})"),
        R"([2:restore:{"snapshot":"s"};1:listdir:{};3:run-now:{};])"},
       {"empty object", js("{}"), "[]"},
       {"other status", js("{}", 500), "error: commands: 500 Internal Server Error"},
       {"not JSON", text(200, "nope"), "error: json"},
       {"list not an array", js(R"({"commands":{"id":"1"}})"), "error: json"}},
      [](const Client& c) { return c.Commands(bg()); });
}

// Builds arrays inside one another: nested(2) gives "[[]]". The depth must not be negative, as it
// is used as a string length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The server lists a command until its result is reported. One that cannot be carried out (a
// member of the wrong type, parameters nested beyond the reader's limit, even 100,000 deep) is
// rejected by its id, to be reported as an error, and the others still run; only an entry
// with no id to report on is left out.
TEST_F(OperationReplies, CommandsThatBreakARuleAreRejectedAlone) {
  const std::string deep = "command parameters nested deeper than 128 levels";
  // In the first case the entries 5, "x" and the one whose id is the number 7 disappear, since
  // none has a text id to report on. Entry 1 is rejected by its id although its bad member comes
  // before the id. Around the limit of 128, 130 levels are rejected and 120 pass through
  // unchanged. Depth outside a command has no id to blame, so there the whole reply fails.
  run({{"wrong types",
        js(R"({"commands":[{"params":[1],"id":"1"},{"id":"2","command":"listdir"},)"
           R"(5,"x",{"id":7},{"id":"4","command":["run-now"]}]})"),
        R"([1:rejected(json: cannot decode array into field "params");2:listdir:{};)"
        R"(4:rejected(json: cannot decode array into field "command");])"},
       {"parameters too deep",
        js(R"({"commands":[{"id":"1","command":"restore","params":{"a":)" + nested(130) +
           R"(,"b":"kept"}},{"id":"2","command":"listdir","params":{"path":)" + nested(120) +
           "}}]}"),
        "[1:rejected(" + deep + ");2:listdir:{\"path\":" + nested(120) + "};]"},
       {"parameters 100,000 deep",
        js(R"({"commands":[{"id":"1","command":"listdir","params":{"p":)" + nested(100000) +
           R"(}},{"id":"2","command":"run-now"}]})"),
        "[1:rejected(" + deep + ");2:run-now:{};]"},
       {"deep outside any command", js(R"({"other":)" + nested(200) + R"(,"commands":[]})"),
        "error: json: document nested deeper than 128 levels"}},
      [](const Client& c) { return c.Commands(bg()); });
}

// Being told to wait is a successful call that carries a reason, not an error. The status is
// judged before the body, so a 409 fails even though it brings a job id. An empty body with status
// 200 is a decoding error here, unlike in an estimate.
TEST_F(OperationReplies, StartJob) {
  run({{"started", js(R"({"jobId":"j1","repoPath":"/ns/repo","waiting":false})"),
        "j1|/ns/repo|false|"},
       {"waiting", js(R"({"waiting":true,"reason":"storage offline"})"), "||true|storage offline"},
       {"conflict", js(R"({"jobId":"j1"})", 409), "error: start job: 409 Conflict"},
       {"not JSON", text(200, ""), "error: json"},
       {"wrong type", js(R"({"waiting":"yes"})"), "error: json"}},
      [](const Client& c) { return c.StartJob(bg(), "day", ""); });
}

// The status is not looked at, and the body is read leniently: text that is not JSON gives empty
// fields with waiting false, and a member of the wrong type is skipped while its neighbours are
// kept. In the last case the path 7 is dropped and "s9" stays.
TEST_F(OperationReplies, Estimate) {
  run({{"granted", js(R"({"repoPath":"/r","storageId":"s9"})"), "/r|s9|false|"},
       {"any status is read", js(R"({"waiting":true,"reason":"busy"})", 503), "||true|busy"},
       {"not JSON", text(500, "oops"), "||false|"},
       {"wrong type skipped", js(R"({"repoPath":7,"storageId":"s9","waiting":"no"})"),
        "|s9|false|"}},
      [](const Client& c) { return c.Estimate(bg(), "day", ""); });
}

// The printed value is the waiting flag. Status 403 wins over the body, which also says waiting
// here, while with 503 the body decides. A body that cannot be read counts as not waiting.
TEST_F(OperationReplies, Mount) {
  run({{"forbidden", js(R"({"waiting":true})", 403), "error: forbidden storage"},
       {"waiting on 503", js(R"({"waiting":true})", 503), "true"},
       {"ready", js(R"({"waiting":false})"), "false"},
       {"not JSON", text(200, "x"), "false"}},
      [](const Client& c) { return c.Mount(bg(), "st"); });
}

// True tells the caller to abort the job. An unknown job (404) means abort even though the body
// says false, while a 500 with unreadable text means carry on, so a passing server error does not
// end a running backup. The number 1 does not count as true.
TEST_F(OperationReplies, Keepalive) {
  run({{"job unknown", js(R"({"abort":false})", 404), "true"},
       {"error without JSON", text(500, "boom"), "false"},
       {"abort", js(R"({"abort":true})"), "true"},
       {"carry on", js(R"({"abort":false})"), "false"},
       {"wrong type", js(R"({"abort":1})"), "false"}},
      [](const Client& c) { return c.Keepalive(bg(), "j"); });
}

// These four operations succeed as soon as any reply arrives, whatever its status. They can still
// fail when no reply comes, which the next test shows.
TEST_F(OperationReplies, StatusNotReadForReports) {
  const std::vector<ReplyCase> any = {{"ok", text(200, ""), "ok"},
                                      {"client error", text(400, "bad"), "ok"},
                                      {"server error", text(500, "boom"), "ok"}};
  run(any, [](const Client& c) { return c.EndJob(bg(), "j", "ok", {}, ""); });
  run(any, [](const Client& c) { return c.ReportCommand(bg(), "c", "done", nullptr, ""); });
  run(any, [](const Client& c) { return c.Release(bg(), "s"); });
  run(any, [](const Client& c) { return c.Leave(bg()); });
}

// Each of the eleven operations is tried without a server. Even those that forgive a bad status or
// an unreadable body, such as the estimate and the keepalive, must return the transport error
// instead of a default value.
TEST_F(ApiTest, OperationsPassTransportErrorsUp) {
  // Nothing listens on port 9 of the loopback.
  auto c = Client::New(configFor("https://127.0.0.1:9"));
  ASSERT_TRUE(c);
  // The first star opens the result and the second the shared pointer inside it. The reference is
  // valid as long as c lives.
  const Client& cl = **c;
  // The expected text stops at "after", because the elapsed time that follows differs from run to
  // run. The message starts with the method and the quoted URL and has no operation name in front,
  // unlike the errors made from a status.
  auto want = [](const std::string& method, const std::string& path) {
    return "error: " + method + " \"https://127.0.0.1:9" + path +
           "\": Failed to connect to 127.0.0.1 port 9 after";
  };
  EXPECT_THAT(str(cl.Password(bg())), StartsWith(want("GET", "/_ivra/password")));
  EXPECT_THAT(str(cl.Schedule(bg())), StartsWith(want("GET", "/_ivra/schedule")));
  EXPECT_THAT(str(cl.Commands(bg())), StartsWith(want("GET", "/_ivra/commands")));
  EXPECT_THAT(str(cl.ReportCommand(bg(), "c", "done", nullptr, "")),
              StartsWith(want("POST", "/_ivra/commands/c/result")));
  EXPECT_THAT(str(cl.StartJob(bg(), "day", "")), StartsWith(want("POST", "/_ivra/jobs")));
  EXPECT_THAT(str(cl.Leave(bg())), StartsWith(want("POST", "/_ivra/leave")));
  EXPECT_THAT(str(cl.Estimate(bg(), "day", "")), StartsWith(want("POST", "/_ivra/estimate")));
  EXPECT_THAT(str(cl.Mount(bg(), "s")), StartsWith(want("POST", "/_ivra/mount")));
  EXPECT_THAT(str(cl.Release(bg(), "s")), StartsWith(want("POST", "/_ivra/release")));
  EXPECT_THAT(str(cl.Keepalive(bg(), "j")), StartsWith(want("POST", "/_ivra/jobs/j/keepalive")));
  EXPECT_THAT(str(cl.EndJob(bg(), "j", "ok", {}, "")),
              StartsWith(want("POST", "/_ivra/jobs/j/end")));
}

// Uses a raw TLS server because the reply needs a reason phrase of its own. The standard phrase
// for 409 is "Conflict", so a client that looked the text up by code would fail here, and so would
// one that squeezed the double space.
TEST_F(ApiTest, StatusTextIsTheReasonPhraseAsReceived) {
  testing::RawTlsServer raw(pki_.serverCert, pki_.serverKey, 0, pki_.caCert);
  raw.setReply(
      "HTTP/1.1 409 Job Already  Running\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto c = clientFor(raw.baseURL());
  auto r = c->StartJob(bg(), "day", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start job: 409 Job Already  Running");
  ASSERT_TRUE(raw.waitForConnections(1, std::chrono::seconds(10)));
  // Stops the test when the count is wrong, since the next check reads the first element.
  ASSERT_EQ(raw.requests().size(), 1u);
  // The search text joins the blank line that ends the headers to the JSON, so the body has to
  // follow directly with nothing in between.
  EXPECT_NE(raw.requests()[0].find("\r\n\r\n{\"kind\":\"day\"}"), std::string::npos);
}

}  // namespace
}  // namespace ivra::api
