#include <fmt/format.h>

#include <memory>

#include "agent/agent.h"
#include "cli/commands.h"
#include "config/config.h"
#include "service/service.h"

namespace ivra::cli {
namespace {

// The agent in the foreground, on an enrolled machine only.
Status runInConsole() {
  auto cfg = config::Load();
  if (!cfg) {
    // The cause is left out on purpose: whatever went wrong, enrolling is the remedy.
    return Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath()));
  }
  return agent::Run(std::make_shared<const config::Config>(std::move(*cfg)));
}

}  // namespace

Status cmdRun() {
  if (service::IsService()) {
    service::Hooks hooks;
    hooks.run = [](const config::Config& cfg, Context ctx) {
      return agent::Run(std::make_shared<const config::Config>(cfg), Timing{}, ctx);
    };
    return service::RunService(hooks);
  }
  return runInConsole();
}

}  // namespace ivra::cli
