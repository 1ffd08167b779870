#include "schedule/zone.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "schedule/tzdata/tzdata.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::schedule {
namespace {

namespace fs = std::filesystem;

// Every test here runs with TZDIR pointing at an empty folder, so a zone can only come from the
// database carried in the program, and with the local zone set to Asia/Tokyo, so that a fall
// back to the local zone is told apart from UTC and from the zone asked for.
class ZoneTest : public ::testing::Test {
 protected:
  // The zone's UTC offset at noon UTC of the day.
  static absl::Duration offsetAt(absl::TimeZone tz, int year, int month, int day) {
    const absl::Time noon =
        absl::FromCivil(absl::CivilHour(year, month, day, 12), absl::UTCTimeZone());
    return absl::Seconds(tz.At(noon).offset);
  }

  ivra::testing::TempDir dir_;
  ivra::testing::ScopedEnv tzdir_{"TZDIR", dir_.path()};
  ivra::testing::ScopedEnv tz_{"TZ", "Asia/Tokyo"};
};

TEST_F(ZoneTest, EmbeddedZonesLoadWithoutSystemFiles) {
  ASSERT_TRUE(fs::is_empty(dir_.path()));
  for (std::string_view name : tzdata::names()) {
    absl::TimeZone tz;
    EXPECT_TRUE(absl::LoadTimeZone(std::string(name), &tz)) << name;
  }
  for (const char* name : {"Europe/Rome", "Europe/Vatican"}) {  // a zone and a link to it
    absl::TimeZone rome;
    ASSERT_TRUE(absl::LoadTimeZone(name, &rome)) << name;
    EXPECT_EQ(offsetAt(rome, 2025, 1, 15), absl::Hours(1)) << name;
    EXPECT_EQ(offsetAt(rome, 2025, 7, 15), absl::Hours(2)) << name;
  }
  absl::TimeZone ny;
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &ny));
  EXPECT_EQ(offsetAt(ny, 2025, 1, 15), absl::Hours(-5));
}

TEST_F(ZoneTest, HoldsTheIanaNamesButNotTheHostsOwnFiles) {
  for (const char* name : {"Europe/Rome", "America/New_York", "Asia/Kolkata", "Asia/Calcutta",
                           "US/Eastern", "UTC", "Etc/GMT+5", "Australia/Lord_Howe"}) {
    EXPECT_TRUE(tzdata::holds(name)) << name;
  }
  for (const char* name : {"", "localtime", "posixrules", "posix/Europe/Rome", "right/Europe/Rome",
                           "europe/rome", "Europe/Rome ", "zone.tab"}) {
    EXPECT_FALSE(tzdata::holds(name)) << name;
  }
  EXPECT_EQ(tzdata::bytes("Europe/Vatican"), tzdata::bytes("Europe/Rome"));
  EXPECT_EQ(tzdata::bytes("Europe/Rome").substr(0, 4), "TZif");
  EXPECT_FALSE(tzdata::version().empty());
}

TEST_F(ZoneTest, ZoneOrLocalFallsBackToTheLocalZone) {
  const absl::TimeZone local = absl::LocalTimeZone();
  ASSERT_EQ(local.name(), "Asia/Tokyo");
  EXPECT_EQ(zoneOrLocal("Europe/Rome").name(), "Europe/Rome");
  EXPECT_EQ(zoneOrLocal("UTC"), absl::UTCTimeZone());
  for (const char* name : {"", "Local", "No/Such_Zone", "europe/rome", " Europe/Rome",
                           "../zoneinfo/Europe/Rome", "/etc/localtime", "Fixed/UTC+01:00"}) {
    EXPECT_EQ(zoneOrLocal(name), local) << "\"" << name << "\"";
  }
}

TEST_F(ZoneTest, NamesTheProgramDoesNotHoldNeverComeFromTheMachine) {
  // A valid zone file under TZDIR that the embedded database does not know.
  fs::create_directories(dir_.file("Custom"));
  const std::string_view rome = tzdata::bytes("Europe/Rome");
  std::ofstream(dir_.file("Custom/Rome"), std::ios::binary).write(rome.data(), rome.size());

  // The system's own loading still reaches it: names the program does not hold go on to it...
  absl::TimeZone fromDisk;
  ASSERT_TRUE(absl::LoadTimeZone("Custom/Rome", &fromDisk));
  EXPECT_EQ(offsetAt(fromDisk, 2025, 7, 15), absl::Hours(2));
  // ...but a name from the schedule resolves only against the program's database.
  EXPECT_EQ(zoneOrLocal("Custom/Rome"), absl::LocalTimeZone());
}

}  // namespace
}  // namespace ivra::schedule
