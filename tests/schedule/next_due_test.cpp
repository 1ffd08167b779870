/*
 * Checks that NextDue works out when a scheduled backup next falls due from a moment, a time zone,
 * the settings and a ledger of finished kinds. One test runs a table of cases with an exact
 * expected moment; the other covers settings that must give no moment at all. Both build their
 * input with utc() and days() and change only what the case is about.
 */
#include "schedule/next_due.h"

#include <gtest/gtest.h>

#include "schedule/zone.h"

namespace ivra::schedule {
namespace {

absl::Time utc(const char* rfc) {
  absl::Time t;
  std::string err;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc, &t, &err)) << rfc << ": " << err;
  return t;
}

Settings days(bool day, bool week = false, bool month = false) {
  Settings s;
  // A bit mask with Monday as bit 0: 31 is 1+2+4+8+16, Monday to Friday.
  s.Weekdays = 31;
  s.BackupTime = "21:00";
  s.DailyAlternateEnabled = day;
  s.WeeklyAlternateEnabled = week;
  s.MonthlyEnabled = month;
  return s;
}

// A backup time already past and not done yields the given moment itself, not the missed 21:00.
TEST(NextDue, TheFirstMomentAKindIsDueAndNotYetDone) {
  struct Case {
    const char* name;
    const char* now;
    const char* zone;
    Settings settings;
    // Kind to the date it was last done. At 22:30Z on 1 September it is already 00:30 on the 2nd
    // in Rome, so an entry for the 1st leaves the 2nd due at 21:00 local, 19:00Z.
    std::map<std::string, std::string> done;
    const char* next;  // nullptr: none
  } cases[] = {
      {"later today", "2025-09-01T20:00:00Z", "UTC", days(true), {}, "2025-09-01T21:00:00Z"},
      {"due now and not run yet",
       "2025-09-01T22:00:00Z",
       "UTC",
       days(true),
       {},
       "2025-09-01T22:00:00Z"},
      {"done today: tomorrow",
       "2025-09-01T22:00:00Z",
       "UTC",
       days(true),
       {{"day", "2025-09-01"}},
       "2025-09-02T21:00:00Z"},
      {"done on Friday: Monday",
       "2025-09-05T22:00:00Z",
       "UTC",
       days(true),
       {{"day", "2025-09-05"}},
       "2025-09-08T21:00:00Z"},
      {"an older ledger date does not count",
       "2025-09-01T22:00:00Z",
       "UTC",
       days(true),
       {{"day", "2025-08-29"}},
       "2025-09-01T22:00:00Z"},
      {"day done, week not yet",
       "2025-09-01T22:00:00Z",
       "UTC",
       days(true, true),
       {{"day", "2025-09-01"}},
       "2025-09-01T22:00:00Z"},
      {"month alone: the second working day",
       "2025-09-01T10:00:00Z",
       "UTC",
       days(false, false, true),
       {},
       "2025-09-02T21:00:00Z"},
      {"month done: next month's second working day",
       "2025-09-02T22:00:00Z",
       "UTC",
       days(false, false, true),
       {{"month", "2025-09-02"}},
       "2025-10-02T21:00:00Z"},
      {"the schedule's zone",
       "2025-09-01T12:00:00Z",
       "Europe/Rome",
       days(true),
       {},
       "2025-09-01T19:00:00Z"},
      {"late evening in UTC is tomorrow in Rome",
       "2025-09-01T22:30:00Z",
       "Europe/Rome",
       days(true),
       {{"day", "2025-09-01"}},
       "2025-09-02T19:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = NextDue(utc(c.now), zoneOrLocal(c.zone), c.settings, c.done);
    // Ends the test before an empty optional is dereferenced below.
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", *next, absl::UTCTimeZone()), c.next);
  }
}

TEST(NextDue, NothingWhenNoScheduledKindCanBecomeDue) {
  Settings continuousOnly = days(false);
  continuousOnly.ContinuousEnabled = true;
  Settings noDays = days(true);
  noDays.Weekdays = 0;
  Settings allHolidays = days(true);
  allHolidays.Weekdays = 1;  // Mondays only, and every Monday of the coming months a holiday
  for (int d = 1; d <= 31; ++d) {
    for (const char* month : {"2025-09-", "2025-10-", "2025-11-"}) {
      // Pads single digits, so 7 gives "2025-09-07". 1 December is a Monday left off the list, so
      // the expected empty result also requires the search to end before then.
      allHolidays.Holidays.push_back(month + std::string(d < 10 ? "0" : "") + std::to_string(d));
    }
  }
  struct Case {
    const char* name;
    Settings settings;
  } cases[] = {{"continuous only", continuousOnly},
               {"no weekday", noDays},
               {"every day a holiday", allHolidays}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is a Monday before 21:00, when plain days(true) would be due the same day.
    EXPECT_FALSE(NextDue(utc("2025-09-01T10:00:00Z"), absl::UTCTimeZone(), c.settings, {}));
  }
  // The time must be two-digit hours and minutes with nothing around them, and 24:00 is out of
  // range.
  for (const char* bad : {"7:30", "24:00", "", "07:30:00", " 07:30"}) {
    Settings s = days(true);
    s.BackupTime = bad;
    EXPECT_FALSE(NextDue(utc("2025-09-01T10:00:00Z"), absl::UTCTimeZone(), s, {})) << bad;
  }
}

}  // namespace
}  // namespace ivra::schedule
