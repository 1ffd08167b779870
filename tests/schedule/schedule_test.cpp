/*
 * Checks which backup kinds are due at a given instant, together with the date, weekday, clock and
 * working-day rules behind the answer. The tests pair a Settings, usually an altered copy of one
 * common weekday schedule, with a Moment, an instant joined to the zone it is read in. Dates and
 * zones are fixed, so no result depends on the machine's clock or local zone.
 */
#include "schedule/schedule.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ivra::schedule {
namespace {

using Kinds = std::vector<std::string>;

// Monday to Friday from 21:00, all three kinds on.
Settings workweek() {
  Settings s;
  // Bit i selects the weekday with index i, Monday being 0, so 1 + 2 + 4 + 8 + 16 = 31 covers
  // Monday to Friday.
  s.Weekdays = 31;
  s.BackupTime = "21:00";
  s.MonthlyEnabled = true;
  s.WeeklyAlternateEnabled = true;
  s.DailyAlternateEnabled = true;
  return s;
}

// The settings come in by value, so the change touches a copy and one base can serve many
// variants. The plain function pointer takes only lambdas without captures.
Settings with(Settings s, void (*change)(Settings&)) {
  change(s);
  return s;
}

// A wall-clock reading; converted to absl's civil time, whose constructor is explicit.
struct Local {
  int year, month, day, hour, minute, second;
};

// The same reading in another zone is another instant: 21:00 at five hours west of UTC is 02:00
// UTC on the next day.
Moment at(Local l, absl::TimeZone zone = absl::UTCTimeZone()) {
  const absl::CivilSecond civil(l.year, l.month, l.day, l.hour, l.minute, l.second);
  return Moment{absl::FromCivil(civil, zone), zone};
}

struct DueCase {
  const char* name;
  Settings settings;
  Local local;
  absl::TimeZone zone;
  // Compared element by element, so the order month, week, day matters as much as the content.
  Kinds want;
};

TEST(DueKinds, Table) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::TimeZone west = absl::FixedTimeZone(-5 * 3600);
  const Settings base = workweek();
  const Settings holiday1 = with(base, [](Settings& s) { s.Holidays = {"2025-09-01"}; });
  // A holiday on the 2nd makes nothing due that day; the 3rd is then the second working day and
  // takes the month over.
  const Settings holiday2 = with(base, [](Settings& s) { s.Holidays = {"2025-09-02"}; });
  // February 2026 starts on a Sunday. With all seven days selected it is the first working day, so
  // the month falls on Monday the 2nd.
  const Settings everyDayMonthly = with(base, [](Settings& s) {
    s.Weekdays = 127;
    s.WeeklyAlternateEnabled = s.DailyAlternateEnabled = false;
  });
  const Settings noDays = with(base, [](Settings& s) { s.Weekdays = 0; });
  const Settings aboveSunday = with(base, [](Settings& s) { s.Weekdays = 128; });
  const Settings mondayAndHighBits = with(base, [](Settings& s) { s.Weekdays = 1 | 128 | 256; });
  // In two's complement -1 has all bits set, Sunday's included, so Sunday the 7th is a working
  // day. It is the seventh of the month, hence week and day without month.
  const Settings allOnes = with(base, [](Settings& s) { s.Weekdays = -1; });
  const Settings midnight = with(base, [](Settings& s) { s.BackupTime = "00:00"; });
  const Settings lastMinute = with(base, [](Settings& s) { s.BackupTime = "23:59"; });
  const Settings noKinds = with(base, [](Settings& s) {
    s.MonthlyEnabled = s.WeeklyAlternateEnabled = s.DailyAlternateEnabled = false;
    s.ContinuousEnabled = true;  // not a scheduled kind
  });
  const Settings weekOnly = with(noKinds, [](Settings& s) { s.WeeklyAlternateEnabled = true; });
  const Settings dayOnly = with(noKinds, [](Settings& s) { s.DailyAlternateEnabled = true; });

  const Kinds none;
  const Kinds wd{"week", "day"};
  const Kinds mwd{"month", "week", "day"};

