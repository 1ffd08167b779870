#include "agent/run_command.h"

#include <fmt/format.h>

#include <memory>

#include "agent/agent.h"
#include "config/config.h"

namespace ivra::agent {

Status cmdRunConsole(const Timing& timing) {
  auto cfg = config::Load();
  if (!cfg) {
    // The cause is left out on purpose: whatever went wrong, enrolling is the remedy.
    return Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath()));
  }
  return Run(std::make_shared<const config::Config>(std::move(*cfg)), timing);
}

}  // namespace ivra::agent
