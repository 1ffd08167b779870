// The schedule rules with any settings the write-server may send, any zone of the embedded
// database (or a name it does not hold) and any moment: nothing breaks, only the three kinds
// come out, always in the order month, week, day.
#include "schedule/schedule.h"

#include <absl/time/time.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "schedule/settings.h"
#include "schedule/tzdata/tzdata.h"
#include "schedule/zone.h"

namespace {

using namespace ivra::schedule;

std::string zoneName(FuzzedDataProvider& in) {
  const auto& names = tzdata::names();
  if (in.ConsumeBool() || names.empty()) return in.ConsumeRandomLengthString(32);
  return std::string(names[in.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)]);
}

Settings settings(FuzzedDataProvider& in) {
  Settings s;
  s.Weekdays = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 127)
                                : in.ConsumeIntegral<std::int64_t>();
  s.BackupTime = in.ConsumeRandomLengthString(8);
  const int holidays = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < holidays; ++i) s.Holidays.push_back(in.ConsumeRandomLengthString(12));
  s.ContinuousEnabled = in.ConsumeBool();
  s.DailyAlternateEnabled = in.ConsumeBool();
  s.WeeklyAlternateEnabled = in.ConsumeBool();
  s.MonthlyEnabled = in.ConsumeBool();
  return s;
}

bool isIsoDate(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string zone = zoneName(in);
  // Mostly moments within a few centuries of now, sometimes anywhere a time can be.
  const std::int64_t seconds =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-8'000'000'000, 16'000'000'000)
                       : in.ConsumeIntegral<std::int64_t>();
  const Moment m{
      absl::FromUnixSeconds(seconds) + absl::Nanoseconds(in.ConsumeIntegralInRange(0, 999'999'999)),
      zoneOrLocal(zone)};
  const Settings s = settings(in);

  const std::vector<std::string> kinds = DueKinds(m, s);
  const std::vector<std::string> order = {"month", "week", "day"};
  std::size_t next = 0;
  for (const auto& k : kinds) {
    while (next < order.size() && order[next] != k) ++next;
    FUZZ_CHECK(next < order.size());  // one of the three, each once, in order
    ++next;
  }
  // Nothing is due before the backup time or on a day off.
  if (!ReachedTime(m, s.BackupTime) || !IsWorkingDay(m, s)) FUZZ_CHECK(kinds.empty());

  const int weekday = weekdayIndex(m);
  FUZZ_CHECK(weekday >= 0 && weekday <= 6);
  FUZZ_CHECK(isWeekdaySelected(m, s.Weekdays) == (((s.Weekdays >> weekday) & 1) != 0));

  // The date names the day: a holiday list holding it makes the day no working day.
  const std::string date = IsoDate(m);
  const absl::CivilDay day = absl::ToCivilDay(m.t, m.zone);
  if (day.year() >= 0 && day.year() <= 9999) FUZZ_CHECK(isIsoDate(date));
  FUZZ_CHECK(isHoliday(m, {date}));
  Settings holiday = s;
  holiday.Holidays.push_back(date);
  FUZZ_CHECK(!IsWorkingDay(m, holiday));
  FUZZ_CHECK(DueKinds(m, holiday).empty());

  // A working day is the n-th working day of its month for exactly one n.
  int matches = 0;
  for (int n = 0; n <= 32; ++n) matches += NthWorkingDayOfMonth(m, n, s) ? 1 : 0;
  FUZZ_CHECK(matches == (IsWorkingDay(m, s) ? 1 : 0));
  return 0;
}
