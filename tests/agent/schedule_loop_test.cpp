#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/ledger.h"
#include "data_dir.h"
#include "harness.h"
#include "platform/fs.h"
#include "schedule/schedule.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Harness;
using ::testing::IsEmpty;
using testing::RecordedRequest;
using testing::Reply;
using Clock = std::chrono::steady_clock;

// Adjacent raw strings join into one JSON document. With both alternates on and a backup time of
// 10:00, a pass at the pinned noon finds the week kind and the day kind due together, which lets a
// test see their order.
constexpr const char* kWeekAndDay =
    R"({"schedule":{"weekdays":127,"backupTime":"10:00","dailyAlternateEnabled":true,)"
    R"("weeklyAlternateEnabled":true},"timezone":"UTC","backupPaths":["/data"]})";

absl::Time utc(int y, int mo, int d, int h, int mi) {
  return absl::FromCivil(absl::CivilMinute(y, mo, d, h, mi), absl::UTCTimeZone());
}

// Pins the agent to 2025-09-02 12:00 UTC, a Tuesday after the backup time.
void pinToTuesdayNoon(Harness& h) {
  h.agent->now = [] { return utc(2025, 9, 2, 12, 0); };
}

// Keeps the requests that start a job and returns just their JSON bodies. The prefix asks for a
// space and a brace right after the path, so a keepalive or end request below the same path cannot
// match. The part before the brace is 17 characters long, hence substr(17) begins at the brace.
std::vector<std::string> jobStarts(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& c : h.calls("/_ivra/jobs")) {
    if (c.rfind("POST /_ivra/jobs {", 0) == 0) out.push_back(c.substr(17));
  }
  return out;
}

// Runs the schedule loop on a thread of its own until `reached` holds (or the wait gives up), then
// stops it; says whether it held.
bool runLoopUntil(Harness& h, const std::function<bool()>& reached) {
  // A child context gives this run something of its own to cancel; the background context stays
  // untouched for later calls.
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->scheduleLoop(ctx); });
  // The condition is evaluated on the calling thread while the loop works on the other one, so
  // whatever it reads must be synchronised, as Arrivals is.
  bool held = testing::eventually(reached);
  // Cancelling has to come before the join, because the loop ends through its context and the join
  // would otherwise wait for good. Joining before the return also keeps ctx and h alive for as
  // long as the thread refers to them, and lets callers read the agent's fields without a lock
  // afterwards.
  ctx.cancel();
  loop.join();
  return held;
}

// A file that cannot be read gives a marker that is not valid ledger text, so a test can tell "no
// ledger" from an empty one.
std::string ledgerText() {
  auto t = platform::readFile(ledgerPath());
  return t ? *t : "<missing>";
}

// Null means no file at all. The old file goes first in either case, so nothing carries over from
// an earlier case or test. A failed ASSERT leaves just this helper; the calling test is marked
// failed but runs on.
void writeLedger(const char* text) {
  std::filesystem::remove(ledgerPath());
  if (text != nullptr) {
    ASSERT_TRUE(platform::writeFile(ledgerPath(), text, 0600).ok());
  }
}

