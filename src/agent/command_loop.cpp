#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {
namespace {

// The commands that do repository work: they take mu, so they run on the worker, never on the
// loop's thread.
bool isJobCommand(const std::string& name) {
  return name == "run-now" || name == "estimate" || name == "restore";
}

}  // namespace

void Agent::commandLoop(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  std::jthread worker([this, ctx] { commandWorker(ctx); });
  Ticker ticker(timing.commandPoll, commandPhase);
  Backoff backoff(timing.commandPoll, timing.commandPollMax);
  RandomSource random = platformRandom();
  std::optional<Clock::time_point> lastFailureLine;
  bool previousFailed = false;
  auto waiter = wakeups.waiter();
  while (
      waitForTick(ctx, ticker, *waiter, backoff, random, timing.wakePollMin, timing.wakePollMax)) {
    auto commands = api->Commands(ctx);
    if (!commands) {
      if (ctx.done()) break;  // cut short by the end of the run, not by the write-server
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
      if (ctx.done()) break;
      // Waiting, running or answered lately: listed again, not handled again.
      if (!queue.claim(c.ID)) continue;
      if (!c.Rejected.empty()) {
        reportError(ctx, c.ID, c.Rejected);  // never run, but answered, so it is not listed again
        continue;
      }
      if (!isJobCommand(c.Command)) {
        handleCommand(ctx, c.ID, c.Command, c.Params);
        continue;
      }
      status->commandQueued(c.ID, c.Command, c.Params);
      if (!queue.push({c.ID, c.Command, c.Params})) {
        reportError(ctx, c.ID,
                    fmt::format("agent busy: {} commands waiting", CommandQueue::kMaxWaiting));
      }
    }
  }
  // The worker's command ends with the run's context; the ones behind it get their answer now,
  // all within one grace, while that command still winds down.
  const Context stopping = reportContext(ctx, timing.endReportGrace);
  for (const QueuedCommand& c : queue.takeWaiting()) reportError(stopping, c.id, "agent stopping");
}

void Agent::commandWorker(const Context& ctx) {
  while (auto c = queue.next(ctx)) {
    if (ctx.done()) {  // the stop came as it was taken
      reportError(ctx, c->id, "agent stopping");
      return;
    }
    status->commandStarted(c->id);
    runCommand(ctx, c->id, c->name, c->params);
  }
}

void Agent::handleCommand(const Context& ctx, const std::string& id, const std::string& name,
                          const Params& params) {
  status->commandReceived(id, name, params);
  runCommand(ctx, id, name, params);
}

void Agent::runCommand(const Context& ctx, const std::string& id, const std::string& name,
                       const Params& params) {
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
