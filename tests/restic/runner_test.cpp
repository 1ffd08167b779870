/*
 * Drives the runner against a fake restic that records its arguments and environment and plays
 * back a chosen output and exit code. Each test sets up the fake first, then calls Backup,
 * Estimate or Restore, and afterwards looks at what the fake saw or at the status and statistics
 * returned. The last tests call the helpers directly: the conversion of a summary to Stats, the
 * shortening of output for error messages and the JSON form of Stats.
 */
#include "restic/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "support/fake_restic.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::restic {
namespace {

using testing::ScopedEnv;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The blank and the quote would show up any splitting or quoting on the way to restic. The leak
// checks search for the first word alone, so a fragment is caught as well.
const char* kSecret = "s3cr3t pass\"word";

class RunnerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Needs dir, and runner in turn needs its path, so the order of these members matters.
  testing::FakeRestic fake{dir.path()};
  Runner runner{fake.path(), "rest:https://127.0.0.1:8443/repos/abc", "/state/ca.crt",
                "/state/client.pem", kSecret};
  Context ctx = Context::background();

  // Built from the runner's present fields, so it also holds for a test that changes them.
  std::vector<std::string> global() const {
    return {"-r",          runner.Repo,         "--cacert",
            runner.CACert, "--tls-client-cert", runner.TLSClientCert};
  }
  // Takes the first list by value because it is extended and returned.
  static std::vector<std::string> cat(std::vector<std::string> a,
                                      const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// An empty field still yields its option with an empty value, so the number and the positions of
// the arguments do not depend on the configuration.
TEST_F(RunnerTest, GlobalOptionsAreAlwaysSixInOrder) {
  EXPECT_EQ(runner.args(), global());
  Runner empty;
  EXPECT_THAT(empty.args(), ElementsAre("-r", "", "--cacert", "", "--tls-client-cert", ""));
}

TEST_F(RunnerTest, CommandLinesReachResticUnchanged) {
  // Paths and snapshot ids that look like options, hold blanks or quotes, or are empty must each
  // arrive as one argument after the end-of-options marker.
  const std::vector<std::string> paths = {"/data", "-rf", "with space", "q\"uo'te", ""};

  ASSERT_TRUE(runner.Backup(ctx, paths).status.ok());
  // argv() is read after each run and shows that run, so every check has to stand directly behind
  // its call.
  EXPECT_EQ(fake.argv(),
            cat(global(), cat({"backup", "--json", "--tag", "ivra-agent", "--"}, paths)));

  // Differs from a backup by --dry-run alone, which must stand before the end-of-options marker or
  // restic would take it for a path.
  ASSERT_TRUE(runner.Estimate(ctx, paths).status.ok());
  EXPECT_EQ(
      fake.argv(),
      cat(global(), cat({"backup", "--json", "--tag", "ivra-agent", "--dry-run", "--"}, paths)));

  // Each include gets an option of its own. The snapshot id follows the marker, so "-snap" is not
  // read as an option.
  ASSERT_TRUE(runner.Restore(ctx, "-snap", "/restore here", {"/a b", "-x"}).ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--target", "/restore here", "--include", "/a b",
                                        "--include", "-x", "--", "-snap"}));

