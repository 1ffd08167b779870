// The zone in which the schedule is read.
#pragma once

#include <absl/time/time.h>

#include <string>

namespace ivra::schedule {

// The named IANA zone (or "UTC") when the zone database carried in the program holds it, else
// the machine's local zone: for an empty name, for "Local", and for any name it does not know.
// Names are never looked up on the machine's disk, so a name means the same on every machine
// and a name sent by the server cannot make the agent open a file of its choosing.
absl::TimeZone zoneOrLocal(const std::string& name);

}  // namespace ivra::schedule
