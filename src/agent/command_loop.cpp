#include <chrono>
#include <optional>

#include "agent/agent.h"
#include "util/log.h"
#include "util/ticker.h"

namespace ivra::agent {

std::string textParam(const Params& params, const std::string& name) {
  if (!params.is_object()) return "";
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<std::string> textListParam(const Params& params, const std::string& name) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  auto it = params.find(name);
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string cycleParam(const Params& params) {
  std::string c = textParam(params, "cycle");
  if (c == "day" || c == "week" || c == "month" || c == "continuous") return c;
  return "day";
}

void Agent::reportDone(const Context& ctx, const std::string& id, const json::Map& result) {
  // A lost report is not retried: the write-server lists the command again if it wants it.
  // Built as a map so members come out in ascending key order, then handed over as a record.
  (void)api->ReportCommand(ctx, id, "done", json::Value(result), "");
}

void Agent::reportError(const Context& ctx, const std::string& id, const std::string& text) {
  (void)api->ReportCommand(ctx, id, "error", json::Value(nullptr), text);
}

void Agent::commandLoop(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  Ticker ticker(timing.commandPoll);
  std::optional<Clock::time_point> lastFailureLine;
  bool previousFailed = false;
  while (ticker.wait(ctx)) {
    auto commands = api->Commands(ctx);
    if (!commands) {
      if (ctx.done()) return;  // cut short by the end of the run, not by the write-server
      auto now = Clock::now();
      if (!lastFailureLine || now - *lastFailureLine > timing.pollFailureLine) {
        log::printf("command poll failed (cannot reach write-server {}): {}", cfg->WriteBaseURL,
                    commands.error().message());
        lastFailureLine = now;
      }
      previousFailed = true;
      continue;
    }
    if (previousFailed) {
      log::printf("command poll recovered (write-server {} reachable)", cfg->WriteBaseURL);
    }
    previousFailed = false;
    for (const auto& c : *commands) handleCommand(ctx, c.ID, c.Command, c.Params);
  }
}

void Agent::handleCommand(const Context& ctx, const std::string& id, const std::string& name,
                          const Params& params) {
  if (name == "listdir") {
    handleListDir(ctx, id, name, params);
  } else if (name == "restore") {
    handleRestore(ctx, id, name, params);
  } else if (name == "run-now") {
    refreshPaths(ctx);
    Status st = runBackup(ctx, cycleParam(params), textParam(params, "storageId"));
    if (!st) {
      reportError(ctx, id, st.error().message());
    } else {
      reportDone(ctx, id, json::Map{{"ran", true}});
    }
  } else if (name == "estimate") {
    refreshPaths(ctx);
    handleEstimate(ctx, id, name, params);
  } else {
    reportError(ctx, id, "unknown command");
  }
}

}  // namespace ivra::agent
