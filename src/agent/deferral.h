// Whether a scheduled job may start now, on this machine's power source and link, under the
// local policy; and if not, why and until when. One small pure function, so the schedule loop
// asks one question.
#pragma once

#include <absl/time/time.h>

#include <optional>
#include <string>

#include "config/policy.h"

namespace ivra::agent {

// What the machine says of itself; nothing where it cannot tell, which counts as mains power
// and an unmetered link.
struct MachineFacts {
  std::optional<bool> onBattery;
  std::optional<bool> metered;
};

struct StartDecision {
  bool start = true;
  // Why the job would be held back: "on battery", "on a metered link"; empty when nothing holds
  // it back. With `start` and a reason, the deferral's time is up and it runs anyway.
  std::string reason;
  // The reason as a metric's label: "battery", "metered".
  std::string label;
  absl::Time until;  // since + maxDeferHours
};

// `since`: when the kind first fell due without running (kept until it succeeds).
StartDecision mayStart(const config::Policy& policy, const MachineFacts& facts, absl::Time since,
                       absl::Time now);

// "2027-01-05 09:00:00 UTC", as the deferral's lines give the deadline.
std::string deadlineText(absl::Time t);

}  // namespace ivra::agent
