/*
 * Checks both directions of the runner: how its settings become restic's arguments and
 * environment, and how restic's output and exit status become results. Most tests give a fake
 * restic its output, call Backup, Estimate or Restore, and then read back what the fake recorded
 * and what the call returned. Backup and Estimate return a status beside the statistics, so
 * numbers read before a failure survive it; Restore returns a status alone. The fake keeps its
 * settings from one call to the next, so later steps in a test change just what differs. The table
 * tests feed single lines or values straight to the parsing and formatting functions.
 */
#include "restic/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/fs.h"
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

// The blank and the double quote would reveal splitting or quoting on the way into the
// environment. Its first word is what the leak checks search for.
const char* kSecret = "s3cr3t pass\"word";

class RunnerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after the folder it is written to and before the runner, whose initialiser asks it
  // for its path.
  testing::FakeRestic fake{dir.path()};
  Runner runner{fake.path(), "rest:https://127.0.0.1:8443/repos/abc", "/state/ca.crt",
                "/state/client.pem", kSecret};
  Context ctx = Context::background();

  // Built from the runner's fields at the time of the call, as three pairs of option and value.
  // Tests that run a copy of the runner can use it too, as long as the copy keeps these fields.
  std::vector<std::string> global() const {
    return {"-r",          runner.Repo,         "--cacert",
            runner.CACert, "--tls-client-cert", runner.TLSClientCert};
  }
  // The first list is taken by value and extended, so the caller's own vector is left alone and
  // calls can be nested.
  static std::vector<std::string> cat(std::vector<std::string> a,
                                      const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(RunnerTest, GlobalOptionsAreAlwaysSixInOrder) {
  EXPECT_EQ(runner.args(), global());
  // Even without settings the options and their empty values are all there. Leaving out an empty
  // value would make restic read the next option as that value.
  Runner empty;
  EXPECT_THAT(empty.args(), ElementsAre("-r", "", "--cacert", "", "--tls-client-cert", ""));
}

TEST_F(RunnerTest, CommandLinesReachResticUnchanged) {
  // Paths and snapshot ids that look like options, hold blanks or quotes, or are empty must each
  // arrive as one argument after the end-of-options marker.
  const std::vector<std::string> paths = {"/data", "-rf", "with space", "q\"uo'te", ""};

  // argv() gives the arguments of the latest run, so it has to be compared before the next call.
  ASSERT_TRUE(runner.Backup(ctx, paths).status.ok());
  EXPECT_EQ(fake.argv(),
            cat(global(), cat({"backup", "--json", "--tag", "ivra-agent", "--"}, paths)));

  // An estimate is the same backup command with --dry-run, which must stand before the "--"
  // because what follows that marker is taken as a path.
  ASSERT_TRUE(runner.Estimate(ctx, paths).status.ok());
  EXPECT_EQ(
      fake.argv(),
      cat(global(), cat({"backup", "--json", "--tag", "ivra-agent", "--dry-run", "--"}, paths)));

  // Here "-x" is the value of an --include and may precede the marker, while the snapshot id
  // "-snap" would be read as options unless it came after it.
  ASSERT_TRUE(runner.Restore(ctx, "-snap", "/restore here", {"/a b", "-x"}).ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--target", "/restore here", "--include", "/a b",
                                        "--include", "-x", "--", "-snap"}));

  // An empty include list adds no --include at all, so the whole snapshot is restored.
  ASSERT_TRUE(runner.Restore(ctx, "abc123", "/", {}).ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--target", "/", "--", "abc123"}));
}