  // November 2025 starts on a Saturday, so the 3rd is its first working day and the 4th its
  // second.
  const DueCase cases[] = {
      {"monday one minute early", base, {2025, 9, 1, 20, 59, 0}, utc, none},
      {"seconds do not count", base, {2025, 9, 1, 20, 59, 59}, utc, none},
      {"first working day has no month", base, {2025, 9, 1, 21, 0, 0}, utc, wd},
      {"second working day adds month", base, {2025, 9, 2, 21, 0, 0}, utc, mwd},
      {"due until midnight", base, {2025, 9, 2, 23, 59, 59}, utc, mwd},
      {"third working day", base, {2025, 9, 3, 21, 0, 0}, utc, wd},
      {"holiday moves first working day", holiday1, {2025, 9, 2, 21, 0, 0}, utc, wd},
      {"holiday moves month", holiday1, {2025, 9, 3, 21, 0, 0}, utc, mwd},
      {"holiday itself", holiday1, {2025, 9, 1, 22, 0, 0}, utc, none},
      {"saturday", base, {2025, 11, 1, 23, 0, 0}, utc, none},
      {"monday after weekend start", base, {2025, 11, 3, 21, 0, 0}, utc, wd},
      {"tuesday after weekend start", base, {2025, 11, 4, 21, 0, 0}, utc, mwd},
      {"holiday on second day: nothing", holiday2, {2025, 9, 2, 21, 0, 0}, utc, none},
      {"holiday on second day: month next", holiday2, {2025, 9, 3, 21, 0, 0}, utc, mwd},
      {"sunday first of every day", everyDayMonthly, {2026, 2, 1, 21, 0, 0}, utc, none},
      {"monday second of every day", everyDayMonthly, {2026, 2, 2, 21, 0, 0}, utc, {"month"}},
      {"weekdays zero on monday", noDays, {2025, 9, 1, 23, 0, 0}, utc, none},
      {"weekdays zero on sunday", noDays, {2025, 9, 7, 23, 0, 0}, utc, none},
      {"bit above sunday on monday", aboveSunday, {2025, 9, 1, 23, 0, 0}, utc, none},
      {"bit above sunday on sunday", aboveSunday, {2025, 9, 7, 23, 0, 0}, utc, none},
      {"high bits ignored", mondayAndHighBits, {2025, 9, 1, 23, 0, 0}, utc, wd},
      {"negative mask selects every day", allOnes, {2025, 9, 7, 23, 0, 0}, utc, wd},
      {"midnight backup time at midnight", midnight, {2025, 9, 1, 0, 0, 0}, utc, wd},
      {"last minute not yet", lastMinute, {2025, 9, 2, 23, 58, 59}, utc, none},
      {"last minute reached", lastMinute, {2025, 9, 2, 23, 59, 0}, utc, mwd},
      {"no kind flags", noKinds, {2025, 9, 2, 23, 0, 0}, utc, none},
      {"week alone", weekOnly, {2025, 9, 2, 23, 0, 0}, utc, {"week"}},
      {"day alone", dayOnly, {2025, 9, 2, 23, 0, 0}, utc, {"day"}},
      {"read in a western zone", base, {2025, 9, 2, 21, 0, 0}, west, mwd},
      {"western zone before its own time", base, {2025, 9, 2, 20, 0, 0}, west, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DueKinds(at(c.local, c.zone), c.settings), c.want) << c.name;
  }
}

TEST(DueKinds, InstantIsReadInTheMomentsZone) {
  const absl::Time instant =
      absl::FromCivil(absl::CivilSecond(2025, 9, 1, 22, 30, 0), absl::UTCTimeZone());
  const Settings s = workweek();
  // Monday 22:30 in UTC, a zone without a name included.
  EXPECT_EQ(DueKinds(Moment{instant, absl::UTCTimeZone()}, s), (Kinds{"week", "day"}));
  EXPECT_EQ(DueKinds(Moment{instant}, s), (Kinds{"week", "day"}));
  // Tuesday 00:30 two hours ahead: a new day whose backup time has not come.
  const Moment ahead{instant, absl::FixedTimeZone(2 * 3600)};
  // Tuesday the 2nd is the second working day, so month, week and day would all be listed if 00:30
  // were not before 21:00.
  EXPECT_EQ(DueKinds(ahead, s), Kinds{});
  EXPECT_EQ(IsoDate(ahead), "2025-09-02");
  EXPECT_EQ(weekdayIndex(ahead), 1);
}

TEST(IsoDate, ZeroPadsEveryPart) {
  EXPECT_EQ(IsoDate(at({2025, 1, 5, 12, 0, 0})), "2025-01-05");
  EXPECT_EQ(IsoDate(at({2025, 12, 31, 23, 59, 59})), "2025-12-31");
  EXPECT_EQ(IsoDate(at({999, 3, 4, 0, 0, 0})), "0999-03-04");
}

