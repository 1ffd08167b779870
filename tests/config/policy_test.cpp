#include "config/policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::config {
namespace {

// agent.json's `policy` member: what reads, and what is refused with the member's name.
TEST(PolicyDecode, TakesGoodValuesAndNamesTheMemberOfABadOne) {
  struct Case {
    const char* json;
    const char* error;  // "" when it reads
  } cases[] = {
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"preventSleep": false, "onBattery": "run", "onMetered": "run", "maxDeferHours": 168,
           "uploadLimitKiB": 512, "hookTimeoutMinutes": 1440, "later": 1})",
       ""},
      {R"({"MaxDeferHours": 1, "HOOKTIMEOUTMINUTES": 1})", ""},
      {R"({"maxDeferHours": 0})",
       "policy member maxDeferHours: 0 is not a whole number from 1 to 168"},
      {R"({"maxDeferHours": 169})",
       "policy member maxDeferHours: 169 is not a whole number from 1 to 168"},
      {R"({"maxDeferHours": 2.5})",
       "policy member maxDeferHours: must be a whole number from 1 to 168"},
      {R"({"maxDeferHours": "24"})",
       "policy member maxDeferHours: must be a whole number from 1 to 168"},
      {R"({"maxDeferHours": 18446744073709551615})",
       "policy member maxDeferHours: must be a whole number from 1 to 168"},
      {R"({"uploadLimitKiB": -1})",
       "policy member uploadLimitKiB: -1 is not a whole number from 0 to 16777216"},
      {R"({"hookTimeoutMinutes": 1441})",
       "policy member hookTimeoutMinutes: 1441 is not a whole number from 1 to 1440"},
      {R"({"onBattery": "later"})", "policy member onBattery: \"later\" is not defer or run"},
      {R"({"onMetered": true})", "policy member onMetered: must be \"defer\" or \"run\""},
      {R"({"preventSleep": "yes"})", "policy member preventSleep: must be true or false"},
      {R"("defer")", "policy: must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::decodeWhole(c.json);
    ASSERT_TRUE(v.ok());
    auto p = decodePolicy(*v);
    if (*c.error == '\0') {
      EXPECT_TRUE(p.ok()) << p.error().message();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  auto all = decodePolicy(*json::decodeWhole(
      R"({"preventSleep": false, "onBattery": "run", "maxDeferHours": 3, "uploadLimitKiB": 512,
          "hookTimeoutMinutes": 5})"));
  ASSERT_TRUE(all.ok());
  Policy want;
  want.PreventSleep = false;
  want.OnBattery = WhenLimited::kRun;
  want.MaxDeferHours = 3;
  want.UploadLimitKiB = 512;
  want.HookTimeoutMinutes = 5;
  EXPECT_EQ(*all, want);
}

class PolicyFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string path_ = tmp_.path() + "/agent.json";
};

// An agent.json without a policy reads as the defaults and is written as before; a bad policy
// fails the load as an error of its own kind, so that the run does not call the machine
// un-enrolled.
TEST_F(PolicyFileTest, LoadReadsThePolicyAndRefusesABadOne) {
  Config c;
  c.ClientID = "id";
  ASSERT_TRUE(saveTo(c, path_).ok());
  EXPECT_EQ(testing::readText(path_).find("policy"), std::string::npos);
  ASSERT_TRUE(loadFrom(path_).ok());
  EXPECT_EQ(loadFrom(path_)->policy, Policy{});

  c.policy.OnMetered = WhenLimited::kRun;
  ASSERT_TRUE(saveTo(c, path_).ok());
  auto back = loadFrom(path_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);

  std::ofstream(path_) << R"({"clientId": "id", "policy": {"maxDeferHours": 500}})";
  auto bad = loadFrom(path_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrorKind::kInvalidPolicy));
  EXPECT_EQ(bad.error().message(),
            "agent.json: policy member maxDeferHours: 500 is not a whole number from 1 to 168");
}

// configure's write: only the policy changes; the other members keep their bytes and places,
// members this version does not know included, and a policy of another letter case is the one
// replaced.
TEST_F(PolicyFileTest, SavePolicyKeepsEveryOtherMemberByteForByte) {
  const std::string before =
      "{\n"
      "  \"serverUrl\": \"https://k.example\",\n"
      "  \"Policy\": {\n"
      "    \"onBattery\": \"run\"\n"
      "  },\n"
      "  \"clientId\": \"id \\u003c\\u0026\\u003e\",\n"
      "  \"futureMember\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"backupPaths\": null\n"
      "}\n";
  std::ofstream(path_) << before;
  Policy p;
  p.MaxDeferHours = 2;
  ASSERT_TRUE(savePolicyTo(p, path_).ok());
  const std::string after =
      "{\n"
      "  \"serverUrl\": \"https://k.example\",\n"
      "  \"Policy\": {\n"
      "    \"preventSleep\": true,\n"
      "    \"onBattery\": \"defer\",\n"
      "    \"onMetered\": \"defer\",\n"
      "    \"maxDeferHours\": 2,\n"
      "    \"uploadLimitKiB\": 0,\n"
      "    \"hookTimeoutMinutes\": 30\n"
      "  },\n"
      "  \"clientId\": \"id \\u003c\\u0026\\u003e\",\n"
      "  \"futureMember\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"backupPaths\": null\n"
      "}\n";
  EXPECT_EQ(testing::readText(path_), after);
  EXPECT_EQ(loadFrom(path_)->policy, p);

  // A file the agent cannot read is left alone.
  std::ofstream(path_) << "{\"clientId\": 7}";
  EXPECT_FALSE(savePolicyTo(p, path_).ok());
  EXPECT_EQ(testing::readText(path_), "{\"clientId\": 7}");
}

}  // namespace
}  // namespace ivra::config
