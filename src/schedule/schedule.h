// Which scheduled backup kinds ("month", "week", "day") are due at a given moment. Pure
// functions: no state, no I/O, no failures; malformed settings simply make nothing due. Safe to
// call from any thread.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/settings.h"

namespace ivra::schedule {

// A point in time read in a zone: year, month, day, weekday, hour and minute are always those of
// `t` in `zone`. A default zone is UTC.
struct Moment {
  absl::Time t;
  absl::TimeZone zone = absl::UTCTimeZone();
};

// The moment's date as "YYYY-MM-DD" (zero-padded), the date form of holidays and of the ledger.
std::string IsoDate(const Moment& m);

// 0 for Monday ... 6 for Sunday.
int weekdayIndex(const Moment& m);

// Whether bit weekdayIndex(m) of `mask` is set.
bool isWeekdaySelected(const Moment& m, std::int64_t mask);

// Whether IsoDate(m) equals an entry of `holidays` byte for byte (no trimming, no other forms).
bool isHoliday(const Moment& m, const std::vector<std::string>& holidays);

// A selected weekday that is not a holiday.
bool IsWorkingDay(const Moment& m, const Settings& s);

// Whether the moment's clock reading (hour and minute) is at or past `hhmm`. Only exactly
// "HH:MM" with HH 00-23 and MM 00-59 is a time; anything else is never reached.
bool ReachedTime(const Moment& m, std::string_view hhmm);

// Whether the moment's day is a working day and the n-th working day of its month (from 1).
bool NthWorkingDayOfMonth(const Moment& m, int n, const Settings& s);

// The kinds due at the moment, always in the order "month", "week", "day". Nothing is due
// before the backup time; "month" falls on the second working day of the month, "week" and
// "day" on every working day.
std::vector<std::string> DueKinds(const Moment& m, const Settings& s);

}  // namespace ivra::schedule