TEST(WeekdayIndex, MondayIsZeroSundayIsSix) {
  // 2025-09-01 is a Monday.
  for (int i = 0; i < 7; ++i) {
    const Moment m = at({2025, 9, 1 + i, 12, 0, 0});
    EXPECT_EQ(weekdayIndex(m), i) << IsoDate(m);
    EXPECT_TRUE(isWeekdaySelected(m, std::int64_t{1} << i)) << IsoDate(m);
    // For Wednesday, i = 2, the mask 4 alone selects it, and 127 without 4, which is 123, selects
    // the other six days.
    EXPECT_FALSE(isWeekdaySelected(m, 127 & ~(std::int64_t{1} << i))) << IsoDate(m);
  }
}

TEST(ReachedTime, AcceptsOnlyExactTwentyFourHourTimes) {
  struct Case {
    const char* text;
    int hour, minute;
    bool want;
  };
  // At 23:59 every valid time has been reached, so a false there can only come from the text being
  // refused. +7:30 and 7:300 are five characters long like a good time, so length alone cannot
  // decide.
  const Case cases[] = {
      {"07:30", 7, 29, false},
      {"07:30", 7, 30, true},
      {"07:30", 23, 59, true},
      {"00:00", 0, 0, true},
      {"23:59", 23, 58, false},
      {"23:59", 23, 59, true},
      {"19:05", 19, 5, true},
      // Malformed texts are never reached, even at the last minute of the day.
      {"7:30", 23, 59, false},
      {"24:00", 23, 59, false},
      {"07:60", 23, 59, false},
      {"07:30:00", 23, 59, false},
      {" 07:30", 23, 59, false},
      {"07:30 ", 23, 59, false},
      {"07:30\n", 23, 59, false},
      {"", 23, 59, false},
      {"0730", 23, 59, false},
      {"07.30", 23, 59, false},
      {"+7:30", 23, 59, false},
      {"7:300", 23, 59, false},
      {"0a:30", 23, 59, false},
      {"\xD9\xA0\xD9\xA7:30", 23, 59, false},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    const Moment m = at({2025, 9, 1, c.hour, c.minute, 0});
    EXPECT_EQ(ReachedTime(m, c.text), c.want)
        << "\"" << c.text << "\" at " << c.hour << ":" << c.minute;
  }
  // A malformed backup time makes nothing due on a working day.
  Settings s = workweek();
  // By 23:59 on the second working day a valid time would give all three kinds, so the empty list
  // comes from the text alone.
  s.BackupTime = "7:30";
  EXPECT_EQ(DueKinds(at({2025, 9, 2, 23, 59, 0}), s), Kinds{});
}

TEST(IsHoliday, MatchesTheIsoDateByteForByte) {
  const Moment m = at({2025, 9, 1, 12, 0, 0});
  EXPECT_TRUE(isHoliday(m, {"2025-09-01"}));
  EXPECT_TRUE(isHoliday(m, {"2024-12-25", "2025-09-01"}));
  EXPECT_FALSE(isHoliday(m, {}));
  EXPECT_FALSE(isHoliday(m, {"2025-9-1"}));
  EXPECT_FALSE(isHoliday(m, {"2025-09-01 "}));
  EXPECT_FALSE(isHoliday(m, {" 2025-09-01"}));
  EXPECT_FALSE(isHoliday(m, {"2025/09/01"}));
  EXPECT_FALSE(isHoliday(m, {"2025-09-01T00:00:00Z"}));

  Settings s = workweek();
  s.Holidays = {"2025-9-1", "2025-09-01 "};
  // Neither entry matches exactly, so the Monday stays a working day. Noon is before the 21:00
  // backup time, which plays no part in this question.
  EXPECT_TRUE(IsWorkingDay(m, s));
}

TEST(NthWorkingDayOfMonth, CountsOnlyWorkingDaysUpToTheMomentsDay) {
  Settings s = workweek();
  s.Holidays = {"2025-09-03"};
  // September 2025 starts on a Monday; the 3rd is a holiday and the 6th and 7th a weekend.
  const struct {
    int day, n;
    bool want;
  } cases[] = {
      {1, 1, true}, {2, 2, true},  {2, 1, false}, {3, 3, false},  {3, 2, false},
      {4, 3, true}, {6, 4, false}, {8, 5, true},  {30, 21, true},
  };
  // The 1st, 2nd, 4th, 5th and 8th count 1 to 5. On the 6th the count is already 4, but the day
  // itself is not a working day, so the answer is no. By the 30th, 22 weekdays less the holiday
  // give 21.
  for (const auto& c : cases) {
    EXPECT_EQ(NthWorkingDayOfMonth(at({2025, 9, c.day, 12, 0, 0}), c.n, s), c.want)
        << "day " << c.day << " n " << c.n;
  }
}

}  // namespace
}  // namespace ivra::schedule