TEST(ScheduleOnce, LedgerDecidesWhichDueKindsRun) {
  const std::string both = R"({"day":"2025-09-02","week":"2025-09-02"})";
  const std::string week = R"({"kind":"week"})", day = R"({"kind":"day"})";
  struct Case {
    const char* name;
    const char* ledger;  // nullptr: no file
    std::vector<std::string> started;
    std::string after;
  } cases[] = {
      {"no file", nullptr, {week, day}, both},
      {"day already done today", R"({"day":"2025-09-02"})", {week}, both},
      {"not JSON", "garbage", {week, day}, both},
      {"null", "null", {week, day}, both},
      {"a number instead of a date", R"({"day":5,"week":"2025-09-02"})", {day}, both},
      {"yesterday, with a foreign key",
       R"({"day":"2025-09-01","odd":"x","week":"2025-09-01"})",
       {week, day},
       R"({"day":"2025-09-02","odd":"x","week":"2025-09-02"})"},
      {"both done", both.c_str(), {}, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    h.resticSummary("s");
    h.scheduleReply(kWeekAndDay);
    pinToTuesdayNoon(h);
    writeLedger(c.ledger);
    (void)h.agent->scheduleOnce(Context::background());
    EXPECT_THAT(jobStarts(h), ElementsAreArray(c.started));
    EXPECT_EQ(ledgerText(), c.after);
  }
}

TEST(ScheduleOnce, FailedKindStaysDueAndIsTriedAtTheNextPass) {
  std::atomic<bool> dayWaits{true};
  Harness h;
  h.scriptHappyJob();
  h.resticSummary("s");
  h.scheduleReply(kWeekAndDay);
  pinToTuesdayNoon(h);
  writeLedger(nullptr);
  h.server.on("POST", "/_ivra/jobs", [&](const RecordedRequest& req, Reply& r) {
    bool wait = dayWaits && req.body == R"({"kind":"day"})";
    r = Reply::json(wait ? R"({"waiting":true,"reason":"busy"})"
                         : R"({"jobId":"J1","repoPath":"/repos/abc"})");
  });
  (void)h.agent->scheduleOnce(Context::background());
  EXPECT_EQ(ledgerText(), R"({"week":"2025-09-02"})");
  (void)h.agent->scheduleOnce(Context::background());
  dayWaits = false;
  (void)h.agent->scheduleOnce(Context::background());
  EXPECT_THAT(jobStarts(h), ElementsAre(R"({"kind":"week"})", R"({"kind":"day"})",
                                        R"({"kind":"day"})", R"({"kind":"day"})"));
  EXPECT_EQ(ledgerText(), R"({"day":"2025-09-02","week":"2025-09-02"})");
  EXPECT_EQ(h.logs.lines()[1], "job day: waiting for storage (busy)");
}

// ledger.json cannot be written: the ledger in memory still keeps the day's kind from running
// again at the next passes, the outage is logged once, and the file catches up once the state
// folder is back.
TEST(ScheduleOnce, UnwritableLedgerRunsTheKindOnceAndLogsTheOutageOnce) {
  const std::string state = testing::testDataDir() + "/state";
  bool immutable = false;
  auto chattr = [&](const char* how) {
    return std::system(("chattr " + std::string(how) + " '" + state + "' 2>/dev/null").c_str());
  };
  struct Case {
    const char* name;
    std::function<void()> breakFolder;
  } cases[] = {
      {"state folder removed", [&] { ASSERT_TRUE(platform::removeTree(state).ok()); }},
      {"state folder replaced by a file",
       [&] {
         ASSERT_TRUE(platform::removeTree(state).ok());
         ASSERT_TRUE(platform::writeFile(state, "not a folder", 0600).ok());
       }},
      // Not even root may write there (a read-only mount or a deny entry do the same).
      {"state folder immutable", [&] { immutable = chattr("+i") == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsImmutable = std::string(c.name) == "state folder immutable";
    if (needsImmutable && ::getuid() != 0) continue;  // only root can set the attribute
    // Whatever fails below, the folder is left writable for the tests that follow.
    struct Undo {
      std::function<void()> f;
      ~Undo() { f(); }
    } undo{[&] {
      if (immutable) (void)chattr("-i");
      immutable = false;
    }};
    Harness h;
    h.scriptHappyJob();
    h.resticSummary("s");
    h.scheduleReply(R"({"schedule":{"weekdays":127,"backupTime":"10:00",)"
                    R"("dailyAlternateEnabled":true},"timezone":"UTC","backupPaths":["/data"]})");
    pinToTuesdayNoon(h);
    writeLedger(nullptr);
    c.breakFolder();
    if (needsImmutable && !immutable) continue;  // a file system without the attribute
    for (int pass = 0; pass < 3; ++pass) (void)h.agent->scheduleOnce(Context::background());
    EXPECT_THAT(jobStarts(h), ElementsAre(R"({"kind":"day"})"));
    const std::string path = ledgerPath();
    auto notSaved = [&](const std::string& l) {
      return l.rfind("ledger not saved (" + path + "); the day's runs are kept in memory: ", 0) ==
             0;
    };
    std::vector<std::string> lines = h.logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), notSaved), 1)
        << ::testing::PrintToString(lines);

    undo.f();
    std::error_code ignored;
    std::filesystem::remove(state, ignored);  // the file, where there is one
    ASSERT_TRUE(platform::makeDirs(state, 0700).ok());
    (void)h.agent->scheduleOnce(Context::background());
    (void)h.agent->scheduleOnce(Context::background());
    EXPECT_EQ(ledgerText(), R"({"day":"2025-09-02"})");
    lines = h.logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ledger saved again (" + path + ")"), 1);
    EXPECT_EQ(jobStarts(h).size(), 1u);
  }
}

