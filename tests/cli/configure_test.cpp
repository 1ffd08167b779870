/*
 * Runs cmdConfigure against an agent.json in a temporary data directory and checks the printed
 * policy, the exit status, the text of the file and the number of restart calls. SetUp saves an
 * enrolled configuration and keeps its text in before_; configure() then runs the command on
 * string streams, with a lambda that counts calls in place of the service restart. Within one test
 * the calls share the file, so accepted changes add up from one call to the next. The last test
 * drives installOutcome over the same file.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/install.h"
#include "cli/policy_flags.h"
#include "config/config.h"
#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::cli {
namespace {

struct Ran {
  int status;
  std::string out, err;
};

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.ClientID = "c-1";
    c.ServerURL = "https://kestle.example";
    // Some JSON writers escape the angle brackets and the ampersand, so comparing the file's text
    // also covers how such a path survives loading and saving.
    c.BackupPaths = {"/home", "/srv <&>"};
    ASSERT_TRUE(config::saveTo(c, config::ConfigPath()).ok());
    before_ = testing::readText(config::ConfigPath());
  }
  // restarts_ starts again at 0, so it counts for the latest call alone. The returned err joins
  // the outcome's error message and what was written to the console's error stream, so a refusal
  // and a warning are looked for in the same string.
  Ran configure(const std::vector<std::string>& args, Result<bool> restarted = false) {
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err};
    restarts_ = 0;
    Outcome o = cmdConfigure(args, console, [&]() -> Result<bool> {
      ++restarts_;
      return restarted;
    });
    return {o.exitStatus, out.str(), (o.error ? o.error->message() : "") + err.str()};
  }
  // agent.json with its policy member taken out: what must not change.
  static std::string withoutPolicy(std::string text) {
    // The cut begins at the comma before the member and ends after its closing brace: the 4
    // characters from end are the newline, two spaces and the brace. This relies on the file's
    // two-space indentation. Text without a policy comes back as it is.
    auto at = text.find(",\n  \"policy\"");
    if (at == std::string::npos) return text;
    auto end = text.find("\n  }", at);
    return text.erase(at, end + 4 - at);
  }
  std::string before_;
  int restarts_ = 0;
};

// The data directory is this process's own, fixed before anything asks for it.
const std::string& dataRoot() {
  static const testing::TempDir dir;
  return dir.path();
}
// Set during static initialisation, before main runs a test. The directory inside dataRoot() is
// complete before this object is, so at exit it is destroyed after it.
const testing::ScopedEnv gDataRoot("ProgramData", dataRoot());

TEST_F(ConfigureTest, GoodValuesChangeOnlyThePolicyAndBadOnesChangeNothing) {
  // With status 0, member must be a whole printed line, indented by two spaces; with status 2, it
  // may be any part of the error text.
  struct Case {
    std::vector<std::string> args;
    const char* member;  // the member and its value in the printed policy, or the error
    int status;
  } cases[] = {
      {{"--prevent-sleep", "no"}, "preventSleep: no", 0},
      {{"--prevent-sleep=yes"}, "preventSleep: yes", 0},
      {{"--on-battery", "run"}, "onBattery: run", 0},
      {{"--on-metered", "defer"}, "onMetered: defer", 0},
      {{"--max-defer-hours", "168"}, "maxDeferHours: 168", 0},
      {{"--max-defer-hours", "1"}, "maxDeferHours: 1", 0},
      {{"--upload-limit", "0"}, "uploadLimitKiB: 0", 0},
      {{"--upload-limit", " 2048 "}, "uploadLimitKiB: 2048", 0},
      {{"--hook-timeout", "1440"}, "hookTimeoutMinutes: 1440", 0},
      {{"--max-defer-hours", "0"},
       "--max-defer-hours: policy member maxDeferHours: 0 is not a whole number from 1 to 168",
       2},
      {{"--max-defer-hours", "169"}, "policy member maxDeferHours: 169 is not", 2},
      {{"--max-defer-hours", "1e3"}, "policy member maxDeferHours: \"1e3\" is not", 2},
      {{"--max-defer-hours"}, "policy member maxDeferHours: \"true\" is not", 2},
      {{"--upload-limit", "-5"}, "policy member uploadLimitKiB: -5 is not", 2},
      {{"--upload-limit", "99999999999999999999"}, "uploadLimitKiB: \"99999999999999999999\"", 2},
      {{"--hook-timeout", "0"}, "policy member hookTimeoutMinutes: 0 is not", 2},
      {{"--on-battery", "maybe"}, "policy member onBattery: \"maybe\" is not defer or run", 2},
      {{"--on-metered", "sometimes"},
       "policy member onMetered: \"sometimes\" is not defer or run",
       2},
      {{"--prevent-sleep", "sometimes"}, "policy member preventSleep: \"sometimes\" is not yes", 2},
      // A bad value beside good ones: none of them is taken.
      {{"--on-battery", "run", "--hook-timeout", "2000"}, "hookTimeoutMinutes: 2000", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A load and a save first, so that old is text saveTo wrote from the policy the earlier cases
    // left.
    ASSERT_TRUE(config::saveTo(*config::loadFrom(config::ConfigPath()), config::ConfigPath()).ok());
    const std::string old = testing::readText(config::ConfigPath());
    Ran r = configure(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string now = testing::readText(config::ConfigPath());
    if (c.status == 0) {
      EXPECT_NE(r.out.find(std::string("  ") + c.member + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(restarts_, 1);
      // before_ is not stripped, so this also expects SetUp's default policy to have been saved
      // without a policy member.
      EXPECT_EQ(withoutPolicy(now), before_);
    } else {
      EXPECT_NE(r.err.find(c.member), std::string::npos) << r.err;
      EXPECT_EQ(now, old);
      EXPECT_EQ(restarts_, 0);
    }
  }
  // Every change above is kept: the policy is the sum of the good values.
  config::Policy want;
  // Later rows win: maxDeferHours went to 168 and then 1, preventSleep to no and then yes.
  // onMetered was only ever set to defer, its default, so it is not named here.
  want.PreventSleep = true;
  want.OnBattery = config::WhenLimited::kRun;
  want.MaxDeferHours = 1;
  want.UploadLimitKiB = 2048;
  want.HookTimeoutMinutes = 1440;
  EXPECT_EQ(config::Load()->policy, want);
}

TEST_F(ConfigureTest, WithoutFlagsPrintsThePolicyAndTellsWhetherTheServiceWasRestarted) {
  Ran shown = configure({});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out,
            "Policy in force:\n"
            "  preventSleep: yes\n"
            "  onBattery: defer\n"
            "  onMetered: defer\n"
            "  maxDeferHours: 24\n"
            "  uploadLimitKiB: 0\n"
            "  hookTimeoutMinutes: 30\n");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::readText(config::ConfigPath()), before_);

  // The next three calls ask for the same value, yet the second and third still report on the
  // restart: it is attempted even when the policy does not change.
  EXPECT_NE(configure({"--on-metered", "run"}, true).out.find("Restarted the service"),
            std::string::npos);
  EXPECT_NE(configure({"--on-metered", "run"}, false).out.find("must be restarted"),
            std::string::npos);
  // A restart that fails is only a warning and the status stays 0.
  Ran failed = configure({"--on-metered", "run"}, Error("systemctl restart: exit status 1"));
  EXPECT_EQ(failed.status, 0);
  EXPECT_NE(failed.err.find("warning: the service was not restarted: systemctl restart"),
            std::string::npos);
}

// A policy that does not read stops the agent; configure names it, and mends it when given
// flags, keeping the enrollment.
TEST_F(ConfigureTest, MendsAPolicyThatDoesNotRead) {
  // maxDeferHours is below its range of 1 to 168, while onBattery is a good value that differs
  // from the default, which shows below what becomes of it.
  const std::string text =
      R"({"clientId": "c-1", "policy": {"maxDeferHours": 0, "onBattery": "run"}})";
  ASSERT_TRUE(platform::replaceFile(config::ConfigPath(), text, 0600).ok());
  ASSERT_FALSE(config::Load().ok());

  Ran shown = configure({});
  EXPECT_EQ(shown.status, kExitFailed);
  EXPECT_NE(shown.err.find("policy member maxDeferHours: 0 is not"), std::string::npos);

  Ran mended = configure({"--max-defer-hours", "12"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.err.find("warning: the policy in agent.json did not read"), std::string::npos);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->ClientID, "c-1");
  EXPECT_EQ(cfg->policy.MaxDeferHours, 12);
  // The unreadable policy is dropped whole: the new value is set on the defaults, so onBattery is
  // defer again although the file said run.
  EXPECT_EQ(cfg->policy.OnBattery, config::WhenLimited::kDefer);
}

// install settles its policy flags before it asks or contacts anything, as configure does.
TEST_F(ConfigureTest, InstallRefusesABadPolicyValueBeforeAnythingElse) {
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  // 1441 is one above the limit. The empty output shows that no question was printed, and the
  // error names the flag, not the unreachable server.
  Outcome o = installOutcome({"--server", "https://127.0.0.1:1", "--username", "a", "--password",
                              "p", "--hook-timeout", "1441"},
                             console);
  EXPECT_EQ(o.exitStatus, kExitUsage);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->message(),
            "--hook-timeout: policy member hookTimeoutMinutes: 1441 is not a whole number from 1 "
            "to 1440");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(testing::readText(config::ConfigPath()), before_);
}

}  // namespace
}  // namespace ivra::cli
