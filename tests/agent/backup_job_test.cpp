/*
 * Drives whole backup jobs against a scripted write-server and a fake restic, then checks what a
 * run leaves behind: Status, log lines, recorded HTTP calls, status record and restic's arguments.
 * A job test takes the default replies from scriptHappyJob, overrides single replies or restic's
 * behaviour, and then calls runBackup. Keepalives arrive on their own timing beside the job, so
 * exact checks on call order filter them out first. State that server handlers use is declared
 * before the Harness, and threads are joined before an assertion can leave the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Harness;
using ::testing::IsEmpty;
using testing::Reply;

// Drops the calls whose text holds "/keepalive" and leaves the rest in order. How many keepalives
// a run sends depends on timing, so a complete call list can be compared just without them.
std::vector<std::string> withoutKeepalives(std::vector<std::string> calls) {
  calls.erase(std::remove_if(
                  calls.begin(), calls.end(),
                  [](const std::string& c) { return c.find("/keepalive") != std::string::npos; }),
              calls.end());
  return calls;
}

// The stats a job end carries after the summary that resticSummary("snap1") scripts. It is spliced
// into request bodies compared as text, so key order and number format count. In the table below,
// jobs that end without a summary expect kZeroStats.
const std::string kStats =
    R"({"files_new":2,"files_changed":1,"bytes_added":1234,"snapshot_id":"snap1","duration":1.5})";

// Runs one job of kind day per row, with an empty storage id, which leaves storageId out of the
// start request. The rows follow the job's steps: path check, job start, password fetch, restic,
// job end. A failed step skips the later ones, but once a job has been started its end is still
// reported.
TEST(RunBackup, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    // The complete log of the run, in order; an empty list means that nothing may be logged, as
    // when the password fetch fails.
    std::vector<std::string> logs;
    std::vector<std::string> calls;
    std::string result;  // "" for success
  } cases[] = {
      {"no paths",
       [](Harness& h) { h.agent->backupPaths.clear(); },
       {"job day: skipped — no source paths configured"},
       {},
       "no source paths configured"},
      {"start fails",
       [](Harness& h) { h.server.reply("POST", "/_ivra/jobs", Reply::text(500, "boom")); },
       {"job day: start failed: start job: 500 Internal Server Error"},
       {R"(POST /_ivra/jobs {"kind":"day"})"},
       "start job: 500 Internal Server Error"},
      {"storage waiting",
       [](Harness& h) {
         // A waiting reply brings no job id, so no password is fetched and there is no job to end:
         // the start request stays the sole call. The reason reaches the log line, while the
         // Status says just "waiting for storage".
         h.server.reply("POST", "/_ivra/jobs",
                        Reply::json(R"({"waiting":true,"reason":"storage offline"})"));
       },
       {"job day: waiting for storage (storage offline)"},
       {R"(POST /_ivra/jobs {"kind":"day"})"},
       "waiting for storage"},
      {"password fails",
       [](Harness& h) { h.server.reply("GET", "/_ivra/password", Reply::text(500)); },
       {},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        std::string(R"(POST /_ivra/jobs/J1/end {"error":"password fetch failed","stats":)") +
            testing::kZeroStats + R"(,"status":"error"})"},
       "password: 500 Internal Server Error"},
      {"restic fails",
       [](Harness& h) {
         // Four lines go in and the last three come out joined by blanks, "b c d", in the log, the
         // job end and the Status alike.
         h.restic.setStderr("a\nb\nc\nd\n");
         h.restic.setExitCode(1);
       },
       {"job day (J1): restic backup failed: exit status 1: b c d"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        std::string(R"(POST /_ivra/jobs/J1/end {"error":"restic backup failed: exit status 1: )"
                    R"(b c d","stats":)") +
            testing::kZeroStats + R"(,"status":"error"})"},
       "restic backup failed: exit status 1: b c d"},
      {"restic fails after a summary",
       [](Harness& h) { h.resticSummary("snap1", 1); },
       {"job day (J1): restic backup failed: exit status 1: "},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"restic backup failed: exit status 1: ","stats":)" +
            kStats + R"(,"status":"error"})"},
       "restic backup failed: exit status 1: "},
      {"success",
       [](Harness& h) { h.resticSummary("snap1"); },
       {"job day (J1): ok, snapshot snap1"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"","stats":)" + kStats + R"(,"status":"ok"})"},
       ""},
      {"exit status 3 counts as success",
       [](Harness& h) { h.resticSummary("snap1", 3); },
       {"job day (J1): ok, snapshot snap1"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"","stats":)" + kStats + R"(,"status":"ok"})"},
       ""},
      {"restic's line clearing stays out of the error",
       [](Harness& h) {
         // ESC [2K erases a terminal line and ESC ]0; up to BEL sets the window title; both are
         // cut from the error, which leaves "a b". A hex escape takes in the hex digits that
         // follow it, so \x1b must be followed by something else, here [ or ].
         h.restic.setStderr("\x1b[2Ka\n\x1b[2Kb\x1b]0;title\x07\n");
         h.restic.setExitCode(1);
       },
       {"job day (J1): restic backup failed: exit status 1: a b"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        std::string(R"(POST /_ivra/jobs/J1/end {"error":"restic backup failed: exit status 1: )"
                    R"(a b","stats":)") +
            testing::kZeroStats + R"(,"status":"error"})"},
       "restic backup failed: exit status 1: a b"},
      {"unread files and a missing path are named, the job stays ok",
       [](Harness& h) {
         // Exit status 3 is restic's sign that a snapshot was made although some source files
         // could not be read.
         h.resticSummary("snap1", 3);
         // Plain and JSON lines come mixed. The first error gives its cause as the number 13,
         // shown as "permission denied"; the second gives a message, from which "open /srv/b/db: "
         // is cut to leave "device busy". The missing path gets a line of its own and is not
         // counted, hence 2 files. The closing warning is not logged.
         h.restic.setStderr(
             "\x1b[2K/srv/gone does not exist, skipping\n"
             R"({"message_type":"error","error":{"Op":"open","Path":"/srv/a/locked","Err":13},)"
             R"("during":"archival","item":"/srv/a/locked"})"
             "\n"
             R"({"message_type":"error","error":{"message":"open /srv/b/db: device busy"},)"
             R"("during":"archival","item":"/srv/b/db"})"
             "\nWarning: at least one source file could not be read\n");
       },
       {"job day (J1): ok, snapshot snap1",
        "backup path /srv/gone does not exist on this machine, skipped in job day (J1)",
        "2 files could not be read in job day (J1): /srv/a/locked (permission denied), "
        "/srv/b/db (device busy)"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"","stats":)" + kStats + R"(,"status":"ok"})"},
       ""},
      {"beyond the first few unread files an ellipsis",
       [](Harness& h) {
         h.resticSummary("snap1", 3);
         std::string err;
         // Makes /f1 to /f7: the log names the first five and ends with an ellipsis, while the
         // count in front still says 7.
         for (int i = 1; i <= 7; ++i) {
           err += R"({"message_type":"error","error":{"message":"permission denied"},"item":"/f)" +
                  std::to_string(i) + "\"}\n";
         }
         h.restic.setStderr(err);
       },
       {"job day (J1): ok, snapshot snap1",
        "7 files could not be read in job day (J1): /f1 (permission denied), /f2 (permission "
        "denied), /f3 (permission denied), /f4 (permission denied), /f5 (permission denied), …"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"","stats":)" + kStats + R"(,"status":"ok"})"},
       ""},
      {"job end fails after success",
       [](Harness& h) {
         h.resticSummary("snap1");
         // The snapshot exists by the time the end is reported, so a refused report changes
         // neither the Status nor the log. The call list also shows that the end is sent once and
         // not repeated.
         h.server.reply("POST", "/_ivra/jobs/J1/end", Reply::text(500));
       },
       {"job day (J1): ok, snapshot snap1"},
       {R"(POST /_ivra/jobs {"kind":"day"})", "GET /_ivra/password",
        R"(POST /_ivra/jobs/J1/end {"error":"","stats":)" + kStats + R"(,"status":"ok"})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    h.agent->backupPaths = {"/data"};
    c.setup(h);
    Status st = h.agent->runBackup(Context::background(), "day", "");
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.result);
    EXPECT_THAT(h.logs.lines(), ElementsAreArray(c.logs));
    EXPECT_THAT(withoutKeepalives(h.calls()), ElementsAreArray(c.calls));
  }
}

// Every attempt that ends without a snapshot is its slot's last run, with the result and the
// error health shows; an ordered one in run-now's slot.
TEST(RunBackup, EveryAttemptWithoutASnapshotIsTheLastRun) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    JobOrigin origin;
    const char* result;
    const char* error;  // the start of the recorded error
  } cases[] = {
      {"restic removed while the agent runs",
       [](Harness& h) { std::filesystem::remove(h.restic.path()); }, JobOrigin::kSchedule, "error",
       "not started: "},
      {"an ordered backup whose restic is gone",
       [](Harness& h) { std::filesystem::remove(h.restic.path()); }, JobOrigin::kCommand, "error",
       "not started: "},
      {"no paths", [](Harness& h) { h.agent->backupPaths.clear(); }, JobOrigin::kCommand, "error",
       "no source paths configured"},
      {"storage waiting",
       [](Harness& h) {
         // The recorded error holds the reason, "waiting for storage (x)", and the result is
         // "waiting" rather than "error", though runBackup returns a failure here too.
         h.server.reply("POST", "/_ivra/jobs", Reply::json(R"({"waiting":true,"reason":"x"})"));
       },
       JobOrigin::kSchedule, "waiting", "waiting for storage (x)"},
      {"restic fails", [](Harness& h) { h.restic.setExitCode(1); }, JobOrigin::kCommand, "error",
       "restic backup failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    h.agent->backupPaths = {"/data"};
    c.setup(h);
    EXPECT_FALSE(h.agent->runBackup(Context::background(), "day", "", c.origin).ok());
    StatusRecord r = h.agent->status->record();
    const std::string slot = c.origin == JobOrigin::kCommand ? kRunNowSlot : "day";
    ASSERT_TRUE(r.slots[slot].last.has_value());
    EXPECT_EQ(r.slots[slot].last->result, c.result);
    // rfind from position 0 can match at the very start alone, which makes this a starts-with
    // test; the rest may vary.
    EXPECT_EQ(r.slots[slot].last->error.rfind(c.error, 0), 0u) << r.slots[slot].last->error;
    r.enabled = {"day"};
    r.lastContact = absl::Now();
    EXPECT_THAT(findProblems(r, absl::Now(), true),
                ElementsAre(::testing::StartsWith("last " + slot + " backup ")));
  }
}

TEST(RunBackup, ResticGetsTheJobsRepositoryAndPassword) {
  Harness h;
  h.scriptHappyJob();
  // The reply ends in a newline, and the environment check below expects it: the password is
  // handed on unchanged, not trimmed.
  h.server.reply("GET", "/_ivra/password", Reply::text(200, "s3cret\n"));
  h.resticSummary("snap1");
  // A path that starts with a dash looks like an option; it counts as a path because "--" comes
  // before it.
  h.agent->backupPaths = {"/data", "-odd"};
  ASSERT_TRUE(h.agent->runBackup(Context::background(), "week", "S1").ok());

  EXPECT_EQ(h.calls("/_ivra/jobs").front(), R"(POST /_ivra/jobs {"kind":"week","storageId":"S1"})");
  EXPECT_THAT(h.restic.argv(),
              ElementsAre("-r", "rest:" + h.server.baseURL() + "/repos/abc", "--cacert",
                          h.pki.caCert, "--tls-client-cert", h.pki.clientPem, "backup", "--json",
                          "--tag", "ivra-agent", "--cleanup-cache", "--", "/data", "-odd"));
  auto env = h.restic.env();
  EXPECT_NE(std::find(env.begin(), env.end(), "RESTIC_PASSWORD=s3cret\n"), env.end());
  // restic's cache is the agent's own, in its data directory, whatever the environment says.
  EXPECT_NE(std::find(env.begin(), env.end(), "RESTIC_CACHE_DIR=" + config::CacheDir()), env.end());
  for (const auto& l : h.logs.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// restic blocks until the file `release` appears, then prints a summary and ends; it gives up
// with exit status 1 after about ten seconds, so a fault fails the test instead of hanging it.
std::string waitingRestic(const testing::TempDir& dir, const std::string& release) {
  std::string path = dir.file("restic-waits");
  std::ofstream f(path);
  // The loop gives up after 1000 rounds of 0.01 s. The release path stands in single quotes, so it
  // may hold blanks but no single quote.
  f << "#!/bin/sh\n"
    << "n=0\n"
    << "while [ ! -e '" << release << "' ]; do\n"
    << "  n=$((n+1)); [ $n -gt 1000 ] && exit 1\n"
    << "  sleep 0.01\n"
    << "done\n"
    << R"(echo '{"message_type":"summary","snapshot_id":"snap2"}')"
    << "\n";
  // The script must be flushed and closed before it is run: Linux refuses to execute a file that
  // is still open for writing.
  f.close();
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// The first keepalive is refused, the second is not JSON, and the third lets restic finish. The
// backup can therefore succeed only if the agent keeps sending after both bad replies.
TEST(Keepalive, SentWhileResticRunsAndItsFailuresAreIgnored) {
  std::atomic<int> n{0};  // outlives the server, whose handlers may still run at the end
  // The handler holds this by reference, so it too is declared ahead of the harness, yet it is
  // filled in afterwards, from the harness's own folder.
  std::string release;
  Harness h;
  h.scriptHappyJob();
  release = h.dir.file("release");
  h.agent->resticBin = waitingRestic(h.dir, release);
  h.agent->backupPaths = {"/data"};
  h.server.on("POST", "/_ivra/jobs/J1/keepalive", [&](const testing::RecordedRequest&, Reply& r) {
    switch (++n) {
      case 1:
        r = Reply::text(500);
        break;  // a failed keepalive
      case 2:
        r = Reply::text(200, "not json");
        break;  // undecodable: no abort
      default:
        r = Reply::json(R"({"abort":false})");
        std::ofstream(release).close();  // restic may end now
    }
  });
  ASSERT_TRUE(h.agent->runBackup(Context::background(), "day", "").ok());
  EXPECT_GE(n.load(), 3);
  EXPECT_THAT(h.logs.lines(), ElementsAre("job day (J1): ok, snapshot snap2"));
  auto keepalives = h.calls("/_ivra/jobs/J1/keepalive");
  ASSERT_FALSE(keepalives.empty());
  EXPECT_EQ(keepalives.front(), "POST /_ivra/jobs/J1/keepalive {}");
  EXPECT_EQ(withoutKeepalives(h.calls()).back().rfind("POST /_ivra/jobs/J1/end", 0), 0u);
}

TEST(Keepalive, AbortKillsResticAndEndsTheJobWithError) {
  for (Reply abort : {Reply::json(R"({"abort":true})"), Reply::text(404)}) {
    SCOPED_TRACE(abort.status);
    Harness h;
    h.scriptHappyJob();
    // restic would not end by itself, so a run that returns shows that the abort stopped it.
    h.restic.setHang(true);
    h.agent->backupPaths = {"/data"};
    h.server.reply("POST", "/_ivra/jobs/J1/keepalive", abort);
    Status st = h.agent->runBackup(Context::background(), "day", "");
    EXPECT_EQ(st.ok() ? "" : st.error().message(), "restic backup failed: exit status 1: ");
    EXPECT_THAT(h.logs.lines(), ElementsAre("job J1: abort requested",
                                            "job day (J1): restic backup failed: exit status 1: "));
    // The calls are not filtered here: the end must be the last request of all, with no keepalive
    // after it.
    EXPECT_EQ(h.calls().back(),
              std::string(R"(POST /_ivra/jobs/J1/end {"error":"restic backup failed: exit )"
                          R"(status 1: ","stats":)") +
                  testing::kZeroStats + R"(,"status":"error"})");
  }
}

// Whether a child of this process has become `name` (the fake restic execs its hang).
bool childNamed(const std::string& name) {
  const std::string self = std::to_string(::getpid());
  std::error_code ec;  // processes come and go while the folder is read
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto text = platform::readFile("/proc/" + pid + "/stat");
    if (!text) continue;
    const std::string& stat = *text;
    // A stat line reads "42 (sleep) S 17 ...". The name may itself hold blanks or brackets, so it
    // runs from the first ( to the last ). Here open is 3 and close is 9, the name is the 5
    // characters from position 4, and the fields after it are the state S and the parent id 17.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && stat.substr(open + 1, close - open - 1) == name) return true;
  }
  return false;
}

// A stop (the run's context cancelled) interrupts restic, clears a lock it may have left, and the
// job's end still reaches the write-server, sent with a fresh deadline of its own.
TEST(RunBackup, StopDuringTheJobStillReportsItsEnd) {
  Harness h;
  h.scriptHappyJob();
  h.restic.setHang(true);
  h.agent->backupPaths = {"/data"};
  Context stop = Context::background().child();
  Status st;
  std::thread job([&] { st = h.agent->runBackup(stop, "day", ""); });
  // Once the fake restic has turned into sleep it has already acted on the hang setting, so
  // clearing that below cannot free the backup. The result is asserted after join, since leaving
  // the test with a joinable thread would end the process.
  bool started = testing::eventually([] { return childNamed("sleep"); });
  h.restic.setHang(false);  // for the run after the backup, now that the backup hangs
  stop.cancel();
  job.join();
  ASSERT_TRUE(started);
  EXPECT_FALSE(st.ok());
  // A lock the interrupted restic may have left is cleared: stale locks only.
  EXPECT_EQ(h.restic.runs(), 2);
  // As the last argument, unlock has no --remove-all after it, the option that would remove locks
  // still in use as well.
  EXPECT_EQ(h.restic.argv().back(), "unlock");
  auto calls = withoutKeepalives(h.calls());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().rfind("POST /_ivra/jobs/J1/end {", 0), 0u) << calls.back();
  EXPECT_NE(calls.back().find(R"("status":"error")"), std::string::npos) << calls.back();
}

TEST(ReportContext, LiveContextServesAndAStoppedOneGetsAFreshDeadline) {
  Context live = Context::background().child();
  Context same = reportContext(live, std::chrono::seconds(5));
  live.cancel();
  EXPECT_TRUE(same.done());  // the live context itself, not a copy of its state

  // live is done by now, so the hour given here becomes the deadline of a new context.
  Context fresh = reportContext(live, std::chrono::hours(1));
  EXPECT_FALSE(fresh.done());
  ASSERT_TRUE(fresh.deadline().has_value());
  EXPECT_GT(*fresh.deadline(), Context::Clock::now() + std::chrono::minutes(30));
}

TEST(RunBackup, SecondJobStartsOnlyAfterTheFirstHasEnded) {
  std::atomic<bool> secondAsked{false};
  Harness h;
  h.scriptHappyJob();
  h.restic.setHang(true);
  h.agent->backupPaths = {"/data"};
  // The running job holds the lock until the write-server aborts it, which it does only once
  // the second job has been asked for.
  h.server.on("POST", "/_ivra/jobs/J1/keepalive", [&](const testing::RecordedRequest&, Reply& r) {
    r = Reply::json(secondAsked ? R"({"abort":true})" : R"({"abort":false})");
  });
  std::thread first([&] { (void)h.agent->runBackup(Context::background(), "day", ""); });
  // The first job must be running restic, and so hold the lock, before the second thread starts;
  // otherwise either could come first.
  bool started = h.restic.waitForRuns(1);
  std::thread second([&] { (void)h.agent->runBackup(Context::background(), "week", ""); });
  // Stays true, so the second job, whose restic hangs as well, is aborted in the same way and
  // second.join() returns.
  secondAsked = true;
  first.join();
  second.join();
  ASSERT_TRUE(started);
  auto jobs = withoutKeepalives(h.calls("/_ivra/jobs"));
  // Start and end of both jobs; the first end in front of the second start proves the order.
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0], R"(POST /_ivra/jobs {"kind":"day"})");
  EXPECT_EQ(jobs[1].rfind("POST /_ivra/jobs/J1/end", 0), 0u);
  EXPECT_EQ(jobs[2], R"(POST /_ivra/jobs {"kind":"week"})");
}

// The policy's upload limit and the cloud-file option shape what a backup sends; an estimate
// sends nothing and is not slowed.
TEST(RunBackup, UploadLimitAndBackupOnlyOptionsReachBackupsAlone) {
  // A limit of 0 stands for none: the option must then be missing altogether, not passed as 0.
  for (std::int64_t limit : {512, 0}) {
    SCOPED_TRACE(limit);
    Harness h;
    h.scriptHappyJob();
    h.resticSummary("s1");
    config::Config c = h.cfg;
    c.policy.UploadLimitKiB = limit;
    h.agent->cfg = std::make_shared<const config::Config>(c);
    h.agent->backupOnlyOptions = {"--exclude-cloud-files"};
    h.agent->backupPaths = {"/data"};
    Status ran = h.agent->runBackup(Context::background(), "day", "");
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    auto argv = h.restic.argv();
    auto end = std::find(argv.begin(), argv.end(), "--");
    auto at = std::find(argv.begin(), end, "--limit-upload");
    if (limit > 0) {
      ASSERT_NE(at, end);
      EXPECT_EQ(*(at + 1), std::to_string(limit));
    } else {
      EXPECT_EQ(at, end);
    }
    EXPECT_NE(std::find(argv.begin(), end, "--exclude-cloud-files"), end);

    h.server.reply("POST", "/_ivra/estimate",
                   Reply::json(R"({"repoPath":"/repos/s2","storageId":"S2"})"));
    h.agent->handleCommand(Context::background(), "E1", "estimate", json::Value::object());
    argv = h.restic.argv();
    // Makes sure that argv now holds the estimate's run and not the backup's; otherwise the two
    // checks for missing options would say nothing about estimates.
    ASSERT_NE(std::find(argv.begin(), argv.end(), "--dry-run"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--limit-upload"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--exclude-cloud-files"), argv.end());
  }
}

}  // namespace
}  // namespace ivra::agent
