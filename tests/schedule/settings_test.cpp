/*
 * Checks how a JSON object becomes Settings: text is parsed first, then decoded into a Settings
 * the test owns, in a strict mode that reports a wrong type or a lenient one that passes over it.
 */
#include "schedule/settings.h"

#include <gtest/gtest.h>

namespace ivra::schedule {
namespace {

json::Value parse(const char* text) {
  auto v = json::decodeFirst(text);
  EXPECT_TRUE(v.ok()) << text;
  // A failed parse does not end the test, so a default value is returned instead of reading a
  // result that is not there.
  return v.ok() ? *v : json::Value();
}

TEST(DecodeSettings, ReadsEveryFieldWithKeysInAnyCase) {
  Settings s;
  Status st = decodeSettings(parse(R"({
      "weekdays": 31, "BackupTime": "21:00", "HOLIDAYS": ["2025-12-25", "2025-12-26"],
      "continuousEnabled": true, "dailyAlternateEnabled": true,
      "weeklyAlternateEnabled": false, "monthlyEnabled": true, "unknown": {"x": 1}})"),
                             json::Mode::kStrict, s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(s.Weekdays, 31);
  EXPECT_EQ(s.BackupTime, "21:00");
  EXPECT_EQ(s.Holidays, (std::vector<std::string>{"2025-12-25", "2025-12-26"}));
  EXPECT_TRUE(s.ContinuousEnabled);
  EXPECT_TRUE(s.DailyAlternateEnabled);
  EXPECT_FALSE(s.WeeklyAlternateEnabled);
  EXPECT_TRUE(s.MonthlyEnabled);
}

TEST(DecodeSettings, AbsentAndNullMembersStayEmpty) {
  Settings s;
  ASSERT_TRUE(
      decodeSettings(parse(R"({"backupTime": "07:30", "holidays": null})"), json::Mode::kStrict, s)
          .ok());
  // The null list is accepted even in strict mode and leaves its field empty, just like a missing
  // key.
  EXPECT_EQ(s.Weekdays, 0);
  EXPECT_EQ(s.BackupTime, "07:30");
  EXPECT_TRUE(s.Holidays.empty());
  EXPECT_FALSE(s.MonthlyEnabled || s.WeeklyAlternateEnabled || s.DailyAlternateEnabled ||
               s.ContinuousEnabled);
}

TEST(DecodeSettings, WrongTypeFailsStrictAndIsSkippedLenient) {
  const json::Value v = parse(R"({"weekdays": "31", "backupTime": "21:00"})");
  Settings strict;
  EXPECT_FALSE(decodeSettings(v, json::Mode::kStrict, strict).ok());

  Settings lenient;
  ASSERT_TRUE(decodeSettings(v, json::Mode::kLenient, lenient).ok());
  // The text 31 is not converted to a number: the field keeps its default, while the good member
  // beside it is still read.
  EXPECT_EQ(lenient.Weekdays, 0);
  EXPECT_EQ(lenient.BackupTime, "21:00");
}

}  // namespace
}  // namespace ivra::schedule
