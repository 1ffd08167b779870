// How far a running job has come: from restic's status lines into the status record (written
// now and then, never logged), the metrics and the text `health` shows.
#include "agent/job_progress.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;

// Builds a progress value with a fixed total of 80 000 files. percent is a fraction from 0 to 1,
// and the files done are derived from it, so 0.25 gives 20 000. Leaving out left stands for restic
// not yet knowing the time remaining.
restic::Progress progress(double percent, std::int64_t bytesDone, std::int64_t totalBytes,
                          std::optional<std::int64_t> left = std::nullopt) {
  // The initializer is positional and puts the total bytes before the bytes done, the reverse of
  // this helper's parameters. Swapping the two still compiles, as both are 64-bit integers.
  return restic::Progress{percent,    80000,     static_cast<std::int64_t>(percent * 80000),
                          totalBytes, bytesDone, left};
}

TEST(ProgressText, AsAPersonReadsIt) {
  // 64 bits wide, because 285 GiB does not fit a 32-bit integer. The table multiplies by 1203
  // before dividing by 10, which keeps the tenth in 120.3 GiB.
  const std::int64_t gib = std::int64_t{1} << 30;
  struct Case {
    RunningJob job;
    const char* want;
  } cases[] = {
      {{"day",
        "day",
        "job-7",
        {},
        "",
        restic::Progress{0.42, 80000, 31412, gib * 285, gib * 1203 / 10, 3 * 3600 + 10 * 60}},
       "day (job-7): 42 %, 120.3 GiB of 285.0 GiB, 31 412 of 80 000 files, about 3 h 10 min "
       "left"},
      // Rounded down, so 100 % means done; no time left while restic cannot tell it.
      {{"run-now", "week", "J2", {}, "run-now", restic::Progress{0.9999, 3, 2, 2047, 2000, {}}},
       "week (J2): 99 %, 2.0 KiB of 2.0 KiB, 2 of 3 files"},
      {{"day", "day", "J3", {}, "", restic::Progress{0.5, 1234567, 1, 1000, 500, 59}},
       "day (J3): 50 %, 500 B of 1000 B, 1 of 1 234 567 files, about 59 s left"},
      {{"month", "month", "J4", {}, "", restic::Progress{0, 0, 0, 0, 0, 2 * 86400 + 5 * 3600}},
       "month (J4): 0 %, 0 B of 0 B, 0 of 0 files, about 2 d 5 h left"},
      {{"day", "day", "J5", {}, "", std::nullopt}, "day (J5): starting"},
  };
  // The name shown is the job's kind, not its slot: the case in slot run-now reads "week (J2)".
  // Percent is cut, while sizes are rounded to one decimal: 0.9999 gives 99 %, yet 2047 B gives
  // 2.0 KiB.
  for (const auto& c : cases) EXPECT_EQ(progressText(c.job), c.want);
  // The smaller unit is dropped, not rounded: 779 s is 12 min 59 s and reads 12 min. A second unit
  // that is zero is left out, so 7200 s is plain "2 h".
  EXPECT_EQ(durationText(12 * 60 + 59), "12 min");
  EXPECT_EQ(durationText(7200), "2 h");
}

// The record as the file holds it, the form `health --json` shows.
json::Value recordFile(const std::string& dataDir) {
  // A file that cannot be read or decoded gives null instead of failing the test, so a caller that
  // polls can simply try again.
  auto text = platform::readFile(statusRecordPath(dataDir), 1 << 20);
  if (!text) return nullptr;
  auto record = decodeStatusRecord(*text);
  return record ? statusJSON(*record) : json::Value(nullptr);
}

TEST(StatusRecorder, ProgressIsWrittenAtMostEveryProgressWriteAndTheEndAtOnce) {
  testing::TempDir dir;
  absl::Time t = absl::FromUnixSeconds(1798761600);
  RecorderOptions opts;
  opts.dataDir = dir.path();
  opts.progressWrite = std::chrono::seconds(10);
  // The recorder's clock reads t by reference, so each change to t below moves its time without
  // any waiting. t is declared before the recorder and so outlives it.
  opts.now = [&t] { return t; };
  StatusRecorder rec(opts);
  rec.jobStarted("day", "day", "J1", 1);
  EXPECT_TRUE(recordFile(dir.path())["current"]["percentDone"].is_null());

  t += absl::Seconds(1);
  rec.jobProgress(progress(0.1, 10, 100));
  EXPECT_TRUE(recordFile(dir.path())["current"]["percentDone"].is_null()) << "written too soon";
  // The record in memory takes in progress at once; only the write to the file is held back.
  EXPECT_EQ(rec.record().current->progress, progress(0.1, 10, 100));

  // Now 1 + 9 = 10 s have passed since the job's start was written, which just reaches
  // progressWrite. The update held back at 1 s did not restart the interval.
  t += absl::Seconds(9);
  rec.jobProgress(progress(0.25, 25, 100, 30));
  json::Value current = recordFile(dir.path())["current"];
  // The file holds percent on a scale of 0 to 100, so the fraction 0.25 becomes 25.0.
  EXPECT_EQ(current["percentDone"], 25.0);
  EXPECT_EQ(current["bytesDone"], 25);
  EXPECT_EQ(current["totalBytes"], 100);
  EXPECT_EQ(current["secondsRemaining"], 30);
  EXPECT_EQ(current["jobId"], "J1");

  // The wall clock set back (a resume, a time sync): the rhythm starts over from the new time
  // instead of waiting until the clock is back where it was.
  t -= absl::Hours(2);
  rec.jobProgress(progress(0.5, 50, 100, 20));
  EXPECT_EQ(recordFile(dir.path())["current"]["percentDone"], 50.0);

  // Only 1 s after the last write, well inside the 10 s interval, so the file can lose its current
  // job only if the end is written regardless of the interval.
  t += absl::Seconds(1);
  rec.jobEnded("day", "day", "J1", {"ok", {}, "", 0});
  EXPECT_TRUE(recordFile(dir.path())["current"].is_null());
  EXPECT_FALSE(rec.record().current);
}

