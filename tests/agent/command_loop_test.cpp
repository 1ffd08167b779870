/*
 * Feeds commands to the agent, at first one at a time through handleCommand and then through
 * commandLoop polling a scripted write-server, and checks the reports, requests and log lines that
 * follow. A loop test numbers the polls with an atomic counter declared before the Harness and
 * picks each reply by that number. It runs the loop on its own thread, waits for the requests that
 * show the script has been played, then cancels the context and joins. Assertions come after the
 * join, since an early return would leave the thread joinable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/ledger.h"
#include "api/transport.h"
#include "harness.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Harness;
using testing::RecordedRequest;
using testing::Reply;

json::Value params(const char* text) { return json::decodeWhole(text).value(); }

// The match is exact and case-sensitive. Whatever else comes in, be it a near miss, a wrong type,
// null, a missing key or parameters that are no object, falls back to day.
TEST(CycleParam, OnlyTheFourExactKindsCount) {
  struct Case {
    const char* params;
    const char* kind;
  } cases[] = {
      {R"({"cycle":"week"})", "week"},
      {R"({"cycle":"month"})", "month"},
      {R"({"cycle":"continuous"})", "continuous"},
      {R"({"cycle":"day"})", "day"},
      {R"({"cycle":"weekly"})", "day"},
      {R"({"cycle":"Day"})", "day"},
      {R"({"cycle":7})", "day"},
      {R"({"cycle":null})", "day"},
      {R"({})", "day"},
      {"null", "day"},
  };
  for (const auto& c : cases) EXPECT_EQ(cycleParam(params(c.params)), c.kind) << c.params;
}

// The report a command sent, as "status|result|error" from its request body.
std::string reportOf(const Harness& h, const std::string& id) {
  // A recorded call is the method, the path and the body, parted by blanks. The search starts at
  // 5, behind "POST ", so it finds the blank after the path, and what follows is returned as the
  // raw JSON body of the first matching call.
  for (const auto& c : h.calls("/_ivra/commands/" + id + "/result")) {
    return c.substr(c.find(' ', 5) + 1);
  }
  return "<no report>";
}

TEST(HandleCommand, RunNowAndUnknownNames) {
  struct Case {
    const char* name;
    const char* command;
    const char* params;
    const char* schedule;  // the schedule reply that refreshPaths reads
    std::function<void(Harness&)> setup;
    std::vector<std::string> jobCalls;  // POST /_ivra/jobs only
    const char* report;
  } cases[] = {
      {"run-now",
       "run-now",
       R"({"cycle":"week","storageId":"S1"})",
       R"({"schedule":null,"backupPaths":["/data"]})",
       [](Harness& h) { h.resticSummary("s"); },
       {R"(POST /_ivra/jobs {"kind":"week","storageId":"S1"})"},
       R"({"error":"","result":{"ran":true},"status":"done"})"},
      {"storage id not a string",
       "run-now",
       R"({"cycle":"Week","storageId":5})",
       R"({"backupPaths":["/data"]})",
       [](Harness& h) { h.resticSummary("s"); },
       {R"(POST /_ivra/jobs {"kind":"day"})"},
       R"({"error":"","result":{"ran":true},"status":"done"})"},
      {"waiting",
       "run-now",
       "{}",
       R"({"backupPaths":["/data"]})",
       [](Harness& h) {
         h.server.reply("POST", "/_ivra/jobs", Reply::json(R"({"waiting":true})"));
       },
       {R"(POST /_ivra/jobs {"kind":"day"})"},
       R"({"error":"waiting for storage","result":null,"status":"error"})"},
      {"no paths",
       "run-now",
       "{}",
       R"({"backupPaths":[]})",
       [](Harness&) {},
       {},
       R"({"error":"no source paths configured","result":null,"status":"error"})"},
      {"capitals",
       "RUN-NOW",
       "{}",
       "{}",
       [](Harness&) {},
       {},
       R"({"error":"unknown command","result":null,"status":"error"})"},
      {"trailing blank",
       "listdir ",
       "{}",
       "{}",
       [](Harness&) {},
       {},
       R"({"error":"unknown command","result":null,"status":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    h.scheduleReply(c.schedule);
    // A path that must not survive: run-now reads the schedule first, and the "no paths" row gets
    // its error because the empty list from there replaces this one.
    h.agent->backupPaths = {"/stale"};
    c.setup(h);
    h.agent->handleCommand(Context::background(), "C1", c.command, params(c.params));
    // The job's end and keepalives fall under the same prefix, so the list may hold more than the
    // row names. An empty list is a subset of any other, so rows without a job need the check
    // below.
    EXPECT_THAT(h.calls("/_ivra/jobs"), ::testing::IsSupersetOf(c.jobCalls));
    if (c.jobCalls.empty()) {
      EXPECT_TRUE(h.calls("/_ivra/jobs").empty());
    }
    EXPECT_EQ(reportOf(h, "C1"), c.report);
    EXPECT_EQ(h.calls("/_ivra/commands").size(), 1u);
  }
}

TEST(HandleCommand, RunNowUsesFreshPathsAndLeavesTheLedgerAlone) {
  Harness h;
  h.scriptHappyJob();
  h.resticSummary("s");
  h.scheduleReply(R"({"schedule":null,"backupPaths":["/fresh"]})");
  h.agent->backupPaths = {"/stale"};
  // Cleared first, so that a ledger found after the run could come from run-now alone.
  std::filesystem::remove(ledgerPath());
  h.agent->handleCommand(Context::background(), "C1", "run-now", params(R"({"cycle":"day"})"));
  EXPECT_EQ(h.restic.argv().back(), "/fresh");
  EXPECT_FALSE(std::filesystem::exists(ledgerPath()));
}

TEST(CommandLoop, HandlesAListingInOrderEachWithOneReport) {
  std::atomic<int> polls{0};  // outlives the server, whose handlers may still run at the end
  Harness h;
  h.scriptHappyJob();
  h.resticSummary("s");
  h.scheduleReply(R"({"backupPaths":["/data"]})");
  h.server.on("GET", "/_ivra/commands", [&](const RecordedRequest&, Reply& r) {
    r = Reply::json(++polls == 1 ? R"({"commands":[)"
                                   R"({"id":"A","command":"listdir","params":{"path":"/"}},)"
                                   R"({"id":"B","command":"run-now"},)"
                                   R"({"id":"C","command":"bogus","params":null}]})"
                                 : R"({"commands":[]})");
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  // The trailing slash leaves out the polls themselves, so the three calls are the reports for A,
  // B and C.
  bool reported = h.waitForCalls("/_ivra/commands/", 3);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(reported);

  // The listdir listed before the run-now is answered before the job starts; the unknown
  // command after it is answered by the loop while the worker runs the job.
  std::vector<std::string> order;
  bool answeredC = false;
  for (const auto& c : h.calls()) {
    if (c.rfind("GET /_ivra/commands", 0) == 0) continue;
    if (c.find("/keepalive") != std::string::npos) continue;
    // C is answered beside the running job, so its place among the job's requests varies; what
    // must hold is that A comes before it.
    if (c.rfind("POST /_ivra/commands/C/result", 0) == 0) {
      EXPECT_FALSE(order.empty()) << "C answered before A";
      answeredC = true;
      continue;
    }
    // Cuts to method and path. The search from 5 skips the blank after "POST"; a GET without a
    // body has no further blank, so its whole text is kept.
    order.push_back(c.substr(0, c.find(' ', 5)));
  }
  EXPECT_TRUE(answeredC);
  EXPECT_THAT(order, ElementsAre("POST /_ivra/commands/A/result", "GET /_ivra/schedule",
                                 "POST /_ivra/jobs", "GET /_ivra/password",
                                 "POST /_ivra/jobs/J1/end", "POST /_ivra/commands/B/result"));
  EXPECT_EQ(reportOf(h, "B"), R"({"error":"","result":{"ran":true},"status":"done"})");
  EXPECT_TRUE(h.logs.lines().size() == 1u);  // the job's own line; commands log nothing
}

// A listing beyond the reply limit is a failed poll with a clear line, and the loop goes on; a
// command nested 100,000 deep is answered with an error by its id (the server would list it
// again and again otherwise) while the command beside it runs.
TEST(CommandLoop, CommandsBeyondTheLimitsAreReportedNotFatal) {
  // Before the harness: its server's threads read them until it is gone.
  std::atomic<int> polls{0};
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The filler alone is as long as the limit, so the JSON around it takes the body beyond. The
  // expected log line spells the limit out as 67108864, 64 times 1024 times 1024, and has to
  // change with the constant.
  const std::string huge = R"({"commands":[{"id":"H","command":"listdir","params":{"p":")" +
                           std::string(api::detail::kMaxReplyBody, 'x') + "\"}}]}";
  Harness h;
  h.server.on("GET", "/_ivra/commands", [&](const RecordedRequest&, Reply& r) {
    int n = ++polls;
    r = Reply::json(n == 1   ? huge
                    : n == 2 ? R"({"commands":[{"id":"D","command":"listdir","params":{"p":)" +
                                   deep + R"(}},{"id":"A","command":"bogus"}]})"
                             : R"({"commands":[]})");
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  // A comes with the second poll, so its report shows that the loop outlived the failed first one.
  bool reported = h.waitForCalls("/_ivra/commands/A/result", 1);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(reported);
  // H's id and name stand at the very start of the body, yet nothing of an oversized reply may be
  // acted on.
  EXPECT_TRUE(h.calls("/_ivra/commands/H").empty());
  EXPECT_EQ(reportOf(h, "D"),
            R"({"error":"command parameters nested deeper than 128 levels","result":null,)"
            R"("status":"error"})");
  EXPECT_EQ(reportOf(h, "A"), R"({"error":"unknown command","result":null,"status":"error"})");
  EXPECT_THAT(h.logs.lines(), ::testing::Contains(::testing::EndsWith(
                                  "command poll failed (cannot reach write-server " +
                                  h.server.baseURL() + "): GET \"" + h.server.baseURL() +
                                  "/_ivra/commands\": reply body larger than 67108864 bytes")));
}

TEST(CommandLoop, FailureLinesAreRateLimitedAndRecoveryIsLogged) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::string polls;  // f = failed poll, s = successful; the loop stops after the last
    // With "fffsfs" and 30 s, the first f is logged and the next two are held back; s logs a
    // recovery; the fourth f is held back again, but the s after it still logs one: 1 and 2. With
    // no interval, "fffs" gives 3 and 1.
    int failureLines;
    int recoveryLines;
  } cases[] = {
      // The second failure comes within the interval of the first line: held back, yet it
      // is followed by a recovery line.
      {"held back", std::chrono::seconds(30), "fffsfs", 1, 2},
      {"every failure once the interval has passed", std::chrono::milliseconds(0), "fffs", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t = testing::fastTiming();
    t.pollFailureLine = c.interval;
    std::atomic<std::size_t> n{0};
    Harness h(t);
    h.server.on("GET", "/_ivra/commands", [&](const RecordedRequest&, Reply& r) {
      // The old value is the 0-based place in polls; requests past its end succeed after a success
      // and so log nothing.
      std::size_t i = n++;
      bool fail = i < c.polls.size() && c.polls[i] == 'f';
      r = fail ? Reply::text(503) : Reply::json(R"({"commands":[]})");
    });
    Context ctx = Context::background().child();
    std::thread loop([&] { h.agent->commandLoop(ctx); });
    // One request more than scripted: the loop polls again when it has dealt with the last reply,
    // so the log line for that is written by then.
    bool done = h.waitForCalls("/_ivra/commands", c.polls.size() + 1);
    ctx.cancel();
    loop.join();
    ASSERT_TRUE(done);

    const std::string w = h.server.baseURL();
    const std::string failure = "command poll failed (cannot reach write-server " + w +
                                "): commands: 503 Service Unavailable";
    const std::string recovery = "command poll recovered (write-server " + w + " reachable)";
    auto lines = h.logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), c.failureLines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), recovery), c.recoveryLines);
    EXPECT_EQ(lines.front(), failure);
    // The total leaves no room for other lines, so stopping the loop must log nothing either.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.failureLines + c.recoveryLines));
  }
}

}  // namespace
}  // namespace ivra::agent
