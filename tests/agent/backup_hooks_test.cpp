// The administrator's hooks inside a backup job: their order around restic and the job's end,
// a before-backup failure that keeps restic from running, an abort and a stop during a hook, and
// what the status record keeps of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using testing::Reply;

// Hooks in the harness's own data directory.
struct HookedJob {
  Harness h;
  std::string before = hookFolder(h.dir.path(), kBeforeBackup);
  std::string after = hookFolder(h.dir.path(), kAfterBackup);
  std::string trail = h.dir.file("trail");  // each hook appends a line

  HookedJob() {
    EXPECT_TRUE(platform::makeDirs(before, 0755).ok());
    EXPECT_TRUE(platform::makeDirs(after, 0755).ok());
    h.agent->hooks.dataDir = h.dir.path();
    h.agent->hooks.stopGrace = std::chrono::milliseconds(300);
    h.agent->backupPaths = {"/data"};
    h.scriptHappyJob();
  }
  void hook(const std::string& dir, const std::string& name, const std::string& body) const {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(platform::writeFile(path, "#!/bin/sh\n" + body, 0755).ok());
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // An after-backup hook that notes the job's result and snapshot.
  void noteAfter() const {
    hook(after, "50-note", "echo \"after $IVRA_JOB_RESULT [$IVRA_SNAPSHOT_ID]\" >>" + trail + "\n");
  }
  std::string trailText() const { return testing::readText(trail); }
  // A day job whose before-backup hook 10-dump hangs, with the agent stopped once that hook
  // runs; once stopping, the after-backup hooks have 400 ms each and in all, and 100 ms of grace.
  Status stoppedInBeforeHook() {
    const std::string marker = h.dir.file("started");
    hook(before, "10-dump", "touch " + marker + "; sleep 600\n");
    h.agent->hooks.stoppingLimit = std::chrono::milliseconds(400);
    h.agent->hooks.stoppingTotal = std::chrono::milliseconds(400);
    h.agent->hooks.stoppingGrace = std::chrono::milliseconds(100);
    Context stop = Context::background().child();
    std::thread stopper([&] {
      EXPECT_TRUE(testing::eventually([&] { return platform::statNoFollow(marker)->exists; }));
      stop.cancel();
    });
    Status st = h.agent->runBackup(stop, "day", "");
    stopper.join();
    return st;
  }
};

std::string endCall(const Harness& h) {
  auto ends = h.calls("/_ivra/jobs/J1/end");
  return ends.size() == 1 ? ends[0] : "ends: " + std::to_string(ends.size());
}

TEST(BackupHooks, RunAroundResticAndBeforeTheJobsEnd) {
  std::atomic<bool> afterRanFirst{false};  // outlives the server's handlers
  HookedJob j;
  j.h.resticSummary("snap1");
  j.hook(j.before, "10-dump", "echo before >>" + j.trail + "\n");
  j.noteAfter();
  ASSERT_TRUE(platform::writeFile(j.before + "/notes", "not a program\n", 0644).ok());
  j.h.server.on("POST", "/_ivra/jobs/J1/end", [&](const testing::RecordedRequest&, Reply& r) {
    afterRanFirst = j.trailText().find("after") != std::string::npos;
    r = Reply::text(200);
  });
  ASSERT_TRUE(j.h.agent->runBackup(Context::background(), "day", "").ok());
  EXPECT_EQ(j.trailText(), "before\nafter ok [snap1]\n");
  EXPECT_EQ(j.h.restic.runs(), 1);
  EXPECT_TRUE(afterRanFirst) << "the job ended before its after-backup hooks ran";
  EXPECT_THAT(j.h.logs.lines(), Contains("before-backup hook folder " + j.before +
                                         ": \"notes\" ignored: no execute permission"));
  // restic's password reaches restic alone.
  EXPECT_THAT(j.h.restic.env(), Contains("RESTIC_PASSWORD=pw"));

  StatusRecord rec = j.h.agent->status->record();
  EXPECT_EQ(rec.hooks["day"]["before-backup/10-dump"].error, "");
  EXPECT_EQ(rec.hooks["day"]["after-backup/50-note"].error, "");
  EXPECT_THAT(metricsText(rec),
              HasSubstr("ivra_agent_hook_last_success{hook=\"before-backup/10-dump\",kind=\"day\"} "
                        "1\n"));
}

TEST(BackupHooks, AFailedBeforeHookFailsTheJobWithoutRestic) {
  HookedJob j;
  j.hook(j.before, "10-dump", "echo dump failed >&2; exit 3\n");
  j.noteAfter();
  Status st = j.h.agent->runBackup(Context::background(), "day", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "before-backup hook 10-dump failed: exit status 3");
  EXPECT_EQ(j.h.restic.runs(), 0);
  EXPECT_EQ(j.trailText(), "after error []\n");
  EXPECT_EQ(endCall(j.h),
            std::string(R"(POST /_ivra/jobs/J1/end {"error":"before-backup hook 10-dump failed: )"
                        R"(exit status 3","stats":)") +
                testing::kZeroStats + R"(,"status":"error"})");
  EXPECT_THAT(j.h.logs.lines(),
              ElementsAre("before-backup hook 10-dump: dump failed",
                          "job day (J1): before-backup hook 10-dump failed: exit status 3"));
  StatusRecord rec = j.h.agent->status->record();
  EXPECT_EQ(rec.hooks["day"]["before-backup/10-dump"].error,
            "before-backup hook 10-dump failed: exit status 3");
  EXPECT_THAT(metricsText(rec), HasSubstr("ivra_agent_hook_last_success{hook=\"before-backup/"
                                          "10-dump\",kind=\"day\"} 0\n"));
}