TEST(ScheduleOnce, FetchFailureAndMissingSettings) {
  Harness h;
  h.agent->backupPaths = {"/old"};
  h.server.reply("GET", "/_ivra/schedule", Reply::text(500));
  (void)h.agent->scheduleOnce(Context::background());
  EXPECT_THAT(h.logs.lines(),
              ElementsAre("schedule fetch failed (cannot reach write-server " + h.server.baseURL() +
                          "): schedule: 500 Internal Server Error"));

  // No settings: nothing runs and the paths stay; a refresh takes them all the same.
  h.scheduleReply(R"({"schedule":null,"backupPaths":["/new"]})");
  (void)h.agent->scheduleOnce(Context::background());
  EXPECT_THAT(h.agent->backupPaths, ElementsAre("/old"));
  h.agent->refreshPaths(Context::background());
  EXPECT_THAT(h.agent->backupPaths, ElementsAre("/new"));

  // A failed refresh keeps what there is, silently.
  h.server.reply("GET", "/_ivra/schedule", Reply::text(500));
  h.agent->refreshPaths(Context::background());
  EXPECT_THAT(h.agent->backupPaths, ElementsAre("/new"));
  EXPECT_EQ(h.logs.lines().size(), 1u);
  EXPECT_THAT(jobStarts(h), IsEmpty());
}

TEST(ScheduleOnce, EmptyPathListSkipsTheDueJob) {
  Harness h;
  h.agent->backupPaths = {"/old"};
  h.scheduleReply(R"({"schedule":{"weekdays":127,"backupTime":"10:00",)"
                  R"("dailyAlternateEnabled":true},"timezone":"UTC","backupPaths":[]})");
  pinToTuesdayNoon(h);
  writeLedger(nullptr);
  (void)h.agent->scheduleOnce(Context::background());
  (void)h.agent->scheduleOnce(Context::background());
  EXPECT_THAT(h.logs.lines(), ElementsAre("job day: skipped — no source paths configured",
                                          "job day: skipped — no source paths configured"));
  EXPECT_EQ(ledgerText(), "<missing>");
  EXPECT_THAT(jobStarts(h), IsEmpty());
}

TEST(ScheduleOnce, MomentIsReadInTheScheduleZone) {
  // 23:30 UTC on Monday 1 September is 01:30 on Tuesday 2 September in Rome.
  const absl::Time t = utc(2025, 9, 1, 23, 30);
  const std::string local = schedule::IsoDate(schedule::Moment{t, absl::LocalTimeZone()});
  struct Case {
    const char* zone;
    std::string date;
  } cases[] = {
      {"Europe/Rome", "2025-09-02"}, {"UTC", "2025-09-01"}, {"No/Such_Zone", local}, {"", local}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    Harness h;
    h.scriptHappyJob();
    h.resticSummary("s");
    h.scheduleReply(json::encode(json::Sorted{
        {"schedule", {{"weekdays", 127}, {"backupTime", "01:00"}, {"dailyAlternateEnabled", true}}},
        {"timezone", c.zone},
        {"backupPaths", {"/data"}}}));
    h.agent->now = [t] { return t; };
    writeLedger(nullptr);
    (void)h.agent->scheduleOnce(Context::background());
    EXPECT_EQ(ledgerText(), R"({"day":")" + c.date + R"("})");
    EXPECT_THAT(h.logs.lines(), ElementsAre("job day (J1): ok, snapshot s"));  // no zone line
  }
}

// Arrival times of requests to one path, in order.
class Arrivals {
 public:
  void add() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
  }
  // Returns a copy made under the lock, so a caller can index it while handlers on the server's
  // threads keep adding.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::size_t size() const { return times().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// The schedule route and the job routes are replaced by handlers that note the time. The first job
