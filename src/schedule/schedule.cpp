#include "schedule/schedule.h"

#include <absl/time/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace ivra::schedule {
namespace {

// ASCII digits only: other scripts' digits never make a time.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Minutes since midnight of an exact "HH:MM" (hours 00-23, minutes 00-59); nothing else parses:
// no blanks, no seconds, no single-digit hour, no trailing line feed.
std::optional<int> parseTimeOfDay(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (!isAsciiDigit(s[i])) return std::nullopt;
  }
  int hour = (s[0] - '0') * 10 + (s[1] - '0');
  int minute = (s[3] - '0') * 10 + (s[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// The rules below work on calendar days, so that counting the days of a month never depends on
// how a zone's clock behaves around midnight (a transition at 00:00 has no midnight at all).
absl::CivilDay dayOf(const Moment& m) { return absl::ToCivilDay(m.t, m.zone); }

std::string isoDate(absl::CivilDay d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day());
}

int weekdayIndex(absl::CivilDay d) {
  // absl counts Monday as 0 already.
  return static_cast<int>(absl::GetWeekday(d));
}

bool isWeekdaySelected(absl::CivilDay d, std::int64_t mask) {
  return (mask & (std::int64_t{1} << weekdayIndex(d))) != 0;
}

bool isHoliday(absl::CivilDay d, const std::vector<std::string>& holidays) {
  const std::string date = isoDate(d);
  return std::find(holidays.begin(), holidays.end(), date) != holidays.end();
}

bool isWorkingDay(absl::CivilDay d, const Settings& s) {
  return isWeekdaySelected(d, s.Weekdays) && !isHoliday(d, s.Holidays);
}

}  // namespace

std::string IsoDate(const Moment& m) { return isoDate(dayOf(m)); }

int weekdayIndex(const Moment& m) { return weekdayIndex(dayOf(m)); }

bool isWeekdaySelected(const Moment& m, std::int64_t mask) {
  return isWeekdaySelected(dayOf(m), mask);
}

bool isHoliday(const Moment& m, const std::vector<std::string>& holidays) {
  return isHoliday(dayOf(m), holidays);
}

bool IsWorkingDay(const Moment& m, const Settings& s) { return isWorkingDay(dayOf(m), s); }

bool ReachedTime(const Moment& m, std::string_view hhmm) {
  std::optional<int> due = parseTimeOfDay(hhmm);
  if (!due) return false;
  const absl::CivilMinute now = absl::ToCivilMinute(m.t, m.zone);
  return now.hour() * 60 + now.minute() >= *due;
}

bool NthWorkingDayOfMonth(const Moment& m, int n, const Settings& s) {
  const absl::CivilDay today = dayOf(m);
  if (!isWorkingDay(today, s)) return false;
  int count = 0;
  for (absl::CivilDay d(today.year(), today.month(), 1); d <= today; ++d) {
    if (isWorkingDay(d, s)) ++count;
  }
  return count == n;
}

std::vector<std::string> DueKinds(const Moment& m, const Settings& s) {
  std::vector<std::string> kinds;
  if (!ReachedTime(m, s.BackupTime)) return kinds;
  if (s.MonthlyEnabled && NthWorkingDayOfMonth(m, 2, s)) kinds.emplace_back("month");
  const bool working = IsWorkingDay(m, s);
  if (s.WeeklyAlternateEnabled && working) kinds.emplace_back("week");
  if (s.DailyAlternateEnabled && working) kinds.emplace_back("day");
  return kinds;
}

}  // namespace ivra::schedule