TEST_F(RunnerTest, PasswordOnlyInTheEnvironmentAndItWinsOverInheritedOnes) {
  ScopedEnv upper("RESTIC_PASSWORD", "inherited");
  ScopedEnv lower("restic_password", "inherited-lower");
  ScopedEnv file("RESTIC_PASSWORD_FILE", "/etc/other-password");
  ScopedEnv command("restic_password_command", "echo other");
  // The run is made to fail so that there is an error message in which to look for the password.
  fake.setExitCode(1);
  fake.setStderr("Fatal: wrong password\n");
  auto res = runner.Backup(ctx, {"/data"});

  std::vector<std::string> passwordVars;
  // Names are compared in capitals and by prefix, so one loop catches the lower-case spellings as
  // well as the _FILE and _COMMAND variants. Exactly one entry may remain, with the runner's own
  // value; a second would leave it to restic which one counts.
  for (const auto& e : fake.env()) {
    std::string name = e.substr(0, e.find('='));
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("RESTIC_PASSWORD", 0) == 0) passwordVars.push_back(e);
  }
  EXPECT_THAT(passwordVars, ElementsAre(std::string("RESTIC_PASSWORD=") + kSecret));
  for (const auto& a : fake.argv()) EXPECT_THAT(a, Not(HasSubstr("s3cr3t")));
  ASSERT_FALSE(res.status.ok());
  EXPECT_THAT(res.status.error().message(), Not(HasSubstr("s3cr3t")));
}

// `want` lists new files, changed files, bytes added, snapshot id and duration, in that order; the
// JSON keys come in another order in the output. `name` becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct SummaryCase {
  const char* name;
  std::string stdoutText;
  int exitCode;
  Stats want;
};

class SummaryTest : public RunnerTest, public ::testing::WithParamInterface<SummaryCase> {};

// Every row expects success, including the one with exit status 3, so what differs between rows is
// how the numbers are read.
TEST_P(SummaryTest, StatsFromTheOutput) {
  fake.setStdout(GetParam().stdoutText);
  fake.setExitCode(GetParam().exitCode);
  auto res = runner.Backup(ctx, {"/data"});
  EXPECT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_EQ(res.stats, GetParam().want);
}

// Carries a snapshot id of its own, so a status line mistaken for a summary would show up as the
// id "no" in the statistics.
const std::string kStatus =
    R"({"message_type":"status","percent_done":0.5,"files_done":3,"snapshot_id":"no"})";

// A later summary replaces the earlier one whole. Blanks around a line are tolerated, but text
// behind the closing brace spoils it, so the 7 in the junk case is not used. Fractions are cut
// towards zero: 2.9 gives 2, 0.5 gives 0, and 1e3 gives 1000. Values of the wrong type count as 0
// or as empty text, while 1234.0 is a number and gives 1234. The overlong line exceeds the limit
// by the 11 characters around its filler.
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

TEST_F(RunnerTest, FailuresCarryExitAndStderrTail) {
  fake.setStdout(R"({"message_type":"summary","files_new":6,"snapshot_id":"part"})"
                 "\n");
  fake.setStderr("a\nb\nc\nd\n");
  fake.setExitCode(1);
  // The four lines on standard error leave "b c d", the last three joined by blanks. The summary
  // printed before the failure is still returned, so a caller must look at the status and not at
  // the numbers to learn the outcome.
  auto res = runner.Backup(ctx, {"/data"});
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 1: b c d");
  EXPECT_EQ(res.stats, (Stats{6, 0, 0, "part", 0}));

  fake.setStdout("");
  fake.setStderr("");
  fake.setExitCode(12);
  // An estimate's failure is worded as a backup's, because that is the command it runs. With
  // nothing on standard error the message ends right after the colon and blank.
  res = runner.Estimate(ctx, {"/data"});
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 12: ");
  EXPECT_EQ(res.stats, Stats{});
}

// Exit status 3 is a success for a backup but not here. A restore's message draws on both streams,
// so "out of space" from standard output is not lost.
TEST_F(RunnerTest, RestoreFailuresUseTheCombinedOutput) {
  fake.setStdout("restoring\nout of space\n");
  fake.setStderr("Fatal: 1 errors\n");
  fake.setExitCode(3);  // a partial restore is a failure
  Status st = runner.Restore(ctx, "snap", "/t", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "restic restore failed: exit status 3: restoring out of space Fatal: 1 errors");

  // The output still holds the word "Fatal"; the exit status alone decides.
  fake.setExitCode(0);
  EXPECT_TRUE(runner.Restore(ctx, "snap", "/t", {}).ok());
}