// starts at the first pass, because no earlier success exists to keep a distance from.
TEST(ScheduleLoop, ContinuousJobsKeepTheirGapAfterSuccess) {
  Arrivals starts, ends, passes;  // outlive the server, whose handlers may still run at the end
  Harness h;
  h.scriptHappyJob();
  h.resticSummary("s");
  h.scheduleReply(R"({"schedule":{"continuousEnabled":true},"backupPaths":["/data"]})");
  h.server.on("GET", "/_ivra/schedule", [&](const RecordedRequest&, Reply& r) {
    passes.add();
    r = Reply::json(R"({"schedule":{"continuousEnabled":true},"backupPaths":["/data"]})");
  });
  h.server.on("POST", "/_ivra/jobs", [&](const RecordedRequest&, Reply& r) {
    starts.add();
    r = Reply::json(R"({"jobId":"J1","repoPath":"/repos/abc"})");
  });
  h.server.on("POST", "/_ivra/jobs/J1/end", [&](const RecordedRequest&, Reply&) { ends.add(); });

  bool two = runLoopUntil(h, [&] { return starts.size() >= 2; });
  ASSERT_TRUE(two);

  EXPECT_THAT(jobStarts(h).front(), R"({"kind":"continuous"})");
  EXPECT_EQ(h.calls().front(), "GET /_ivra/schedule");  // no pass before the first tick
  EXPECT_EQ(h.calls()[1], R"(POST /_ivra/jobs {"kind":"continuous"})");  // at the first pass
  // Measured from the end of the first job to the start of the second, not from start to start, so
  // the time the job itself took does not count towards the gap.
  EXPECT_GE(starts.times()[1] - ends.times()[0], h.timing.continuousGap);
  EXPECT_GE(passes.size(), 3u);  // passes in between ran no job
}

// A refused start leaves lastContinuous empty, and without a last success there is no gap to wait
// for. That is why three passes give three requests.
TEST(ScheduleLoop, FailedContinuousJobIsTriedAgainAtTheNextPass) {
  Harness h;
  h.scheduleReply(R"({"schedule":{"continuousEnabled":true},"backupPaths":["/data"]})");
  h.server.reply("POST", "/_ivra/jobs", Reply::json(R"({"waiting":true,"reason":"full"})"));
  bool three = runLoopUntil(h, [&] { return jobStarts(h).size() >= 3; });
  ASSERT_TRUE(three);
  EXPECT_EQ(h.logs.lines()[2], "job continuous: waiting for storage (full)");
  EXPECT_FALSE(h.agent->lastContinuous.has_value());
}

// The first job holds the loop for 10 × 50 ms = 500 ms, during which about ten periods go by. If
// each of them left a pass behind, the passes after the job would follow one another without a
// pause, and the fifth would come well under 50 ms after the second.
TEST(ScheduleLoop, AtMostOnePendingPassAfterALongJob) {
  Timing t = testing::fastTiming();
  t.schedulePass = std::chrono::milliseconds(50);
  Arrivals passes;
  std::atomic<int> jobs{0};
  Harness h(t);
  pinToTuesdayNoon(h);
  writeLedger(nullptr);
  h.server.on("GET", "/_ivra/schedule", [&](const RecordedRequest&, Reply& r) {
    passes.add();
    r = Reply::json(R"({"schedule":{"weekdays":127,"backupTime":"10:00",)"
                    R"("dailyAlternateEnabled":true},"timezone":"UTC","backupPaths":["/data"]})");
  });
  // The first job outlasts ten periods; later ones are refused at once, so the day stays due.
  h.server.on("POST", "/_ivra/jobs", [&](const RecordedRequest&, Reply& r) {
    r = Reply::json(R"({"waiting":true})");
    if (++jobs == 1) r.delay = 10 * t.schedulePass;
  });
  bool enough = runLoopUntil(h, [&] { return passes.size() >= 5; });
  ASSERT_TRUE(enough);
  auto p = passes.times();
  EXPECT_GE(p[1] - p[0], 10 * t.schedulePass);
  // One pass follows the long one at once; after it the rhythm is back, so the fifth pass
  // lies at least a period after the second rather than right behind it.
  EXPECT_GE(p[4] - p[1], t.schedulePass);
}

}  // namespace
}  // namespace ivra::agent
