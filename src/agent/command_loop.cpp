#include <chrono>
#include <optional>

#include "agent/agent.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {

void Agent::commandLoop(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  Ticker ticker(timing.commandPoll, commandPhase);
  Backoff backoff(timing.commandPoll, timing.commandPollMax);
  RandomSource random = platformRandom();
  std::optional<Clock::time_point> lastFailureLine;
  bool previousFailed = false;
  auto waiter = wakeups.waiter();
  while (waitForTick(ctx, ticker, *waiter, backoff, random, timing.wakePollMin,
                     timing.wakePollMax)) {
    auto commands = api->Commands(ctx);
    if (!commands) {
      if (ctx.done()) return;  // cut short by the end of the run, not by the write-server
      auto now = Clock::now();
      if (!lastFailureLine || now - *lastFailureLine > timing.pollFailureLine) {
        log::warnf("command poll failed (cannot reach write-server {}): {}", cfg->WriteBaseURL,
                   commands.error().message());
        lastFailureLine = now;
      }
      status->contactFailed(commands.error());
      previousFailed = true;
      paceAfterFailure(commands.error(), backoff, ticker, random);
      continue;
    }
    status->contactOk();
    backoff.succeeded();
    if (previousFailed) {
      log::printf("command poll recovered (write-server {} reachable)", cfg->WriteBaseURL);
    }
    previousFailed = false;
    for (const auto& c : *commands) {
      if (!c.Rejected.empty()) {
        reportError(ctx, c.ID, c.Rejected);  // never run, but answered, so it is not listed again
        continue;
      }
      handleCommand(ctx, c.ID, c.Command, c.Params);
    }
  }
}

void Agent::handleCommand(const Context& ctx, const std::string& id, const std::string& name,
                          const Params& params) {
  status->commandReceived(id, name, params);
  if (name == "listdir") {
    handleListDir(ctx, id, params);
  } else if (name == "restore") {
    handleRestore(ctx, id, params);
  } else if (name == "run-now") {
    refreshPaths(ctx);
    Status st =
        runBackup(ctx, cycleParam(params), textParam(params, "storageId"), JobOrigin::kCommand);
    if (!st) {
      reportError(ctx, id, st.error().message());
    } else {
      reportDone(ctx, id, json::Sorted{{"ran", true}});
    }
  } else if (name == "estimate") {
    refreshPaths(ctx);
    handleEstimate(ctx, id, params);
  } else {
    reportError(ctx, id, "unknown command");
  }
}

}  // namespace ivra::agent
