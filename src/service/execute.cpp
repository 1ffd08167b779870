#include "service/execute.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace ivra::service {
namespace {

constexpr ServiceStatus kStartPendingStatus{ServiceState::kStartPending, 0, 0};
constexpr ServiceStatus kRunningStatus{ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0};
constexpr ServiceStatus kStopPendingStatus{ServiceState::kStopPending, 0, 0};
constexpr ServiceStatus kStoppedStatus{ServiceState::kStopped, 0, 0};

// Everything the agent's thread touches, shared with that thread: Execute may return without
// waiting for it, so it must not refer to anything of Execute's.
struct AgentTask {
  RunFunc run;
  config::Config cfg;
  Context stop = Context::background().child();  // cancelled by a stop or shutdown
  Context ended = Context::background();           // cancelled once the agent has returned

  // Waits until the agent has returned or `limit` has passed.
  void waitEnded(std::chrono::milliseconds limit) const { ended.sleepFor(limit); }
};

void runAgent(const std::shared_ptr<AgentTask>& task) {
  try {
    if (task->run) (void)task->run(task->cfg, task->stop);
  } catch (...) {
    // Whatever way the agent ends, the service only learns that it ended.
  }
  task->ended.cancel();
}

// Starts the agent on a thread of its own.
std::shared_ptr<AgentTask> startAgent(const RunFunc& run, config::Config cfg) {
  auto task = std::make_shared<AgentTask>();
  task->run = run;
  task->cfg = std::move(cfg);
  try {
    std::thread(runAgent, task).detach();
  } catch (const std::system_error&) {
    // No thread for the agent: it ended before it began.
    task->ended.cancel();
  }
  return task;
}

}  // namespace

std::string describe(const ServiceStatus& status) {
  std::string out;
  switch (status.State) {
    case ServiceState::kStopped:
      out = "stopped";
      break;
    case ServiceState::kStartPending:
      out = "start-pending";
      break;
    case ServiceState::kStopPending:
      out = "stop-pending";
      break;
    case ServiceState::kRunning:
      out = "running";
      break;
    default:
      out = fmt::format("state-{}", static_cast<std::uint32_t>(status.State));
      break;
  }
  out += " accepts=";
  std::string accepts;
  if ((status.Accepts & kAcceptStop) != 0) accepts += "stop";
  if ((status.Accepts & kAcceptShutdown) != 0)
    accepts += accepts.empty() ? "shutdown" : ",shutdown";
  if (std::uint32_t other = status.Accepts & ~(kAcceptStop | kAcceptShutdown); other != 0) {
    accepts += fmt::format("{}{:#x}", accepts.empty() ? "" : ",", other);
  }
  out += accepts.empty() ? "none" : accepts;
  out += " exit=" + std::to_string(status.ExitCode);
  return out;
}

ExecuteResult Handler::Execute(const std::vector<std::string>& /*args*/, RequestQueue& requests,
                               StatusQueue& statuses) const {
  statuses.push(kStartPendingStatus);

  Result<config::Config> cfg = load ? load() : Result<config::Config>(Error("no configuration"));
  if (!cfg) {
    statuses.push(kStoppedStatus);
    return {false, 1};
  }

  std::shared_ptr<AgentTask> agent = startAgent(run, std::move(*cfg));
  statuses.push(kRunningStatus);

  for (;;) {
    std::optional<ControlRequest> request = requests.pop(agent->ended);
    if (!request) {
      statuses.push(kStopPendingStatus);
      return {false, 1};
    }
    switch (request->Control) {
      case kControlStop:
      case kControlShutdown:
        statuses.push(kStopPendingStatus);
        agent->stop.cancel();
        agent->waitEnded(stopWait);
        return {false, 0};
      case kControlInterrogate:
        statuses.push(request->CurrentStatus);
        break;
      default:
        break;
    }
  }
}

ExecuteResult serve(const Handler& h, const std::vector<std::string>& args, RequestQueue& requests,
                    StatusQueue& statuses) {
  ExecuteResult result = h.Execute(args, requests, statuses);
  statuses.push({ServiceState::kStopped, 0, result.ExitCode});
  return result;
}

}  // namespace ivra::service
