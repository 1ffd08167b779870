// The service's life as the manager sees it, driven through the request and status queues.
#include "service/execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ivra::service {

void PrintTo(const ServiceStatus& s, std::ostream* os) { *os << describe(s); }

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

const ServiceStatus kStartPending{ServiceState::kStartPending, 0, 0};
const ServiceStatus kRunning{ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0};
const ServiceStatus kStopPending{ServiceState::kStopPending, 0, 0};
ServiceStatus stopped(std::uint32_t exitCode) { return {ServiceState::kStopped, 0, exitCode}; }

// What the agent's run function does and has done, shared with the agent's thread, which may
// outlive the handler.
struct AgentProbe {
  // kBusy works until its context is cancelled (or it is released); kDeaf ignores its context.
  enum class Mode { kBusy, kDeaf, kEndsWithError, kEndsCleanly, kThrows };
  Mode mode = Mode::kBusy;
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;  // lets a busy agent return
  bool started = false;
  bool returned = false;
  bool stopped = false;  // it returned because its context was cancelled
  std::optional<config::Config> received;

  RunFunc runFunc(const std::shared_ptr<AgentProbe>& self) {
    return [self](const config::Config& cfg, Context ctx) -> Status {
      // A cancel wakes the wait below; registered before the lock is taken, withdrawn after.
      Context::OnCancel wake(ctx, [self] {
        std::lock_guard lock(self->mu);
        self->cv.notify_all();
      });
      std::unique_lock lock(self->mu);
      self->started = true;
      self->received = cfg;
      self->cv.notify_all();
      Status result;
      switch (self->mode) {
        case Mode::kBusy:
          self->cv.wait(lock, [&] { return self->release || ctx.cancelled(); });
          self->stopped = ctx.cancelled();
          break;
        case Mode::kDeaf:
          self->cv.wait(lock, [&] { return self->release; });
          break;
        case Mode::kEndsWithError:
          result = Error("client certificate: no such file");
          break;
        case Mode::kEndsCleanly:
          break;
        case Mode::kThrows:
          self->returned = true;
          self->cv.notify_all();
          throw std::runtime_error("agent blew up");
      }
      self->returned = true;
      self->cv.notify_all();
      return result;
    };
  }

  bool waitStarted() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return started; });
  }

  // Lets a busy agent go and waits until it has returned, so no test leaves it behind.
  bool finish() {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    return cv.wait_for(lock, kWait, [&] { return returned || !started; });
  }
};

config::Config sampleConfig() {
  config::Config c;
  c.ClientID = "c-42";
  c.WriteBaseURL = "https://127.0.0.1:8443";
  return c;
}

// Runs the handler like the platform glue does, on a thread of its own.
struct ServiceRun {
  RequestQueue requests;
  StatusQueue statuses;
  std::vector<ServiceStatus> seen;
  std::optional<ExecuteResult> result;
  std::jthread thread;

  // A test that failed half-way must not leave the handler waiting for a control for ever.
  ~ServiceRun() {
    if (thread.joinable()) requests.push({kControlStop, 0, 0, {}});
  }

  void start(Handler h, std::chrono::milliseconds stopWait = kWait) {
    h.stopWait = stopWait;
    thread = std::jthread([this, h = std::move(h)] { result = serve(h, {}, requests, statuses); });
  }

  // Collects reports up to and including `want`; false when it does not come in time.
  bool waitFor(const ServiceStatus& want) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (auto s = statuses.popUntil(until)) {
      seen.push_back(*s);
      if (*s == want) return true;
    }
    return false;
  }

  // Waits for the handler to return and collects the remaining reports.
  void finish() {
    thread.join();
    while (auto s = statuses.tryPop()) seen.push_back(*s);
  }
};

struct Case {
  std::string name;
  AgentProbe::Mode agent;
  // Sent once running is reported (each carrying the running status, as the manager would).
  std::vector<std::uint32_t> controls;
  std::vector<ServiceStatus> want;  // every report, the final one included
  std::uint32_t exitCode;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExecuteTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExecuteTest, ReportsAndExitCode) {
  const Case& c = GetParam();
  auto agent = std::make_shared<AgentProbe>();
  agent->mode = c.agent;
  ServiceRun run;
  // An agent deaf to its context holds the stop up for the whole wait; it is kept short.
  run.start({[] { return Result<config::Config>(sampleConfig()); }, agent->runFunc(agent)},
            c.agent == AgentProbe::Mode::kDeaf ? 50ms : kWait);

  ASSERT_TRUE(run.waitFor(kRunning));
  for (std::uint32_t control : c.controls) run.requests.push({control, 0, 0, kRunning});
  run.finish();

  EXPECT_EQ(run.seen, c.want);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, (ExecuteResult{false, c.exitCode}));
  // The handler may well have returned before the agent's thread got going.
  ASSERT_TRUE(agent->waitStarted());
  {
    std::lock_guard lock(agent->mu);
    EXPECT_EQ(agent->received, sampleConfig());
    // A stop cancels the agent's context and waits until the agent has ended its work; an agent
    // that does not end within the wait is left at work.
    if (c.agent == AgentProbe::Mode::kBusy) {
      EXPECT_TRUE(agent->returned);
      EXPECT_TRUE(agent->stopped);
    }
    if (c.agent == AgentProbe::Mode::kDeaf) {
      EXPECT_FALSE(agent->returned);
    }
  }
  EXPECT_TRUE(agent->finish());
}

