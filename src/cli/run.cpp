#include "agent/agent.h"
#include "agent/run_command.h"
#include "cli/commands.h"
#include "service/service.h"

namespace ivra::cli {

Status cmdRun() {
  if (service::IsService()) {
    service::Hooks hooks;
    hooks.run = [](const config::Config& cfg, Context ctx) {
      return agent::Run(std::make_shared<const config::Config>(cfg), Timing{}, ctx);
    };
    return service::RunService(hooks);
  }
  return agent::cmdRunConsole();
}

}  // namespace ivra::cli
