#include <fmt/format.h>

#include <ostream>

#include "cli/policy_flags.h"
#include "config/config.h"
#include "util/printable.h"

namespace ivra::cli {

std::vector<FlagRule> policyFlagRules() {
  std::vector<FlagRule> rules;
  for (const config::PolicyMember& m : config::policyMembers()) {
    rules.push_back({std::string(m.flag), std::string(m.value), std::string(m.meaning)});
  }
  return rules;
}

Result<config::Policy> applyPolicyFlags(const Flags& flags, config::Policy base) {
  for (const config::PolicyMember& m : config::policyMembers()) {
    // Empty is not given, as for every flag (the installer passes each of its properties,
    // set or not).
    auto given = flags.all().find(std::string(m.flag));
    if (given == flags.all().end() || trimSpace(given->second).empty()) continue;
    if (Status st = config::setPolicyMember(base, m.member, trimSpace(given->second)); !st) {
      return Error::wrap("--" + std::string(m.flag), st.error());
    }
  }
  return base;
}

Result<config::Policy> installPolicy(const Flags& flags) {
  auto current = config::Load();
  return applyPolicyFlags(flags, current ? current->policy : config::Policy{});
}

std::string describePolicy(const config::Policy& p) {
  std::string out;
  for (const config::PolicyMember& m : config::policyMembers()) {
    out += fmt::format("  {}: {}\n", m.member, config::policyValueText(p, m.member));
  }
  return out;
}

Outcome cmdConfigure(const std::vector<std::string>& args, Console& console,
                     const std::function<Result<bool>()>& restart) {
  auto cfg = config::Load();
  if (!cfg && cfg.error().is(ErrorKind::kNotFound)) {
    return Outcome::failed(Error(
        fmt::format("not enrolled ({}): run 'ivra-agent install' first", config::ConfigPath())));
  }
  const Flags flags = parseFlags(args);
  // A policy that does not read is mended here: the members given replace it, the others take
  // their defaults.
  const bool mending = !cfg && cfg.error().is(ErrorKind::kInvalidPolicy) && !flags.all().empty();
  if (!cfg && !mending) {
    if (auto denied = deniedConfig(cfg.error())) return Outcome::failed(*denied);
    return Outcome::failed(Error::wrap("load " + config::ConfigPath(), cfg.error()));
  }
  const config::Policy current = cfg ? cfg->policy : config::Policy{};
  auto policy = applyPolicyFlags(flags, current);
  if (!policy) return Outcome::failed(policy.error(), kExitUsage);
  if (flags.all().empty()) {
    console.out << "Policy in force:\n" << describePolicy(current);
    return Outcome{};
  }
  if (mending) {
    console.err << "warning: the policy in agent.json did not read ("
                << printable(cfg.error().message())
                << "); the members not given now take their defaults\n";
  }
  if (Status st = config::savePolicyTo(*policy, config::ConfigPath()); !st) {
    return Outcome::failed(Error::wrap("save " + config::ConfigPath(), st.error()));
  }
  console.out << "Policy saved:\n" << describePolicy(*policy);
  auto restarted = restart();
  if (!restarted) {
    console.err << "warning: the service was not restarted: "
                << printable(restarted.error().message())
                << "; it takes the policy when it next starts\n";
  } else if (*restarted) {
    console.out << "Restarted the service, which now follows this policy.\n";
  } else {
    console.out << "No service is running; an 'ivra-agent run' still running must be restarted "
                   "to follow this policy.\n";
  }
  return Outcome{};
}

}  // namespace ivra::cli