  ASSERT_TRUE(runner.Restore(ctx, "abc123", "/", {}).ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--target", "/", "--", "abc123"}));
}

TEST_F(RunnerTest, PasswordOnlyInTheEnvironmentAndItWinsOverInheritedOnes) {
  ScopedEnv upper("RESTIC_PASSWORD", "inherited");
  ScopedEnv lower("restic_password", "inherited-lower");
  ScopedEnv file("RESTIC_PASSWORD_FILE", "/etc/other-password");
  ScopedEnv command("restic_password_command", "echo other");
  // Makes the run fail, so that there is an error message to search for the secret as well.
  fake.setExitCode(1);
  fake.setStderr("Fatal: wrong password\n");
  auto res = runner.Backup(ctx, {"/data"});

  std::vector<std::string> passwordVars;
  for (const auto& e : fake.env()) {
    std::string name = e.substr(0, e.find('='));
    // Names are compared in upper case because the test sets both spellings; a lower-case leftover
    // would otherwise go unnoticed.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The prefix also covers the _FILE and _COMMAND variants, so the single match expected below
    // means that all four inherited settings are gone and only the runner's own remains.
    if (name.rfind("RESTIC_PASSWORD", 0) == 0) passwordVars.push_back(e);
  }
  EXPECT_THAT(passwordVars, ElementsAre(std::string("RESTIC_PASSWORD=") + kSecret));
  for (const auto& a : fake.argv()) EXPECT_THAT(a, Not(HasSubstr("s3cr3t")));
  ASSERT_FALSE(res.status.ok());
  EXPECT_THAT(res.status.error().message(), Not(HasSubstr("s3cr3t")));
}

// The numbers in want stand in the order of Stats: new files, changed files, bytes added, snapshot
// id, duration.
struct SummaryCase {
  const char* name;
  std::string stdoutText;
  int exitCode;
  Stats want;
};

class SummaryTest : public RunnerTest, public ::testing::WithParamInterface<SummaryCase> {};

// Expects success in every case: odd or missing output leaves zeros in the statistics but does not
// turn a finished backup into a failure.
TEST_P(SummaryTest, StatsFromTheOutput) {
  fake.setStdout(GetParam().stdoutText);
  fake.setExitCode(GetParam().exitCode);
  auto res = runner.Backup(ctx, {"/data"});
  EXPECT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_EQ(res.stats, GetParam().want);
}

// Carries a snapshot id of its own, which would surface in the result if the message type were not
// checked.
const std::string kStatus =
    R"({"message_type":"status","percent_done":0.5,"files_done":3,"snapshot_id":"no"})";

INSTANTIATE_TEST_SUITE_P(
    Runner, SummaryTest,
    ::testing::Values(
        SummaryCase{"NoOutput", "", 0, {}},
        SummaryCase{"NoSummary", kStatus + "\nplain text\n", 0, {}},
        SummaryCase{"Full",
                    kStatus + "\n" +
                        R"({"message_type":"summary","files_new":5,"files_changed":2,)"
                        R"("files_unmodified":9,"data_added":4096,"total_duration":1.25,)"
                        R"("snapshot_id":"9a8b7c"})"
                        "\n",
                    0,
                    {5, 2, 4096, "9a8b7c", 1.25}},
        SummaryCase{"SecondSummaryWins",
                    R"({"message_type":"summary","files_new":1,"snapshot_id":"first"})"
                    "\n"
                    R"({"message_type":"summary","files_new":2,"snapshot_id":"second"})"
                    "\n",
                    0,
                    {2, 0, 0, "second", 0}},
        SummaryCase{"LeadingBlanksJunkAndBrokenLines",
                    "{\n"
                    "not json at all\n"
                    R"({"message_type":"summary","files_new":7} trailing)"
                    "\n"
                    R"({"message_type":1,"files_new":8})"
                    "\n"
                    "   \t"
                    R"({"message_type":"summary","files_new":3,"snapshot_id":"s"})"
                    "  \r\n",
                    0,
                    {3, 0, 0, "s", 0}},
        SummaryCase{"WrongTypesCountAsZero",
                    R"({"message_type":"summary","files_new":"3","files_changed":null,)"
                    R"("data_added":1234.0,"total_duration":"1","snapshot_id":42})",
                    0,
                    {0, 0, 1234, "", 0}},
        SummaryCase{"FractionsTruncated",
                    R"({"message_type":"summary","files_new":2.9,"files_changed":1e3,)"
                    R"("data_added":0.5,"total_duration":0.001})"
                    "\n",
                    0,
                    {2, 1000, 0, "", 0.001}},
        SummaryCase{"ExitThreeIsSuccess",
                    R"({"message_type":"summary","files_new":1,"snapshot_id":"p"})"
                    "\n",
                    3,
                    {1, 0, 0, "p", 0}},
        // A line beyond the 8 MiB limit is dropped, and the summary after it is still read.
        SummaryCase{"SummaryAfterAnOverlongLine",
                    "{\"junk\":\"" + std::string(platform::kMaxLine, 'x') + "\"}\n" +
                        R"({"message_type":"summary","files_new":4})"
                        "\n",
                    0,
                    {4, 0, 0, "", 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message ends with the last three lines of standard error joined by blanks, so "a" is
// dropped. The statistics are returned even though the run failed.
TEST_F(RunnerTest, FailuresCarryExitAndStderrTail) {
  fake.setStdout(R"({"message_type":"summary","files_new":6,"snapshot_id":"part"})"
                 "\n");
  fake.setStderr("a\nb\nc\nd\n");
  fake.setExitCode(1);
  auto res = runner.Backup(ctx, {"/data"});
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 1: b c d");
  EXPECT_EQ(res.stats, (Stats{6, 0, 0, "part", 0}));

  fake.setStdout("");
  fake.setStderr("");
  fake.setExitCode(12);
  res = runner.Estimate(ctx, {"/data"});
  ASSERT_FALSE(res.status.ok());
  // Estimate reports "backup" too, since that is the command it runs. With nothing on standard
  // error the message ends right after the colon and blank.
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 12: ");
  EXPECT_EQ(res.stats, Stats{});
}

// Restore has no summary to read, so its message draws on both streams: two lines of standard
// output and one of standard error make up the three that are kept. Exit code 3, which Backup
// accepts, is an error here.
TEST_F(RunnerTest, RestoreFailuresUseTheCombinedOutput) {
  fake.setStdout("restoring\nout of space\n");
  fake.setStderr("Fatal: 1 errors\n");
  fake.setExitCode(3);  // a partial restore is a failure
  Status st = runner.Restore(ctx, "snap", "/t", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "restic restore failed: exit status 3: restoring out of space Fatal: 1 errors");

  // The output is still the same, error text included, which shows that the exit code alone
  // decides.
  fake.setExitCode(0);
  EXPECT_TRUE(runner.Restore(ctx, "snap", "/t", {}).ok());
}

// The two calls word this differently: Backup passes the start error on as it is, while Restore
// puts its own prefix before it and appends the output tail, which is empty here, hence the
// trailing colon and blank.
TEST_F(RunnerTest, MissingResticIsAStartError) {
  Runner missing = runner;
  missing.Bin = dir.file("no-restic");
  auto res = missing.Backup(ctx, {"/data"});
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "start " + missing.Bin + ": no such file or directory");
  EXPECT_EQ(res.stats, Stats{});

  Status st = missing.Restore(ctx, "snap", "/t", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "restic restore failed: start " + missing.Bin + ": no such file or directory: ");
}

TEST_F(RunnerTest, CancellingKillsRestic) {
  fake.setStdout(R"({"message_type":"summary","files_new":1,"snapshot_id":"early"})"
                 "\n");
  fake.setStderr("working\n");
  // Keeps the fake running after its output, so that Backup can return only through the
  // cancellation.
  fake.setHang(true);
  auto job = ctx.child();
  // Cancels only once the fake has started. An earlier cancellation could stop the run before
  // anything was printed, and the checks on the kept output would fail.
  std::jthread abort([&] {
    if (fake.waitForRuns(1)) job.cancel();
  });
  auto res = runner.Backup(job, {"/data"});
  abort.join();
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 1: working");
  // The text reads like an ordinary exit with status 1, so callers have to tell a cancellation by
  // the kind of the error.
  EXPECT_TRUE(res.status.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(res.stats.SnapshotID, "early");  // what was read before the kill is kept
}

// Converting a double outside the range of int64 is undefined in C++, so the counts are clamped to
// the limits first. Within the range the fraction is cut towards zero, -2.9 to -2. The duration
// stays a floating-point number and is not clamped, and a value that is not an object gives empty
// statistics.
TEST(SummaryToStats, NumbersBeyondTheIntegerRangeSaturate) {
  auto v = json::decodeWhole(
      R"({"files_new":1e300,"files_changed":-1e300,"data_added":-2.9,"total_duration":-1})");
  ASSERT_TRUE(v.ok());
  Stats s = summaryToStats(*v);
  EXPECT_EQ(s.FilesNew, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s.FilesChanged, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.BytesAdded, -2);
  EXPECT_EQ(s.Duration, -1);
  EXPECT_EQ(summaryToStats(json::Value::array()), Stats{});
}

// Blank space at both ends is trimmed before lines are counted, so "a\nb\nc\nd\n" with 3 gives "b
// c d" and loses no place to the final newline. An empty line in the middle does count and leaves
// two blanks in "x  y". Only the newline separates, so a carriage return inside the text stays.
TEST(LastLines, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {" \n\t\n ", 3, ""},
      {"one", 3, "one"},
      {"a\nb\nc\nd\n", 3, "b c d"},
      {"\n\na\nb\n\n", 3, "a b"},
      {"a\r\nb\r\nc", 3, "a\r b\r c"},
      {"x\n\ny", 3, "x  y"},
      {"a\nb", 1, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

TEST(StatsJSON, FieldOrderKeysAndNumberForms) {
  EXPECT_EQ(json::encode(toJSON(Stats{})),
            R"({"files_new":0,"files_changed":0,"bytes_added":0,"snapshot_id":"","duration":0})");
  EXPECT_EQ(json::encode(toJSON(Stats{12, 3, 1 << 20, "a<b>&c", 1.5})),
            R"({"files_new":12,"files_changed":3,"bytes_added":1048576,)"
            R"("snapshot_id":"a\u003cb\u003e\u0026c","duration":1.5})");
  EXPECT_EQ(json::encode(toJSON(Stats{0, 0, 0, "", 42})),
            R"({"files_new":0,"files_changed":0,"bytes_added":0,"snapshot_id":"","duration":42})");
}

}  // namespace
}  // namespace ivra::restic
