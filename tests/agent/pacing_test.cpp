// How the loops pace themselves: a random phase at start, a growing wait while the write-server
// is away or busy (and the wait it asks for), the old rhythm back at the first success, failed
// kinds tried less and less often, and keepalives that keep their rhythm whatever happens.
#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/ledger.h"
#include "harness.h"

namespace ivra::agent {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::RecordedRequest;
using testing::Reply;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A host whose write-server is gone: every connection is reset as soon as it is accepted, and
// counted.
class RefusingServer {
 public:
  RefusingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("refusing server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++attempts_;
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c);
      }
    });
  }
  ~RefusingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int attempts() const { return attempts_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::thread thread_;
};

struct LoopCase {
  const char* name;
  const char* path;  // the loop's request
  void (Agent::*loop)(const Context&);
};
const LoopCase kLoops[] = {
    {"command poll", "/_ivra/commands", &Agent::commandLoop},
    {"schedule pass", "/_ivra/schedule", &Agent::scheduleLoop},
};

// Both loops at the same short rhythm and the same cap, for comparable counts.
Timing loopTiming(milliseconds interval, milliseconds cap) {
  Timing t = testing::fastTiming();
  t.commandPoll = t.schedulePass = interval;
  t.commandPollMax = t.schedulePassMax = cap;
  return t;
}

// Runs `loop` of `a` for `d`, then stops it.
void runFor(Agent& a, void (Agent::*loop)(const Context&), milliseconds d) {
  Context ctx = Context::background().child();
  std::thread t([&] { (a.*loop)(ctx); });
  std::this_thread::sleep_for(d);
  ctx.cancel();
  t.join();
}

