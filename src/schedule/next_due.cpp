#include "schedule/next_due.h"

#include <absl/time/civil_time.h>

#include <algorithm>

#include "schedule/schedule.h"

namespace ivra::schedule {

std::optional<absl::Time> NextDue(absl::Time now, absl::TimeZone zone, const Settings& s,
                                  const std::map<std::string, std::string>& doneOn) {
  if (!s.MonthlyEnabled && !s.WeeklyAlternateEnabled && !s.DailyAlternateEnabled) {
    return std::nullopt;
  }
  const std::string& hhmm = s.BackupTime;
  // Every "HH:MM" the rules take is reached by the last minute of a day; anything else never is.
  const Moment lastMinute{
      absl::FromCivil(absl::CivilMinute(2000, 1, 1, 23, 59), absl::UTCTimeZone())};
  if (!ReachedTime(lastMinute, hhmm)) return std::nullopt;
  const int hour = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  const int minute = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  const absl::CivilDay today = absl::ToCivilDay(now, zone);
  // The month kind falls on the second working day of a month: two months always hold one,
  // unless the weekdays or holidays leave none.
  constexpr int kHorizonDays = 62;
  for (int offset = 0; offset <= kHorizonDays; ++offset) {
    const absl::CivilDay day = today + offset;
    const absl::Time at =
        absl::FromCivil(absl::CivilMinute(day.year(), day.month(), day.day(), hour, minute), zone);
    const Moment moment{at, zone};
    const std::string date = IsoDate(moment);
    for (const auto& kind : DueKinds(moment, s)) {
      auto done = doneOn.find(kind);
      if (done != doneOn.end() && done->second == date) continue;
      return std::max(at, now);
    }
  }
  return std::nullopt;
}

}  // namespace ivra::schedule
