// RunService in a real process: stop signals become stop requests, and the exit status tells
// systemd how the service ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/context.h"

namespace ivra::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ChildRun {
  platform::ProcessOutcome outcome;
  std::vector<std::string> statuses;
};

// Runs the stand-in in `mode`; with a signal, sends it once the service reports running.
ChildRun runChild(const std::string& mode, int signal = 0) {
  ChildRun run;
  int pid = 0;
  platform::ProcessIO io;
  io.onLine = [&](std::string_view line) {
    if (line.starts_with("pid ")) pid = std::stoi(std::string(line.substr(4)));
    if (line == "agent stopped") run.statuses.emplace_back(line);
    if (!line.starts_with("status ")) return;
    run.statuses.emplace_back(line.substr(7));
    if (signal != 0 && line.starts_with("status running") && pid > 0) ::kill(pid, signal);
  };
  // The bound only matters when the child hangs; it is then killed.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  platform::ProcessSpec procSpec;
  procSpec.program = IVRA_SERVICE_CHILD;
  procSpec.args = {mode};
  auto outcome = platform::runProcess(ctx, procSpec, io);
  EXPECT_TRUE(outcome.ok()) << outcome.error().message();
  if (outcome) run.outcome = *outcome;
  EXPECT_FALSE(run.outcome.canceled) << "the child did not end in time";
  return run;
}

// The stop reaches the agent as a cancelled context, and the service reports stopped only after
// the agent has ended its work.
TEST(RunService, StopSignalStopsTheAgentThenTheServiceWithExitCodeZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ChildRun run = runChild("busy", sig);
    EXPECT_EQ(run.outcome.signal, 0);
    EXPECT_EQ(run.outcome.exitCode, 0);
    // The agent's line and the stop-pending report come from two threads, in either order; the
    // final report comes after both.
    auto agentLine = std::find(run.statuses.begin(), run.statuses.end(), "agent stopped");
    ASSERT_NE(agentLine, run.statuses.end()) << ::testing::PrintToString(run.statuses);
    EXPECT_NE(agentLine + 1, run.statuses.end()) << ::testing::PrintToString(run.statuses);
    run.statuses.erase(agentLine);
    EXPECT_THAT(
        run.statuses,
        ElementsAre("start-pending accepts=none exit=0", "running accepts=stop,shutdown exit=0",
                    "stop-pending accepts=none exit=0", "stopped accepts=none exit=0"));
    EXPECT_THAT(run.outcome.err, IsEmpty());
  }
}

TEST(RunService, AgentEndingOnItsOwnFailsTheServiceWithItsError) {
  ChildRun run = runChild("agent-ends");
  EXPECT_EQ(run.outcome.exitCode, 1);
  EXPECT_THAT(
      run.statuses,
      ElementsAre("start-pending accepts=none exit=0", "running accepts=stop,shutdown exit=0",
                  "stop-pending accepts=none exit=0", "stopped accepts=none exit=1"));
  EXPECT_EQ(run.outcome.err,
            "error: agent ended: client certificate: open client.key: no such file\n");
}

TEST(RunService, MissingConfigurationFailsTheServiceSayingWhy) {
  ChildRun run = runChild("no-config");
  EXPECT_EQ(run.outcome.exitCode, 1);
  EXPECT_THAT(run.statuses,
              ElementsAre("start-pending accepts=none exit=0", "stopped accepts=none exit=0",
                          "stopped accepts=none exit=1"));
  EXPECT_THAT(run.outcome.err, HasSubstr("error: load configuration: "));
  EXPECT_THAT(run.outcome.err, HasSubstr("/nonexistent/ivra-test/agent.json"));
}

}  // namespace
}  // namespace ivra::service
