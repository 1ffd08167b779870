// When the next scheduled kind becomes due, for a person or a monitor to read. Pure, like the
// rules it is built on.
#pragma once

#include <absl/time/time.h>

#include <map>
#include <optional>
#include <string>

#include "schedule/settings.h"

namespace ivra::schedule {

// The first moment from `now` on at which DueKinds names a kind that has not already succeeded
// that day (`doneOn`: kind -> IsoDate, the run ledger): `now` itself when one is due and not yet
// run today, else the backup time of the next day that brings one. Nothing when no scheduled
// kind is enabled, the backup time is not a time, or no day of the coming two months brings one.
std::optional<absl::Time> NextDue(absl::Time now, absl::TimeZone zone, const Settings& s,
                                  const std::map<std::string, std::string>& doneOn);

}  // namespace ivra::schedule