// A program that cannot be started has no exit status. Backup hands on the start error as it is,
// while Restore puts its own prefix in front and adds the output's last lines, which are empty
// here and leave the trailing colon and blank.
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
  fake.setHang(true);
  // A child context, so that cancelling the job leaves the fixture's context usable.
  auto job = ctx.child();
  // Waits until the fake has been started before cancelling. An earlier cancel would test a job
  // that had not begun instead of the killing of a running program.
  std::jthread abort([&] {
    if (fake.waitForRuns(1)) job.cancel();
  });
  auto res = runner.Backup(job, {"/data"});
  abort.join();
  ASSERT_FALSE(res.status.ok());
  // The text looks like an ordinary exit with status 1, so the error kind is what tells a
  // cancelled job from a failed one.
  EXPECT_EQ(res.status.error().message(), "restic backup failed: exit status 1: working");
  EXPECT_TRUE(res.status.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(res.stats.SnapshotID, "early");  // what was read before the kill is kept
}

TEST_F(RunnerTest, CacheFolderPriorityAndExtraOptions) {
  Runner cached = runner;
  // The cache folder does not exist yet, only its parent is made below, so the runner has to
  // create it. The checks after the backup expect a real folder, not a link, with mode 0700.
  cached.CacheDir = dir.file("data") + "/cache";
  cached.BackupOptions = {"--extra"};
  ASSERT_TRUE(platform::makeDirs(dir.file("data"), 0755).ok());
  ScopedEnv inherited("RESTIC_CACHE_DIR", "/elsewhere");

  // The extra options come after the runner's own and before the marker, where restic still reads
  // them as options.
  ASSERT_TRUE(cached.Backup(ctx, {"/data"}).status.ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"backup", "--json", "--tag", "ivra-agent",
                                        "--cleanup-cache", "--extra", "--", "/data"}));
  auto env = fake.env();
  EXPECT_THAT(env, ::testing::Contains("RESTIC_CACHE_DIR=" + cached.CacheDir));
  EXPECT_THAT(env, Not(::testing::Contains("RESTIC_CACHE_DIR=/elsewhere")));
  auto info = platform::statNoFollow(cached.CacheDir);
  ASSERT_TRUE(info.ok() && info->exists && info->isDir);
  struct stat st {};
  // The mask 07777 keeps the permission bits together with setuid, setgid and sticky, so an
  // unexpected one of those fails the comparison too.
  ASSERT_EQ(::stat(cached.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(cached.Estimate(ctx, {"/data"}).status.ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"backup", "--json", "--tag", "ivra-agent", "--dry-run",
                                        "--cleanup-cache", "--extra", "--", "/data"}));
  // Restore takes neither --cleanup-cache nor the extra options, which belong to backups and
  // estimates, but it uses the same cache folder.
  ASSERT_TRUE(cached.Restore(ctx, "snap", "/t", {}).ok());
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--target", "/t", "--", "snap"}));
  EXPECT_THAT(fake.env(), ::testing::Contains("RESTIC_CACHE_DIR=" + cached.CacheDir));

  // Backups and estimates at background priority, a restore at the agent's: what a restic
  // reports of itself.
  std::string seen = dir.file("priority");
  // A script that appends its own CPU and I/O priority to a file, one line for each run. The lines
  // therefore stand in the order of the three calls below and are read back in that order.
  std::string probe = dir.file("restic-priority");
  ASSERT_TRUE(
      platform::writeFile(probe, "#!/bin/sh\necho \"$(nice) $(ionice)\" >>'" + seen + "'\n", 0755)
          .ok());
  // getpriority may return -1 as a valid priority, so errno is cleared first and is what tells an
  // error from a value.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  Runner probed = cached;
  probed.Bin = probe;
  ASSERT_TRUE(probed.Backup(ctx, {"/data"}).status.ok());
  ASSERT_TRUE(probed.Estimate(ctx, {"/data"}).status.ok());
  ASSERT_TRUE(probed.Restore(ctx, "snap", "/t", {}).ok());
  auto lines = platform::readFile(seen);
  ASSERT_TRUE(lines.ok());
  std::istringstream in(*lines);
  std::string backup, estimate, restore;
  std::getline(in, backup);
  std::getline(in, estimate);
  std::getline(in, restore);
  // 19 is the weakest CPU priority on Linux, so the backup is expected there wherever the test
  // itself runs: from 0 it goes to 19, and from 19 it stays. The blank in the comparisons ends the
  // number, so that an own priority of 1 does not match "19".
  const std::string low = std::to_string(std::max(own, 19));
  EXPECT_THAT(backup, ::testing::StartsWith(low + " "));
  // Two answers are accepted: the idle class, or the lowest level of the best-effort class.
  EXPECT_TRUE(backup.find("idle") != std::string::npos ||
              backup.find("best-effort: prio 7") != std::string::npos)
      << backup;
  EXPECT_EQ(estimate, backup);
  EXPECT_THAT(restore, ::testing::StartsWith(std::to_string(own) + " "));
}