// Each kind of running job comes back from the file as it went in, slot included; a restore
// shows in `current` alone, as currentJob has always meant a backup.
TEST(StatusRecordFile, TheRunningJobAndTheWaitingCommandsRoundTrip) {
  const absl::Time start = absl::FromUnixSeconds(1798761600);
  struct Case {
    RunningJob job;
    bool asCurrentJob;
  } cases[] = {
      {{"day", "day", "J1", start, "", std::nullopt}, true},
      {{kRunNowSlot, "week", "J2", start, "run-now", progress(0.5, 5, 10, 60)}, true},
      {{kRestoreSlot, "restore", "", start, "restore", progress(0.25, 1, 4)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.slot);
    StatusRecord r;
    r.current = c.job;
    r.waiting = {{"c2", "run-now"}, {"c3", "restore"}};
    auto back = decodeStatusRecord(encodeStatusRecord(r));
    ASSERT_TRUE(back.ok());
    // Stops here on an empty job, since the lines below dereference it.
    ASSERT_TRUE(back->current);
    EXPECT_EQ(back->current->slot, c.job.slot);
    EXPECT_EQ(back->current->kind, c.job.kind);
    EXPECT_EQ(back->current->command, c.job.command);
    EXPECT_EQ(back->current->progress, c.job.progress);
    EXPECT_EQ(back->waiting, r.waiting);
    // Comparing the whole JSON form also covers what is not compared singly above, such as the job
    // id.
    EXPECT_EQ(statusJSON(*back), statusJSON(r));
    EXPECT_EQ(statusJSON(r)["currentJob"].is_null(), !c.asCurrentJob);
  }
}

TEST(Metrics, TheRunningJobAndItsProgress) {
  StatusRecord r;
  // An enabled kind gets a running line even while idle, with value 0. The running job is labelled
  // by its slot, so this week backup counts under run-now.
  r.enabled = {"day"};
  r.current = RunningJob{kRunNowSlot,       "week",    "J2",
                         absl::UnixEpoch(), "run-now", progress(0.5, 50, 100, 120)};
  const std::string text = metricsText(r);
  for (const char* line : {
           "ivra_agent_job_running{kind=\"day\"} 0\n",
           "ivra_agent_job_running{kind=\"run-now\"} 1\n",
           "ivra_agent_job_progress_ratio{kind=\"run-now\"} 0.5000\n",
           "ivra_agent_job_bytes_done{kind=\"run-now\"} 50\n",
           "ivra_agent_job_seconds_remaining{kind=\"run-now\"} 120\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  r.current.reset();
  EXPECT_THAT(metricsText(r), HasSubstr("ivra_agent_job_running{kind=\"day\"} 0\n"));
  EXPECT_THAT(metricsText(r), Not(HasSubstr("ivra_agent_job_progress_ratio")));
}

std::string statusLine(double percent, std::int64_t bytesDone, std::int64_t totalBytes) {
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the arguments. The
  // files done follow from percent out of 10 files: 0.6 gives 6.
  return fmt::format(
      R"({{"message_type":"status","percent_done":{},"total_files":10,"files_done":{},)"
      R"("total_bytes":{},"bytes_done":{},"seconds_remaining":60}})"
      "\n",
      percent, static_cast<int>(percent * 10), totalBytes, bytesDone);
}

// A run-now whose restic holds after each status line: the record on disk follows it, the log
// does not, and once the job is over nothing runs.
TEST(JobProgress, TheRecordFollowsALongBackupAndForgetsItAtItsEnd) {
  // Atomic because the server's handler counts while the test runs on, and declared before the
  // harness so that it outlives the handler's reference. Only the first poll hands out the
  // command, so the job runs once.
  std::atomic<int> polls{0};
  testing::Harness h;
  h.scriptHappyJob();
  h.scheduleReply(R"({"backupPaths":["/data"]})");
  const std::string dataDir = h.dir.path();
  std::filesystem::create_directories(dataDir + "/state");  // where the administrators' texts go
  RecorderOptions opts;
  opts.dataDir = dataDir;
  opts.tell = true;
  // With no interval each status line reaches the file at once, which the polling below relies on.
  opts.progressWrite = std::chrono::milliseconds(0);
  h.agent->status = std::make_shared<StatusRecorder>(opts);
  h.restic.setStdout(statusLine(0.1, 100, 1000));
  h.restic.setSteps({statusLine(0.6, 700, 1000),
                     R"({"message_type":"summary","files_new":10,"snapshot_id":"s1"})"
                     "\n"});
  h.server.on("GET", "/_ivra/commands", [&polls](const RecordedRequest&, Reply& r) {
    r = Reply::json(++polls == 1 ? R"({"commands":[{"id":"R","command":"run-now"}]})"
                                 : R"({"commands":[]})");
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  auto percentIs = [&](double p) {
    return testing::eventually([&] { return recordFile(dataDir)["current"]["percentDone"] == p; });
  };
  // Outcomes are kept and asserted only after the join. A failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  const bool first = percentIs(10.0);
  const json::Value early = recordFile(dataDir)["current"];
  h.restic.release(1);
  const bool second = percentIs(60.0);
  const json::Value later = recordFile(dataDir)["current"];
  // Read while restic is still held at 60 %: the progress metrics disappear once no job is
  // running.
  const auto metrics = platform::readFile(metricsPath(dataDir), 1 << 20);
  h.restic.release(2);
  // Waits for the command's result before cancelling, so the job ends by its own summary and not
  // by the cancel.
  const bool ended = h.waitForCalls("/_ivra/commands/R/result", 1);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(first && second && ended);

  EXPECT_EQ(early["kind"], "day");
  EXPECT_EQ(early["command"], "run-now");
  EXPECT_EQ(early["jobId"], "J1");
  EXPECT_LT(early["percentDone"].get<double>(), later["percentDone"].get<double>());
  EXPECT_LE(later["bytesDone"].get<std::int64_t>(), later["totalBytes"].get<std::int64_t>());
  ASSERT_TRUE(metrics);
  EXPECT_THAT(*metrics, HasSubstr("ivra_agent_job_running{kind=\"run-now\"} 1\n"));
  EXPECT_THAT(*metrics, HasSubstr("ivra_agent_job_progress_ratio{kind=\"run-now\"} 0.6000\n"));
  EXPECT_TRUE(recordFile(dataDir)["current"].is_null());
  for (const auto& line : h.logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("%"))) << "progress in the log";
    EXPECT_THAT(line, Not(HasSubstr("status"))) << "progress in the log";
  }
}

// A restore opens no job but is the running job meanwhile, with restic's restore counts.
TEST(JobProgress, ARestoreIsTheRunningJobWhileItRuns) {
  testing::Harness h;
  h.server.reply("GET", "/_ivra/password", Reply::text(200, "pw"));
  h.server.reply("POST", "/_ivra/mount", Reply::json(R"({"waiting":false})"));
  h.restic.setStdout(
      R"({"message_type":"status","percent_done":0.5,"total_files":4,"files_restored":2,)"
      R"("total_bytes":100,"bytes_restored":50})"
      "\n");
  // The fake's steps hold backups only: this restore is held by a hang, which the stop ends.
  h.restic.setHang(true);
  Context ctx = Context::background().child();
  std::thread restore([&] {
    h.agent->handleCommand(
        ctx, "R1", "restore",
        json::decodeWhole(R"({"storageId":"st1","repoName":"r1","snapshot":"a"})").value());
  });
  const bool shown = testing::eventually([&] {
    auto cur = h.agent->status->record().current;
    return cur && cur->progress.has_value();
  });
  // A copy taken before the cancel, because the recorder drops the running job when the restore
  // ends.
  const StatusRecord during = h.agent->status->record();
  ctx.cancel();
  restore.join();
  ASSERT_TRUE(shown);
  EXPECT_EQ(during.current->kind, "restore");
  EXPECT_EQ(during.current->command, "restore");
  // The restored files and bytes fill the same fields as a backup's done counts. The status line
  // gives no seconds remaining, so that stays empty.
  EXPECT_EQ(during.current->progress, (restic::Progress{0.5, 4, 2, 100, 50, std::nullopt}));
  // A restore has no job id, so the text leaves out the parentheses.
  EXPECT_EQ(progressText(*during.current), "restore: 50 %, 50 B of 100 B, 2 of 4 files");
  EXPECT_THAT(metricsText(during), HasSubstr("ivra_agent_job_running{kind=\"restore\"} 1\n"));
  EXPECT_FALSE(h.agent->status->record().current);
}

}  // namespace
}  // namespace ivra::agent
