// The backup schedule that the write-server sends with its schedule reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace ivra::schedule {

struct Settings {
  // Days on which scheduled kinds may run: bit 0 Monday ... bit 6 Sunday (31 = Monday to Friday).
  std::int64_t Weekdays = 0;
  // "HH:MM", 24-hour clock in the moment's zone, from which the day's kinds are due.
  std::string BackupTime;
  // "YYYY-MM-DD" dates on which nothing scheduled is due.
  std::vector<std::string> Holidays;
  bool ContinuousEnabled = false;  // read by the schedule loop, not by the rules here
  bool DailyAlternateEnabled = false;
  bool WeeklyAlternateEnabled = false;
  bool MonthlyEnabled = false;
};

// Fills `out` from a JSON object ("weekdays", "backupTime", "holidays", "continuousEnabled",
// "dailyAlternateEnabled", "weeklyAlternateEnabled", "monthlyEnabled"; keys match regardless of
// case). Absent members leave their field as it was.
Status decodeSettings(const json::Value& v, json::Mode mode, Settings& out);

}  // namespace ivra::schedule
