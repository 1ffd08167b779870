/*
 * Holds a due job back while the policy defers on battery or on a metered link, battery looked at
 * first; an unknown fact holds nothing back.
 */
#include "agent/deferral.h"

namespace ivra::agent {

StartDecision mayStart(const config::Policy& policy, const MachineFacts& facts, absl::Time since,
                       absl::Time now) {
  StartDecision d;
  if (policy.OnBattery == config::WhenLimited::kDefer && facts.onBattery.value_or(false)) {
    d.reason = "on battery";
    d.label = "battery";
  } else if (policy.OnMetered == config::WhenLimited::kDefer && facts.metered.value_or(false)) {
    d.reason = "on a metered link";
    d.label = "metered";
  } else {
    return d;
  }
  d.until = since + absl::Hours(policy.MaxDeferHours);
  // Due since 09:00 with MaxDeferHours 4, it starts from 13:00 on.
  d.start = now >= d.until;
  return d;
}

std::string deadlineText(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", t, absl::UTCTimeZone());
}

}  // namespace ivra::agent
