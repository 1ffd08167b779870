/*
 * Drives agent::Run from start-up to stop against the harness's write-server, judging it by the
 * returned Status, the log lines, the recorded requests and the files in the test data directory.
 * Runs that must keep going get a thread of their own and a cancellable context: the test waits
 * for a log line or a request, cancels, joins, and only then reads the Status that thread wrote.
 * Start-up failures come either from a key path with no file behind it or from a restic finder,
 * passed in through RunOptions, that fails a set number of times and counts its calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "data_dir.h"
#include "harness.h"
#include "platform/fs.h"
#include "platform/self.h"

namespace ivra::agent {
namespace {

using testing::Harness;

TEST(Run, StartUpFailureIsReturnedWithoutALogLine) {
  Harness h;
  config::Config cfg = h.cfg;
  // Nothing creates this file, so loading the client key fails; changing a copy leaves the
  // harness's own config usable.
  cfg.KeyPath = h.dir.file("missing.key");
  Status st = agent::Run(std::make_shared<const config::Config>(cfg), h.timing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("load client cert/key: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(h.logs.lines().empty());
}

TEST(Run, LogsTheStartToAgentLogAndRunsBothLoopsUntilStopped) {
  Harness h;
  h.restic.setVersion("0.17.3");
  // A null schedule and an empty command list keep both loops asking without giving them any work.
  h.scheduleReply(R"({"schedule":null})");
  h.server.reply("GET", "/_ivra/commands", testing::Reply::json(R"({"commands":[]})"));
  Context stop = Context::background().child();
  Status result;
  std::thread run(
      [&] { result = agent::Run(std::make_shared<const config::Config>(h.cfg), h.timing, stop); });
  const std::string started = "ivra-agent started (client client-1, write-server " +
                              h.server.baseURL() + ", restic " + h.restic.path() + ")";
  // The waits are kept in flags and checked after the join: an ASSERT that returned here would
  // destroy a joinable thread and end the whole test program.
  bool logged = h.logs.waitForLine(started);
  bool polled = h.waitForCalls("/_ivra/commands", 2) && h.waitForCalls("/_ivra/schedule", 1);
  stop.cancel();
  run.join();
  EXPECT_TRUE(logged);
  EXPECT_TRUE(polled);
  EXPECT_TRUE(result.ok());
  auto file = platform::readFile(testing::testDataDir() + "/agent.log");
  ASSERT_TRUE(file.ok());
  // In the file something precedes the text, hence the leading space; the newline shows that
  // nothing follows it on the line.
  EXPECT_NE(file->find(" " + started + "\n"), std::string::npos);
}

// A restic finder that fails `failures` times ("offline"), then finds the fake restic.
struct FlakyRestic {
  // Shared, so that the copy held by the finder in RunOptions and the test read the same count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  int failures;
  std::string path;

  RunOptions options(bool retry) const {
    RunOptions o;
    o.retryStart = retry;
    o.findRestic = [calls = calls, failures = failures, path = path](
                       const Context&, const std::string&) -> Result<std::string> {
      // The count goes up first: with failures = 4, calls 1 to 4 fail and call 5 returns the path.
      if (++*calls <= failures) return Error("no compatible restic and download failed: offline");
      return path;
    };
    return o;
  }
};

TEST(RunStartUp, PassingFailureIsTriedAgainWithBackoffAndEachTryLogged) {
  Harness h;
  // The wait doubles from 1 ms and is cut at 3 ms, which gives 1, 2, 3, 3 for the four failures.
  h.timing.startRetryFirst = std::chrono::milliseconds(1);
  h.timing.startRetryMax = std::chrono::milliseconds(3);
  h.scheduleReply(R"({"schedule":null})");
  h.server.reply("GET", "/_ivra/commands", testing::Reply::json(R"({"commands":[]})"));
  FlakyRestic flaky{.failures = 4, .path = h.restic.path()};
  Context stop = Context::background().child();
  Status result;
  std::thread run([&] {
    result = agent::Run(std::make_shared<const config::Config>(h.cfg), h.timing, stop,
                        flaky.options(true));
  });
  bool started =
      h.logs.waitFor([](const std::string& l) { return l.rfind("ivra-agent started (", 0) == 0; });
  stop.cancel();
  run.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(flaky.calls->load(), 5);
  const std::string why = ": no compatible restic and download failed: offline";
  std::vector<std::string> lines = h.logs.lines();
  // Guards the iterator range below; the fifth line is the start itself, and whatever the loops
  // log later is left out of the comparison.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              ::testing::ElementsAre("start-up failed (try 1), trying again in 1ms" + why,
                                     "start-up failed (try 2), trying again in 2ms" + why,
                                     "start-up failed (try 3), trying again in 3ms" + why,
                                     "start-up failed (try 4), trying again in 3ms" + why));
}

// Where retrying cannot help, or nobody asked for it, the first failure comes back at once.
TEST(RunStartUp, ConsoleAndPermanentFailuresAreReturnedAtOnce) {
  struct Case {
    const char* name;
    bool retry;
    bool badKey;
    // Zero for the bad key: the run gives up on it before it looks for restic.
    int finderCalls;
    const char* error;
  } cases[] = {
      {"console, restic not found", false, false, 1,
       "no compatible restic and download failed: offline"},
      {"service, enrollment unusable", true, true, 0, "load client cert/key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    config::Config cfg = h.cfg;
    if (c.badKey) cfg.KeyPath = h.dir.file("missing.key");
    FlakyRestic flaky{.failures = 1000, .path = h.restic.path()};
    // Nobody cancels this context, so the call returns only if Run itself gives up.
    Status st = agent::Run(std::make_shared<const config::Config>(cfg), h.timing,
                           Context::background(), flaky.options(c.retry));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_EQ(flaky.calls->load(), c.finderCalls);
    EXPECT_TRUE(h.logs.lines().empty());
  }
}

// A stop while start-up waits for its next try ends the wait at once: the wait here is an hour,
// so only the stop can end the run.
TEST(RunStartUp, StopEndsTheRetries) {
  Harness h;
  h.timing.startRetryFirst = std::chrono::hours(1);
  FlakyRestic flaky{.failures = 1000, .path = h.restic.path()};
  Context stop = Context::background().child();
  Status result;
  std::thread run([&] {
    result = agent::Run(std::make_shared<const config::Config>(h.cfg), h.timing, stop,
                        flaky.options(true));
  });
  bool logged = h.logs.waitForLine(
      "start-up failed (try 1), trying again in 60m: no compatible restic and download failed: "
      "offline");
  // Meanwhile the record and the metrics tell of a start that does not get through.
  const std::string data = testing::testDataDir();
  // Both files are read before the stop, so they show the run while it waits.
  auto during = decodeStatusRecord(platform::readFile(statusRecordPath(data), 1 << 20).value());
  const std::string metrics = platform::readFile(metricsPath(data), 1 << 20).value();
  stop.cancel();
  run.join();
  EXPECT_TRUE(logged);
  ASSERT_TRUE(during.ok());
  EXPECT_TRUE(during->starting);
  // Run works on a thread of this process, so the recorded pid is the test's own.
  EXPECT_EQ(during->pid, platform::currentPid());
  EXPECT_THAT(findProblems(*during, absl::Now(), true),
              ::testing::ElementsAre("agent not started: restic not usable"));
  EXPECT_THAT(metrics, ::testing::HasSubstr("\nivra_agent_starting 1\n"));
  // A stop before start-up got through yields an error, unlike a stop of running loops, which
  // yields ok.
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(flaky.calls->load(), 1);
}

}  // namespace
}  // namespace ivra::agent
