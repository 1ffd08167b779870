/*
 * Asks the embedded database before abseil, so a name it lacks never reaches abseil's own lookup.
 */
#include "schedule/zone.h"

#include "schedule/tzdata/tzdata.h"

namespace ivra::schedule {

absl::TimeZone zoneOrLocal(const std::string& name) {
  if (tzdata::holds(name)) {
    absl::TimeZone tz;
    if (absl::LoadTimeZone(name, &tz)) return tz;
  }
  return absl::LocalTimeZone();
}

}  // namespace ivra::schedule
