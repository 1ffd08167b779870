// The IANA time-zone database carried in the program. Linking this library makes abseil's time
// zones (absl::LoadTimeZone, absl::LocalTimeZone with TZ set) read zones from here first, so a
// zone name means the same on every machine whatever the machine has installed; names it does
// not hold, such as the machine's own local zone file, are still read from the system.
#pragma once

#include <string_view>
#include <vector>

namespace ivra::schedule::tzdata {

// The TZif bytes of the named zone (a link gives its target's bytes); empty when not held.
std::string_view bytes(std::string_view name);

// Whether the embedded database holds the name.
inline bool holds(std::string_view name) { return !bytes(name).empty(); }

// Every name held, in ascending byte order.
const std::vector<std::string_view>& names();

// The database release the program was built with, e.g. "2025b"; empty when unknown.
std::string_view version();

}  // namespace ivra::schedule::tzdata