// When each request to `path` arrived, in order.
class Arrivals {
 public:
  void note() {
    std::lock_guard lock(mu_);
    at_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::size_t count() const { return times().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> at_;
};

TEST(Phases, AFleetMadeAtOneMomentSpreadsOverEachPeriod) {
  const Timing t;  // the product's own intervals
  constexpr int kAgents = 200;
  std::vector<int> pollFifths(5), passFifths(5);
  for (int i = 0; i < kAgents; ++i) {
    Agent a(nullptr, nullptr, "", t);
    ASSERT_GE(a.commandPhase, 0ms);
    ASSERT_LT(a.commandPhase, t.commandPoll);
    ASSERT_GE(a.schedulePhase, 0ms);
    ASSERT_LT(a.schedulePhase, t.schedulePass);
    // The pass sits between two polls, so an idle agent never sends two requests at once.
    EXPECT_EQ((a.schedulePhase - a.commandPhase + t.schedulePass) % t.commandPoll,
              t.commandPoll / 2);
    ++pollFifths[a.commandPhase * 5 / t.commandPoll];
    ++passFifths[a.schedulePhase * 5 / t.schedulePass];
  }
  // 40 expected in each fifth; fewer than 20 is a one-in-a-billion draw of a fair source.
  for (int f = 0; f < 5; ++f) {
    EXPECT_GE(pollFifths[f], 20) << f;
    EXPECT_GE(passFifths[f], 20) << f;
  }
}

TEST(Phases, TheFirstRequestComesOneIntervalPlusThePhaseAfterStart) {
  for (const LoopCase& c : kLoops) {
    SCOPED_TRACE(c.name);
    Arrivals first;
    Harness h(loopTiming(300ms, 300ms));
    h.server.on("GET", c.path, [&](const RecordedRequest&, Reply& r) {
      first.note();
      r = Reply::json("{}");
    });
    const auto phase =
        c.loop == &Agent::commandLoop ? h.agent->commandPhase : h.agent->schedulePhase;
    Context ctx = Context::background().child();
    const auto start = Clock::now();
    std::thread t([&] { (h.agent.get()->*c.loop)(ctx); });
    bool arrived = testing::eventually([&] { return first.count() >= 1; });
    ctx.cancel();
    t.join();
    ASSERT_TRUE(arrived);
    EXPECT_GE(first.times()[0] - start, 300ms + phase);
  }
}

TEST(LoopBackoff, LoopsWaitLongerAndLongerWhileConnectionsAreRefused) {
  for (const LoopCase& c : kLoops) {
    SCOPED_TRACE(c.name);
    RefusingServer gone;
    Harness h(loopTiming(20ms, 320ms));
    config::Config cfg = h.cfg;
    cfg.WriteBaseURL = gone.baseURL();
    Agent a(std::make_shared<const config::Config>(cfg), *api::Client::New(cfg, h.timing),
            h.restic.path(), h.timing);
    a.commandPhase = a.schedulePhase = 0ms;
    runFor(a, c.loop, 1500ms);
    // On its rhythm the loop would have tried about 75 times; waits of up to 40, 80, 160 and
    // then 320 ms leave about a dozen.
    EXPECT_GE(gone.attempts(), 3);
    EXPECT_LE(gone.attempts(), 25);
  }
}

// Busy answers make a loop wait; any other failed answer leaves it on its rhythm, as does
// success.
TEST(LoopBackoff, BusyAnswersSlowALoopOtherFailuresDoNot) {
  struct Case {
    int status;
    bool busy;
  } cases[] = {{429, true}, {502, true}, {503, true}, {504, true}, {500, false}, {404, false}};
  for (const LoopCase& l : kLoops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(c.status));
      Arrivals polls;
      Harness h(loopTiming(20ms, 320ms));
      h.server.on("GET", l.path, [&](const RecordedRequest&, Reply& r) {
        polls.note();
        r = Reply::text(c.status);
      });
      h.agent->commandPhase = h.agent->schedulePhase = 0ms;
      runFor(*h.agent, l.loop, 1000ms);
      if (c.busy) {
        EXPECT_LE(polls.count(), 15u);
      } else {
        EXPECT_GE(polls.count(), 20u);  // about 50 on the rhythm
      }
    }
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for a moment `ahead` from now.
std::string httpDate(std::chrono::seconds ahead) {
  std::time_t t = std::time(nullptr) + ahead.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A 503 with Retry-After holds the loop back that long (never beyond its cap); the first
// success puts it back on its rhythm.
TEST(LoopBackoff, RetryAfterIsHonouredUpToTheCapAndASuccessRestoresTheRhythm) {
  struct Case {
    const char* name;
    std::function<std::string()> retryAfter;  // made when the reply goes out
    milliseconds cap;
    milliseconds atLeast;  // the gap after each 503
    milliseconds below;
  } cases[] = {
      {"seconds", [] { return "1"; }, 5000ms, 1000ms, 4000ms},
      {"HTTP date", [] { return httpDate(2s); }, 5000ms, 900ms, 4000ms},
      {"beyond the cap", [] { return "3600"; }, 600ms, 0ms, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals polls;
    Timing timing = loopTiming(50ms, c.cap);
    timing.pollFailureLine = 1h;
    Harness h(timing);
    h.server.on("GET", "/_ivra/commands", [&](const RecordedRequest&, Reply& r) {
      polls.note();
      if (polls.count() <= 2) {
        r = Reply::text(503);
        r.headers = {{"Retry-After", c.retryAfter()}};
      } else {
        r = Reply::json(R"({"commands":[]})");
      }
    });
    h.agent->commandPhase = 0ms;
    Context ctx = Context::background().child();
    std::thread t([&] { h.agent->commandLoop(ctx); });
    bool enough = testing::eventually([&] { return polls.count() >= 8; }, 20s);
    ctx.cancel();
    t.join();
    ASSERT_TRUE(enough);
    auto at = polls.times();
    for (int i = 1; i <= 2; ++i) {
      EXPECT_GE(at[i] - at[i - 1], c.atLeast) << i;
      EXPECT_LT(at[i] - at[i - 1], c.below) << i;
    }
    // Back on the 50 ms rhythm: five polls in far less than one wait of the backoff.
    EXPECT_LT(at[7] - at[2], 1000ms);
    EXPECT_THAT(h.logs.lines(),
                ::testing::ElementsAre(::testing::StartsWith("command poll failed"),
                                       ::testing::StartsWith("command poll recovered")));
  }
}

constexpr const char* kDayDue =
    R"({"schedule":{"weekdays":127,"backupTime":"10:00","dailyAlternateEnabled":true},)"
    R"("timezone":"UTC","backupPaths":["/data"]})";
constexpr const char* kContinuousOnly =
    R"({"schedule":{"weekdays":0,"backupTime":"10:00","continuousEnabled":true},)"
    R"("timezone":"UTC","backupPaths":["/data"]})";

// The passes as a string: "S" for each schedule fetch, "J" for each job start after it.
class PassLog {
 public:
  void add(char c) {
    std::lock_guard lock(mu_);
    text_ += c;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The number of passes from each job start to the next.
  std::vector<int> gaps() const {
    std::vector<int> out;
    int passes = -1;
    for (char c : text()) {
      if (c == 'S' && passes >= 0) ++passes;
      if (c == 'J') {
        if (passes >= 0) out.push_back(passes);
        passes = 0;
      }
    }
    return out;
  }
  std::size_t jobs() const {
    auto t = text();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), 'J'));
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

absl::Time noonOf(int day) {
  return absl::FromCivil(absl::CivilMinute(2025, 9, day, 12, 0), absl::UTCTimeZone());
}

// A day job that fails is tried one pass later, then two, then four (the cap); the next day
// starts over. Nothing in the log changes: each try writes the job's own line.
TEST(KindBackoff, AFailingKindWaitsLongerEachTimeUntilTheNextDay) {
  std::atomic<int> day{2};
  PassLog passes;
  Timing t = testing::fastTiming();
  t.schedulePass = 60ms;
  t.kindRetryFirst = 60ms;
  t.kindRetryMax = 240ms;
  Harness h(t);
  std::filesystem::remove(ledgerPath());
  h.agent->schedulePhase = 0ms;
  h.agent->now = [&day] { return noonOf(day.load()); };
  h.server.on("GET", "/_ivra/schedule", [&](const RecordedRequest&, Reply& r) {
    passes.add('S');
    r = Reply::json(kDayDue);
  });
  h.server.on("POST", "/_ivra/jobs", [&](const RecordedRequest&, Reply& r) {
    passes.add('J');
    if (passes.jobs() == 5) day = 3;  // the pass after this one reads the next day
    r = Reply::text(500);
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->scheduleLoop(ctx); });
  bool done = testing::eventually([&] { return passes.jobs() >= 8; }, 20s);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(done) << passes.text();
  // The fifth try fails on the old day; the new day's first pass tries again at once, and its
  // own failures wait one pass, then two.
  EXPECT_THAT(passes.gaps(), ::testing::ElementsAre(1, 2, 4, 4, 1, 1, 2)) << passes.text();
}

// Continuous mode: a failure waits like a failed kind, a success keeps the continuous gap and
// starts the delays over.
TEST(KindBackoff, ContinuousModeWaitsAfterFailuresAndKeepsItsGapAfterASuccess) {
  PassLog passes;
  Timing t = testing::fastTiming();
  t.schedulePass = 60ms;
  t.kindRetryFirst = 60ms;
  t.kindRetryMax = 240ms;
  t.continuousGap = 500ms;
  Harness h(t);
  h.scriptHappyJob();
  h.resticSummary("s");
  h.agent->schedulePhase = 0ms;
  h.server.on("GET", "/_ivra/schedule", [&](const RecordedRequest&, Reply& r) {
    passes.add('S');
    r = Reply::json(kContinuousOnly);
  });
  h.server.on("POST", "/_ivra/jobs", [&](const RecordedRequest&, Reply& r) {
    passes.add('J');
    r = passes.jobs() == 3 ? Reply::json(R"({"jobId":"J1","repoPath":"/repos/abc"})")
                           : Reply::text(500);
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->scheduleLoop(ctx); });
  bool done = testing::eventually([&] { return passes.jobs() >= 6; }, 20s);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(done) << passes.text();
  auto gaps = passes.gaps();
  ASSERT_GE(gaps.size(), 5u) << passes.text();
  EXPECT_EQ(gaps[0], 1) << passes.text();
  EXPECT_EQ(gaps[1], 2) << passes.text();
  EXPECT_GE(gaps[2], 6) << passes.text();  // the success, then 500 ms of gap at 60 ms a pass
  EXPECT_EQ(gaps[3], 1) << passes.text();  // started over
  EXPECT_EQ(gaps[4], 2) << passes.text();
}

// Keepalives keep their rhythm while the write-server does not answer them, and each outage
// gets one line.
TEST(Keepalive, EachOutageIsLoggedOnceAndTheRhythmStays) {
  std::atomic<int> n{0};
  std::string release;
  Timing t = testing::fastTiming();
  t.requestLimit = 1000ms;
  Harness h(t);
  h.scriptHappyJob();
  release = h.dir.file("release");
  {
    std::ofstream f(h.dir.file("restic"));
    f << "#!/bin/sh\nwhile [ ! -e '" << release << "' ]; do sleep 0.02; done\n"
      << R"(echo '{"message_type":"summary","snapshot_id":"snap"}')"
      << "\n";
  }
  std::filesystem::permissions(h.dir.file("restic"), std::filesystem::perms(0755));
  h.agent->resticBin = h.dir.file("restic");
  h.agent->backupPaths = {"/data"};
  h.server.on("POST", "/_ivra/jobs/J1/keepalive", [&](const RecordedRequest&, Reply& r) {
    const int i = ++n;
    r = Reply::json(R"({"abort":false})");
    if (i <= 2 || i == 5) r.delay = 1500ms;  // two outages: keepalives 1-2 and 5
    if (i >= 6) std::ofstream(release).close();
  });
  ASSERT_TRUE(h.agent->runBackup(Context::background(), "day", "").ok());
  const std::string w = h.server.baseURL();
  const std::string failed = "keepalive of job J1 failed (cannot reach write-server " + w +
                             "): POST \"" + w + "/_ivra/jobs/J1/keepalive\": request time limit";
  auto lines = h.logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.rfind(failed, 0) == 0; }),
            2)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "job day (J1): ok, snapshot snap");
}

}  // namespace
}  // namespace ivra::agent
