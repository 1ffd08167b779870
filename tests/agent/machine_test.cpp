// The agent with the machine facts of a real system bus (python-dbusmock's logind, UPower and
// NetworkManager): keep-awake around jobs, deferral of scheduled kinds, wake-ups.
#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/deferral.h"
#include "agent/ledger.h"
#include "harness.h"
#include "platform/power.h"
#include "support/system_bus.h"

namespace ivra::agent {
namespace {

using testing::Harness;
using ::testing::HasSubstr;
using testing::Reply;

constexpr const char* kDay =
    R"({"schedule":{"weekdays":127,"backupTime":"10:00","dailyAlternateEnabled":true},)"
    R"("timezone":"UTC","backupPaths":["/data"]})";

absl::Time tuesdayNoon() {
  return absl::FromCivil(absl::CivilMinute(2025, 9, 2, 12, 0), absl::UTCTimeZone());
}

std::unique_ptr<testing::SystemBus> startBus(const std::string& dir) {
  std::string why;
  auto bus = testing::SystemBus::start(dir, why);
  if (!bus) ADD_FAILURE() << "no private system bus: " << why;
  return bus;
}

int jobStarts(const Harness& h) {
  int n = 0;
  for (const auto& c : h.calls("/_ivra/jobs")) n += c.rfind("POST /_ivra/jobs {", 0) == 0;
  return n;
}

int linesWith(const Harness& h, const std::string& text) {
  auto lines = h.logs.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Which limit holds a job back under which policy, and when the limit ends.
TEST(MayStart, ReasonFollowsThePolicyAndUnknownFactsNeverHoldBack) {
  using config::WhenLimited;
  const absl::Time since = tuesdayNoon();
  struct Case {
    WhenLimited battery, metered;
    MachineFacts facts;
    absl::Duration after;  // since `since`
    bool start;
    const char* label;
  } cases[] = {
      {WhenLimited::kDefer, WhenLimited::kDefer, {std::nullopt, std::nullopt}, {}, true, ""},
      {WhenLimited::kDefer, WhenLimited::kDefer, {false, false}, {}, true, ""},
      {WhenLimited::kDefer, WhenLimited::kDefer, {true, std::nullopt}, {}, false, "battery"},
      {WhenLimited::kDefer, WhenLimited::kDefer, {true, true}, {}, false, "battery"},
      {WhenLimited::kRun, WhenLimited::kDefer, {true, true}, {}, false, "metered"},
      {WhenLimited::kRun, WhenLimited::kRun, {true, true}, {}, true, ""},
      {WhenLimited::kDefer,
       WhenLimited::kDefer,
       {std::nullopt, true},
       absl::Hours(23),
       false,
       "metered"},
      {WhenLimited::kDefer, WhenLimited::kDefer, {true, false}, absl::Hours(24), true, "battery"},
  };
  for (const auto& c : cases) {
    config::Policy p;
    p.OnBattery = c.battery;
    p.OnMetered = c.metered;
    const StartDecision d = mayStart(p, c.facts, since, since + c.after);
    SCOPED_TRACE(std::string(c.label) + " after " + absl::FormatDuration(c.after));
    EXPECT_EQ(d.start, c.start);
    EXPECT_EQ(d.label, c.label);
    if (*c.label != '\0') {
      EXPECT_EQ(d.until, since + absl::Hours(24));
    }
  }
}

// The inhibitor is taken when restic starts and is gone however the job ends: restic's success,
// its failure, an abort by the write-server.
TEST(MachineKeepAwake, InhibitorLastsExactlyAsLongAsTheJob) {
  testing::TempDir busDir;
  auto bus = startBus(busDir.path());
  if (!bus) return;
  enum class End { kOk, kResticFails, kAborted };
  for (End end : {End::kOk, End::kResticFails, End::kAborted}) {
    SCOPED_TRACE(static_cast<int>(end));
    Harness h;
    h.scriptHappyJob();
    h.agent->backupPaths = {"/data"};
    h.agent->machine = platform::thisMachine();
    const int before = bus->inhibitCalls();
    if (end == End::kResticFails) h.restic.setExitCode(1);
    if (end == End::kAborted) h.restic.setHang(true);
    Status ran;
    std::thread job([&] { ran = h.agent->runBackup(Context::background(), "day", ""); });
    if (end == End::kAborted) {
      ASSERT_TRUE(h.restic.waitForRuns(1));
      EXPECT_EQ(bus->inhibitors(), std::vector<std::string>{
                                       "sleep:idle|ivra-agent|ivra-agent: backup day (J1)|block"});
      h.server.reply("POST", "/_ivra/jobs/J1/keepalive", Reply::json(R"({"abort":true})"));
    }
    job.join();
    EXPECT_EQ(ran.ok(), end == End::kOk);
    EXPECT_TRUE(testing::eventually([&] { return bus->inhibitCalls() == before + 1; }));
    EXPECT_TRUE(testing::eventually([&] { return bus->inhibitors().empty(); }));
  }
  // preventSleep false: none asked for.
  Harness h;
  h.scriptHappyJob();
  h.agent->backupPaths = {"/data"};
  h.agent->machine = platform::thisMachine();
  config::Config c = h.cfg;
  c.policy.PreventSleep = false;
  h.agent->cfg = std::make_shared<const config::Config>(c);
  const int before = bus->inhibitCalls();
  ASSERT_TRUE(h.agent->runBackup(Context::background(), "day", "").ok());
  EXPECT_EQ(bus->inhibitCalls(), before);
}

// A due kind waits while the machine is on battery (or on a metered link), says so once in the
// log, the status record and the metrics, and runs when the source or link changes, or at the
// latest maxDeferHours after it first fell due, also across a restart.
TEST(MachineDeferral, WaitsOnBatteryOrMeteredLinkNeverBeyondTheLimit) {
  testing::TempDir busDir;
  auto bus = startBus(busDir.path());
  if (!bus) return;
  struct Case {
    const char* reason;  // as the record and the metrics name it
    const char* text;    // as the lines say it
    std::function<bool(testing::SystemBus&, bool)> limit;
  } cases[] = {
      {"battery", "on battery", [](testing::SystemBus& b, bool on) { return b.onBattery(on); }},
      {"metered", "on a metered link",
       [](testing::SystemBus& b, bool on) { return b.metered(on ? 3 : 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove(ledgerPath());
    Harness h;
    h.scriptHappyJob();
    h.resticSummary("s1");
    h.scheduleReply(kDay);
    h.agent->machine = platform::thisMachine();
    RecorderOptions rec;
    rec.dataDir = h.dir.path();
    rec.tell = true;
    h.agent->status = std::make_shared<StatusRecorder>(rec);
    absl::Time now = tuesdayNoon();
    h.agent->now = [&now] { return now; };
    const Context ctx = Context::background();
    const std::string began =
        std::string("deferred job day: ") + c.text + "; runs anyway after 2025-09-03 12:00:00 UTC";

    ASSERT_TRUE(c.limit(*bus, true));
    ASSERT_TRUE(h.agent->scheduleOnce(ctx).ok());
    EXPECT_EQ(jobStarts(h), 0);
    EXPECT_EQ(linesWith(h, began), 1);
    const json::Value day = statusJSON(h.agent->status->record())["kinds"]["day"];
    EXPECT_EQ(day["deferred"], (json::Value{{"reason", c.reason},
                                            {"since", "2025-09-02T12:00:00Z"},
                                            {"until", "2025-09-03T12:00:00Z"}}));
    EXPECT_THAT(metricsText(h.agent->status->record()),
                HasSubstr(std::string("ivra_agent_backup_deferred{kind=\"day\",reason=\"") +
                          c.reason + "\"} 1\n"));

    // A restart (the ledger read anew) keeps the first moment; the line is not repeated.
    h.agent->ledger.reset();
    now += absl::Hours(23);
    ASSERT_TRUE(h.agent->scheduleOnce(ctx).ok());
    EXPECT_EQ(jobStarts(h), 0);
    EXPECT_EQ(linesWith(h, "deferred job day: "), 1);

    // The limit: it runs whatever the source or link, and says so.
    now += absl::Hours(1);
    ASSERT_TRUE(h.agent->scheduleOnce(ctx).ok());
    EXPECT_EQ(jobStarts(h), 1);
    EXPECT_EQ(linesWith(h, std::string("deferred job day runs now, still ") + c.text +
                               ": deferred since 2025-09-02 12:00:00 UTC"),
              1);
    EXPECT_FALSE(h.agent->status->record().slots["day"].deferred);
    EXPECT_THAT(metricsText(h.agent->status->record()),
                ::testing::Not(HasSubstr("ivra_agent_backup_deferred")));
    EXPECT_EQ(h.agent->ledger->dates.count("deferred-since:day"), 0u);

    // The next day: deferred again from its own due moment, and started at the first pass after
    // the change.
    now += absl::Hours(24);
    ASSERT_TRUE(h.agent->scheduleOnce(ctx).ok());
    EXPECT_EQ(jobStarts(h), 1);
    EXPECT_EQ(linesWith(h, "runs anyway after 2025-09-05 12:00:00 UTC"), 1);
    ASSERT_TRUE(c.limit(*bus, false));
    ASSERT_TRUE(h.agent->scheduleOnce(ctx).ok());
    EXPECT_EQ(jobStarts(h), 2);
    EXPECT_EQ(linesWith(h, std::string("deferral of job day ended: no longer ") + c.text), 1);
  }

  // The policy "run", and run-now, ignore the battery; run-now says it ran on battery.
  std::filesystem::remove(ledgerPath());
  ASSERT_TRUE(bus->onBattery(true));
  Harness h;
  h.scriptHappyJob();
  h.resticSummary("s1");
  h.scheduleReply(kDay);
  h.agent->machine = platform::thisMachine();
  h.agent->now = [] { return tuesdayNoon(); };
  config::Config c = h.cfg;
  c.policy.OnBattery = config::WhenLimited::kRun;
  h.agent->cfg = std::make_shared<const config::Config>(c);
  ASSERT_TRUE(h.agent->scheduleOnce(Context::background()).ok());
  EXPECT_EQ(jobStarts(h), 1);
  c.policy.OnBattery = config::WhenLimited::kDefer;
  h.agent->cfg = std::make_shared<const config::Config>(c);
  ASSERT_TRUE(h.agent->runBackup(Context::background(), "week", "", JobOrigin::kCommand).ok());
  EXPECT_EQ(jobStarts(h), 2);
  EXPECT_EQ(linesWith(h, "run-now job week (J1) runs on battery"), 1);
  ASSERT_TRUE(bus->onBattery(false));
}

// A resume while the command poll waits out a long backoff (the write-server asked for ten
// minutes): the next poll comes within the wake window instead.
TEST(MachineWake, ResumeBringsTheNextPollWhileABackoffIsAtItsCap) {
  testing::TempDir busDir;
  auto bus = startBus(busDir.path());
  if (!bus) return;
  Timing t = testing::fastTiming();
  t.commandPollMax = std::chrono::minutes(10);
  t.wakePollMin = std::chrono::milliseconds(20);
  t.wakePollMax = std::chrono::milliseconds(100);
  Harness h(t);
  Reply busy = Reply::text(503);
  busy.headers = {{"Retry-After", "600"}};
  h.server.reply("GET", "/_ivra/commands", busy);
  h.agent->machine = platform::thisMachine();
  auto watch = h.agent->watchMachine();
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  ASSERT_TRUE(h.waitForCalls("/_ivra/commands", 1));
  h.server.reply("GET", "/_ivra/commands", Reply::json("[]"));
  // The watch subscribes on its own thread: the resume is told until a poll follows it.
  EXPECT_TRUE(testing::eventually(
      [&] {
        (void)bus->prepareForSleep(false);
        return h.waitForCalls("/_ivra/commands", 2, std::chrono::milliseconds(500));
      },
      std::chrono::seconds(15), std::chrono::milliseconds(1)));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(linesWith(h, "resumed from sleep: the write-server is asked again within 0 s"), 1);
}

}  // namespace
}  // namespace ivra::agent