TEST(BackupHooks, AFailedAfterHookWarnsButLeavesTheJobOk) {
  HookedJob j;
  j.h.resticSummary("snap1");
  j.hook(j.after, "20-clean", "exit 1\n");
  ASSERT_TRUE(j.h.agent->runBackup(Context::background(), "day", "").ok());
  EXPECT_THAT(endCall(j.h), HasSubstr(R"("status":"ok")"));
  EXPECT_THAT(j.h.logs.lines(), ElementsAre("after-backup hook 20-clean failed: exit status 1",
                                            "job day (J1): ok, snapshot snap1"));
  StatusRecord rec = j.h.agent->status->record();
  rec.enabled = {"day"};
  EXPECT_THAT(findProblems(rec, absl::Now(), true),
              ElementsAre("last day backup: after-backup hook 20-clean failed: exit status 1"));
  // The next success clears the problem.
  j.hook(j.after, "20-clean", "exit 0\n");
  ASSERT_TRUE(j.h.agent->runBackup(Context::background(), "day", "").ok());
  rec = j.h.agent->status->record();
  EXPECT_TRUE(findProblems(rec, absl::Now(), true).empty());
  // So does a failing hook the administrator removes: it never runs again to succeed.
  j.hook(j.after, "20-clean", "exit 1\n");
  ASSERT_TRUE(j.h.agent->runBackup(Context::background(), "day", "").ok());
  ASSERT_EQ(findProblems(j.h.agent->status->record(), absl::Now(), true).size(), 1u);
  ASSERT_EQ(::unlink((j.after + "/20-clean").c_str()), 0);
  ASSERT_TRUE(j.h.agent->runBackup(Context::background(), "day", "").ok());
  EXPECT_TRUE(findProblems(j.h.agent->status->record(), absl::Now(), true).empty());
}

TEST(BackupHooks, AnAbortDuringAHookStopsItAndTheAfterHooksStillRun) {
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> abortedAt{0};  // steady clock, nanoseconds
  HookedJob j;
  const std::string marker = j.h.dir.file("started");
  j.hook(j.before, "10-dump", "touch " + marker + "; sleep 600\n");
  j.noteAfter();
  // The write-server aborts the job at the first keepalive after the hook has started.
  j.h.server.on("POST", "/_ivra/jobs/J1/keepalive", [&](const testing::RecordedRequest&, Reply& r) {
    started = started || platform::statNoFollow(marker)->exists;
    if (started && abortedAt == 0) {
      abortedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    r = Reply::json(started ? R"({"abort":true})" : R"({"abort":false})");
  });
  Status st = j.h.agent->runBackup(Context::background(), "day", "");
  // How long the job took from the abort to its end, after-backup hooks and report included.
  RecordProperty("abort_to_end_ms",
                 static_cast<int>((std::chrono::steady_clock::now().time_since_epoch().count() -
                                   abortedAt.load()) /
                                  1000000));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "before-backup hook 10-dump stopped (the job was aborted)");
  EXPECT_EQ(j.h.restic.runs(), 0);
  EXPECT_EQ(j.trailText(), "after error []\n");
  EXPECT_THAT(endCall(j.h), HasSubstr(R"("status":"error")"));
  EXPECT_THAT(
      j.h.logs.lines(),
      ElementsAre("job J1: abort requested",
                  "job day (J1): before-backup hook 10-dump stopped (the job was aborted)"));
}

TEST(BackupHooks, AStopDuringAHookStillRunsTheAfterHooksWithinTheStopsTime) {
  HookedJob j;
  j.hook(j.after, "30-note", "echo \"after $IVRA_JOB_RESULT\" >>" + j.trail + "\n");
  j.hook(j.after, "40-slow", "trap '' INT; sleep 600\n");  // past its limit, and the stop's
  j.hook(j.after, "50-late", "echo late >>" + j.trail + "\n");
  Status st = j.stoppedInBeforeHook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "before-backup hook 10-dump stopped (the agent is stopping)");
  EXPECT_EQ(j.trailText(), "after error\n");
  EXPECT_THAT(j.h.logs.lines(),
              Contains(::testing::StartsWith("after-backup hook 40-slow timed out after ")));
  EXPECT_THAT(j.h.logs.lines(),
              Contains("after-backup hook 50-late not run (the agent is stopping)"));
  // The end is still reported, with a fresh context of its own.
  EXPECT_THAT(endCall(j.h), HasSubstr(R"("status":"error")"));
}

TEST(BackupHooks, AStoppingHookIsKilledWithinTheStopsTotalGraceIncluded) {
  HookedJob j;
  j.hook(j.after, "40-slow", "trap '' INT; sleep 600\n");
  ASSERT_FALSE(j.stoppedInBeforeHook().ok());
  // Its limit leaves room for the grace between interrupt and kill: 300 + 100 ms in all.
  EXPECT_THAT(j.h.logs.lines(), Contains("after-backup hook 40-slow timed out after 300 ms"));
}

}  // namespace
}  // namespace ivra::agent
