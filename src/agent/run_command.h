// The run command from a console: the agent in the foreground, on an enrolled machine only.
#pragma once

#include "util/result.h"
#include "util/timing.h"

namespace ivra::agent {

// Loads agent.json and runs the agent with it. When the configuration cannot be loaded, for
// whatever reason, fails with "not enrolled (<path of agent.json>): run 'ivra-agent install'
// first" and starts nothing.
Status cmdRunConsole(const Timing& timing = Timing{});

}  // namespace ivra::agent