constexpr std::uint32_t kPause = 2, kContinue = 3, kParamChange = 6, kPreshutdown = 15,
                        kUserDefined = 128;

INSTANTIATE_TEST_SUITE_P(
    Controls, ExecuteTest,
    ::testing::Values(Case{"StopWhileAgentBusy",
                           AgentProbe::Mode::kBusy,
                           {kControlStop},
                           {kStartPending, kRunning, kStopPending, stopped(0)},
                           0},
                      Case{"StopWhileAgentIgnoresIt",
                           AgentProbe::Mode::kDeaf,
                           {kControlStop},
                           {kStartPending, kRunning, kStopPending, stopped(0)},
                           0},
                      Case{"Shutdown",
                           AgentProbe::Mode::kBusy,
                           {kControlShutdown},
                           {kStartPending, kRunning, kStopPending, stopped(0)},
                           0},
                      Case{"InterrogateReportsRunningAgain",
                           AgentProbe::Mode::kBusy,
                           {kControlInterrogate, kControlInterrogate, kControlStop},
                           {kStartPending, kRunning, kRunning, kRunning, kStopPending, stopped(0)},
                           0},
                      // The interrogation after the unknown controls shows they changed nothing.
                      Case{"OtherControlsIgnored",
                           AgentProbe::Mode::kBusy,
                           {kPause, kContinue, kParamChange, kPreshutdown, kUserDefined, 0,
                            kControlInterrogate, kControlStop},
                           {kStartPending, kRunning, kRunning, kStopPending, stopped(0)},
                           0},
                      Case{"OnlyTheFirstStopCounts",
                           AgentProbe::Mode::kBusy,
                           {kControlStop, kControlShutdown},
                           {kStartPending, kRunning, kStopPending, stopped(0)},
                           0},
                      Case{"AgentEndsWithError",
                           AgentProbe::Mode::kEndsWithError,
                           {},
                           {kStartPending, kRunning, kStopPending, stopped(1)},
                           1},
                      Case{"AgentEndsCleanly",
                           AgentProbe::Mode::kEndsCleanly,
                           {},
                           {kStartPending, kRunning, kStopPending, stopped(1)},
                           1},
                      Case{"AgentThrows",
                           AgentProbe::Mode::kThrows,
                           {},
                           {kStartPending, kRunning, kStopPending, stopped(1)},
                           1}),
    [](const auto& info) { return info.param.name; });

TEST(ExecuteStart, MissingConfigurationStopsWithoutStartingTheAgent) {
  auto agent = std::make_shared<AgentProbe>();
  ServiceRun run;
  run.start({[] { return Result<config::Config>(Error("open agent.json: no such file")); },
             agent->runFunc(agent)});
  run.finish();

  EXPECT_EQ(run.seen, (std::vector<ServiceStatus>{kStartPending, stopped(0), stopped(1)}));
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(*run.result, (ExecuteResult{false, 1}));
  std::lock_guard lock(agent->mu);
  EXPECT_FALSE(agent->started);
}

// A stop that arrives while the service is still starting is not lost: it is acted on as soon
// as the agent runs.
TEST(ExecuteStart, StopQueuedDuringStartIsHonoured) {
  auto agent = std::make_shared<AgentProbe>();
  ServiceRun run;
  run.requests.push({kControlStop, 0, 0, kStartPending});
  run.start({[] { return Result<config::Config>(sampleConfig()); }, agent->runFunc(agent)});
  run.finish();

  EXPECT_EQ(run.seen,
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, stopped(0)}));
  EXPECT_TRUE(agent->finish());
}

// The interrogation reports the very status the request carries, whatever it is.
TEST(ExecuteStart, InterrogateEchoesTheCarriedStatus) {
  auto agent = std::make_shared<AgentProbe>();
  ServiceRun run;
  run.start({[] { return Result<config::Config>(sampleConfig()); }, agent->runFunc(agent)});
  ASSERT_TRUE(run.waitFor(kRunning));
  const ServiceStatus odd{ServiceState::kRunning, kAcceptStop, 7};
  run.requests.push({kControlInterrogate, 0, 0, odd});
  run.requests.push({kControlStop, 0, 0, kRunning});
  run.finish();

  EXPECT_EQ(run.seen,
            (std::vector<ServiceStatus>{kStartPending, kRunning, odd, kStopPending, stopped(0)}));
  EXPECT_TRUE(agent->finish());
}

TEST(Describe, NamesStateControlsAndExitCode) {
  EXPECT_EQ(describe(kRunning), "running accepts=stop,shutdown exit=0");
  EXPECT_EQ(describe(stopped(1)), "stopped accepts=none exit=1");
  EXPECT_EQ(describe({ServiceState::kStopPending, 0x10, 0}), "stop-pending accepts=0x10 exit=0");
}

}  // namespace
}  // namespace ivra::service
