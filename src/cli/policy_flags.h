// The policy flags that install and configure share, and the configure command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"
#include "config/policy.h"

namespace ivra::cli {

// --prevent-sleep, --on-battery, ... as rows of the dispatch table.
std::vector<FlagRule> policyFlagRules();

// `base` with every policy flag given applied. A bad value is an error naming its member.
Result<config::Policy> applyPolicyFlags(const Flags& flags, config::Policy base);

// The policy install writes: the one agent.json holds now (a re-install keeps it; none or one
// that does not load: the defaults), with the flags applied.
Result<config::Policy> installPolicy(const Flags& flags);

// One line per member, "  name: value", the members in agent.json's order.
std::string describePolicy(const config::Policy& p);

// Without policy flags prints the policy in force; with them writes it into agent.json (every
// other member kept), prints it, and restarts the service when it runs (`restart`, tests pass
// their own). A bad value: kExitUsage with the member named, nothing written.
Outcome cmdConfigure(const std::vector<std::string>& args, Console& console,
                     const std::function<Result<bool>()>& restart);

}  // namespace ivra::cli