TEST_F(RunnerTest, UnreadFilesAndMissingPathsFromResticsMessages) {
  // The escape sequence in front must be removed first, or the missing path would come back with
  // it and not equal "/gone".
  std::string err = "\x1b[2K/gone does not exist, skipping\n";
  // Seven different items, more than are kept by name: the count goes on to 7 while the list ends
  // at /f5. The reason is the message without its "open /f1: " part.
  for (int i = 1; i <= 7; ++i) {
    err += R"({"message_type":"error","error":{"message":"open /f)" + std::to_string(i) +
           R"(: permission denied"},"during":"archival","item":"/f)" + std::to_string(i) + "\"}\n";
  }
  // The same item again, as scanning reports it: counted once.
  err +=
      R"({"message_type":"error","error":{"Op":"lstat","Path":"/f1","Err":13},"during":"scan","item":"/f1"})"
      "\n";
  fake.setStderr(err);
  fake.setStdout(R"({"message_type":"summary","files_new":1,"snapshot_id":"p"})"
                 "\n");
  fake.setExitCode(3);
  auto res = runner.Backup(ctx, {"/data", "/gone"});
  ASSERT_TRUE(res.status.ok());
  EXPECT_EQ(res.stats.SnapshotID, "p");
  EXPECT_EQ(res.unreadableFiles, 7);
  // Checked with ASSERT because front() and back() on an empty list are undefined.
  ASSERT_EQ(res.unreadable.size(), kUnreadKept);
  EXPECT_EQ(res.unreadable.front(), (UnreadFile{"/f1", "permission denied"}));
  EXPECT_EQ(res.unreadable.back(), (UnreadFile{"/f5", "permission denied"}));
  EXPECT_THAT(res.missingPaths, ElementsAre("/gone"));

  fake.setStderr("");
  // The same runner again: nothing may carry over from the run before. The exit status is still 3,
  // so that status by itself does not make up an unreadable file.
  res = runner.Backup(ctx, {"/data"});
  EXPECT_EQ(res.unreadableFiles, 0);
  EXPECT_THAT(res.unreadable, ::testing::IsEmpty());
  EXPECT_THAT(res.missingPaths, ::testing::IsEmpty());
}

// Status lines, the summary and an error on standard output, as restic writes them in one
// backup: each reaches its own reader.
TEST_F(RunnerTest, StatusLinesReachTheProgressReaderBesideTheSummaryAndErrors) {
  // The error stands on standard output here and on standard error in the test above; it is
  // counted in both places.
  fake.setStdout(
      R"({"message_type":"status","percent_done":0.25,"total_files":8,"files_done":2,)"
      R"("total_bytes":400,"bytes_done":100})"
      "\n"
      R"({"message_type":"error","error":{"message":"open /f: permission denied"},"item":"/f"})"
      "\n"
      R"({"message_type":"status","percent_done":1,"total_files":8,"files_done":8,)"
      R"("total_bytes":400,"bytes_done":400,"seconds_remaining":0})"
      "\n"
      R"({"message_type":"summary","files_new":8,"snapshot_id":"p"})"
      "\n");
  fake.setExitCode(3);
  std::vector<Progress> seen;
  runner.onProgress = [&seen](const Progress& p) { seen.push_back(p); };
  auto res = runner.Backup(ctx, {"/data"});
  ASSERT_TRUE(res.status.ok());
  EXPECT_EQ(res.stats.SnapshotID, "p");
  EXPECT_EQ(res.unreadableFiles, 1);
  // The fields are the fraction done, total files, files done, total bytes, bytes done and seconds
  // remaining. The first line gives no remaining time and yields nullopt, which is not the same as
  // the 0 of the finished one.
  EXPECT_THAT(seen, ElementsAre(Progress{0.25, 8, 2, 400, 100, std::nullopt},
                                Progress{1, 8, 8, 400, 400, 0}));
}

