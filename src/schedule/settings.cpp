/*
 * Maps the JSON keys of a schedule to the Settings fields they fill, leaving the decoding itself
 * to json::decodeRecord.
 */
#include "schedule/settings.h"

namespace ivra::schedule {

// Checks no values itself: a backupTime of "7:30" is no error here, but ReachedTime rejects its
// four characters, so DueKinds returns nothing.
Status decodeSettings(const json::Value& v, json::Mode mode, Settings& out) {
  // A new Settings field needs its own entry here to be filled.
  return json::decodeRecord(v, mode,
                            {
                                json::field("weekdays", out.Weekdays),
                                json::field("backupTime", out.BackupTime),
                                json::field("holidays", out.Holidays),
                                json::field("continuousEnabled", out.ContinuousEnabled),
                                json::field("dailyAlternateEnabled", out.DailyAlternateEnabled),
                                json::field("weeklyAlternateEnabled", out.WeeklyAlternateEnabled),
                                json::field("monthlyEnabled", out.MonthlyEnabled),
                            });
}

}  // namespace ivra::schedule