// With a progress reader a restore is asked for JSON: its status lines go to the reader and stay
// out of the failure text, which keeps restic's other words.
TEST_F(RunnerTest, RestoreStatusLinesReachTheReaderNotTheFailure) {
  fake.setStdout(
      R"({"message_type":"status","percent_done":0.5,"total_files":4,"files_restored":2,)"
      R"("total_bytes":100,"bytes_restored":50})"
      "\nout of space\n"
      R"({"message_type":"status","percent_done":0.75,"total_files":4,"files_restored":3,)"
      R"("total_bytes":100,"bytes_restored":75})"
      "\n");
  fake.setStderr("Fatal: 1 errors\n");
  fake.setExitCode(1);
  std::vector<Progress> seen;
  runner.onProgress = [&seen](const Progress& p) { seen.push_back(p); };
  Status st = runner.Restore(ctx, "snap", "/t", {});
  // --json appears because a reader is set; the restores in the earlier tests, which set none, run
  // without it.
  EXPECT_EQ(fake.argv(), cat(global(), {"restore", "--json", "--target", "/t", "--", "snap"}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "restic restore failed: exit status 1: out of space Fatal: 1 errors");
  // A restore counts under other keys, files_restored and bytes_restored, and they land in the
  // same fields that a backup's counts use.
  EXPECT_THAT(seen, ElementsAre(Progress{0.5, 4, 2, 100, 50, std::nullopt},
                                Progress{0.75, 4, 3, 100, 75, std::nullopt}));
}

// Totals are raised to what is already done: 5 files of 2 becomes 5 of 5, and 70 bytes of 10
// becomes 70 of 70. A fraction of 1.7 is held at 1, and negative counts and times at 0. Skipped
// files are not added, so 2 restored and 1 skipped stays 2. A line that is not a complete status
// object gives nullopt, while one with no fields but its type gives zeros.
TEST(ProgressFromLine, Table) {
  struct Case {
    const char* line;
    std::optional<Progress> want;
  } cases[] = {
      {R"({"message_type":"status","seconds_elapsed":3,"seconds_remaining":11400,)"
       R"("percent_done":0.42,"total_files":80000,"files_done":31412,)"
       R"("total_bytes":306016419840,"bytes_done":129178009190,"error_count":0,)"
       R"("current_files":["/a","/b"]})",
       Progress{0.42, 80000, 31412, 306016419840, 129178009190, 11400}},
      // While restic still scans, its totals lag behind what it has read.
      {R"({"message_type":"status","percent_done":0,"total_files":2,"files_done":5,)"
       R"("total_bytes":10,"bytes_done":70})",
       Progress{0, 5, 5, 70, 70, std::nullopt}},
      // Out of range or of the wrong type: held within bounds, or 0.
      {R"({"message_type":"status","percent_done":1.7,"files_done":-4,"bytes_done":"9",)"
       R"("seconds_remaining":-1})",
       Progress{1, 0, 0, 0, 0, 0}},
      {R"( {"message_type":"status"} )", Progress{}},
      // A restore's counts.
      {R"({"message_type":"status","percent_done":0.5,"total_files":4,"files_restored":2,)"
       R"("files_skipped":1,"total_bytes":100,"bytes_restored":50,"bytes_skipped":9})",
       Progress{0.5, 4, 2, 100, 50, std::nullopt}},
      {R"({"message_type":"summary","files_new":1})", std::nullopt},
      {R"({"message_type":"status")", std::nullopt},
      {"scan finished", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progressFromLine(c.line), c.want) << c.line;
}

TEST(UnreadFromLine, Table) {
  // Taken from the platform helper, so the row with a bare error number expects the system's own
  // wording for 13.
  const std::string eacces = platform::systemErrorText(13);
  // The reason can come in several shapes: a message whose leading operation and path are cut off,
  // a system error number, an object with a message, or plain words. An error that gives none of
  // these is still reported, with a fixed text, so the file is not lost from the count.
  struct Case {
    std::string line;
    std::optional<UnreadFile> want;
  } cases[] = {
      {R"({"message_type":"error","error":{"message":"open /a b: permission denied"},)"
       R"("during":"archival","item":"/a b"})",
       UnreadFile{"/a b", "permission denied"}},
      {R"(  {"message_type":"error","error":{"Op":"open","Path":"/a","Err":13},"item":"/a"} )",
       UnreadFile{"/a", eacces}},
      // No item: the error's own path.
      {R"({"message_type":"error","error":{"Op":"read","Path":"/p","Err":{"message":"i/o"}}})",
       UnreadFile{"/p", "i/o"}},
      {R"({"message_type":"error","error":"plain words","item":"/x"})",
       UnreadFile{"/x", "plain words"}},
      {R"({"message_type":"error","error":{},"item":"/x"})", UnreadFile{"/x", "no reason given"}},
      // Control characters in what restic quotes do not reach a log line.
      {R"({"message_type":"error","error":{"message":"\u001b[31mbusy"},"item":"/a\u001b[2Kb"})",
       UnreadFile{"/ab", "busy"}},
      {R"({"message_type":"summary","files_new":1})", std::nullopt},
      {R"({"message_type":"error")", std::nullopt},
      {"Warning: at least one source file could not be read", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unreadFromLine(c.line), c.want) << c.line;

  // The path is what stands before the fixed ending, blanks included, and a trailing carriage
  // return is ignored. The ending with no path before it yields nothing, not an empty path.
  EXPECT_EQ(missingFromLine("/srv/x y does not exist, skipping\r"), "/srv/x y");
  EXPECT_EQ(missingFromLine("does not exist, skipping"), std::nullopt);
  EXPECT_EQ(missingFromLine("/a exists"), std::nullopt);
}

TEST(StripControl, Table) {
  // Tabs, line ends and UTF-8 bytes stay, while an escape sequence goes as a whole, including a
  // title or link target up to its terminator. One literal is split before "after" because the hex
  // escape would otherwise swallow the "a" and "f". The row with the NUL is built with an explicit
  // length, since a plain C string would end there. An escape at the very end has nothing to
  // complete it and is dropped.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"plain \xc3\xbc text\tand tab", "plain \xc3\xbc text\tand tab"},
      {"\x1b[2Kscanning\r\n", "scanning\r\n"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1b(Bcharset", "charset"},
      {std::string("bell\x07 nul\x00 del\x7f back\x08",
                   sizeof "bell\x07 nul\x00 del\x7f back\x08" - 1),
       "bell nul del back"},
      {"dangling\x1b", "dangling"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripControl(c.text), c.want) << c.text;
}

// Converting a floating-point number outside the integer's range is undefined in C++, so such
// values are held at the limits. Fractions go towards zero, so -2.9 gives -2 and not -3. The
// duration stays a floating-point number and passes through, even when negative.
TEST(SummaryToStats, NumbersBeyondTheIntegerRangeSaturate) {
  auto v = json::decodeWhole(
      R"({"files_new":1e300,"files_changed":-1e300,"data_added":-2.9,"total_duration":-1})");
  ASSERT_TRUE(v.ok());
  Stats s = summaryToStats(*v);
  EXPECT_EQ(s.FilesNew, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s.FilesChanged, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.BytesAdded, -2);
  EXPECT_EQ(s.Duration, -1);
  // A value that is not an object has no fields to read and gives empty statistics.
  EXPECT_EQ(summaryToStats(json::Value::array()), Stats{});
}

TEST(LastLines, Table) {
  // Blank lines at both ends are dropped before counting, so the final newline in the four-line
  // row does not use up one of the three. Those in the middle count: "x", an empty line and "y"
  // are three lines, which is why two blanks stand between the letters. The split is at the
  // newline alone, so a carriage return inside the text stays.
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
