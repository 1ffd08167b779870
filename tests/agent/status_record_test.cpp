/*
 * Pins down how the agent's status record is judged, stored, exported and filled in. The first
 * tests build records by hand around a fixed instant and pass them to the functions that find
 * problems and warnings, encode and decode the public record and its private detail, render
 * metrics, and classify refusals. The recorder tests feed events to a StatusRecorder and read back
 * the files it writes or the log lines it emits, mostly with a clock the test moves. The last
 * tests run real agent loops against a fake server, so those compare with the real time instead.
 * Event order matters there: each write and log line depends on what was told before.
 */
#include "agent/status_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/certificates.h"
#include "data_dir.h"
#include "harness.h"
#include "platform/fs.h"
#include "platform/self.h"
#include "util/log.h"

namespace ivra::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Reply;

absl::Time at(const char* rfc) { return parseRfc3339(rfc).value(); }

// A fixed instant on a year boundary, so that expected dates can be written out in the tests: 30
// hours earlier falls on 2026-12-30, three minutes earlier on 2026-12-31T23:57:00Z.
const absl::Time kNow = absl::FromUnixSeconds(1798761600);  // 2027-01-01T00:00:00Z

// The job ends `ago` before kNow and lasts 90 seconds. With three hours that is 20:58:30 to
// 21:00:00 on 2026-12-31. The metrics test relies on the 90 seconds for its duration sample, so
// changing the length here breaks it.
JobRecord job(const char* result, absl::Duration ago, const char* error = "") {
  JobRecord j;
  j.kind = "day";
  j.jobID = "J1";
  j.start = kNow - ago - absl::Seconds(90);
  j.end = kNow - ago;
  j.result = result;
  j.error = error;
  // Of the results used here, "ok" alone gets a snapshot ID, so a failed or waiting job does not
  // look as if it had left a backup behind.
  j.stats.SnapshotID = std::string(result) == "ok" ? "abcd1234" : "";
  return j;
}

// A healthy record: running, in contact a minute ago, day enabled and last run ok, certificates
// far from expiry.
StatusRecord healthy() {
  StatusRecord r;
  r.pid = 4242;
  r.started = kNow - absl::Hours(30);
  r.lastContact = kNow - absl::Minutes(1);
  // Enabling matters to the verdict: a failed last run counts as a problem for an enabled kind,
  // while a failed "week" run, not listed here, is passed over.
  r.enabled = {"day"};
  r.slots["day"].last = job("ok", absl::Hours(3));
  // Kept equal to the end of the last job, as a successful run leaves it. The run-now cases
  // compare against this time, three hours before kNow.
  r.slots["day"].lastSuccess = kNow - absl::Hours(3);
  r.certificateExpires = kNow + absl::Hours(24 * 300);
  r.caExpires = kNow + absl::Hours(24 * 3000);
  return r;
}

// Works by difference: the healthy record must give no problem, and a case changes just the fields
// it is about. Whole lists are compared, so an extra message fails a case as surely as a missing
// one. Several limits are held from both sides, for example contact 9 minutes old against 11, and
// a due time one minute past against three.
TEST(FindProblems, EachProblemNamedAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(StatusRecord&)> change;
    // Passed beside the record because the record alone cannot tell whether its process still
    // lives: an unchanged healthy record gives "agent not running" once this is false.
    bool running;
    std::vector<std::string> problems;
  } cases[] = {
      {"healthy", [](StatusRecord&) {}, true, {}},
      {"not running", [](StatusRecord&) {}, false, {"agent not running"}},
      {"contact lost 11 minutes ago",
       [](StatusRecord& r) {
         r.lastContact = kNow - absl::Minutes(11);
         // The failure is newer than the last contact, so its text is added after the duration.
         // The 11 minutes are counted from the last contact, not from this failure five seconds
         // ago.
         r.lastContactFailure = kNow - absl::Seconds(5);
         r.lastContactError = "commands: 503 Service Unavailable";
       },
       true,
       {"no contact with the write-server for 11m: commands: 503 Service Unavailable"}},
      {"a long restore holds the loops up: no contact problem",
       [](StatusRecord& r) {
         r.lastContact = kNow - absl::Minutes(50);
         // The command began when contact was last made and no failed call is on record, so the 50
         // silent minutes are explained by the work itself. Without a running command the same
         // silence would be reported.
         r.currentCommand = RunningCommand{"restore", "cmd-9", kNow - absl::Minutes(50)};
       },
       true,
       {}},
      {"a failed call during a job is a lost contact",
       [](StatusRecord& r) {
         r.lastContact = kNow - absl::Minutes(30);
         // Here a call was tried and failed after the last contact, so the running job does not
         // excuse the outage. That failure is what separates this case from the long restore
         // above, which is silent but has no failed call.
         r.lastContactFailure = kNow - absl::Minutes(1);
         r.lastContactError = "commands: 502 Bad Gateway";
         r.current = RunningJob{"day", "day", "J2", kNow - absl::Minutes(40)};
       },
       true,
       {"no contact with the write-server for 30m: commands: 502 Bad Gateway"}},
      {"contact 9 minutes ago is no problem",
       [](StatusRecord& r) { r.lastContact = kNow - absl::Minutes(9); },
       true,
       {}},
      {"never in contact since a start 20 minutes ago",
       [](StatusRecord& r) {
         r.lastContact.reset();
         // With no contact time at all, the age is measured from the start, and the message says
         // so. The start is moved from 30 hours to 20 minutes ago to make the 20m in the text.
         r.started = kNow - absl::Minutes(20);
       },
       true,
       {"no contact with the write-server since the start 20m ago"}},
      {"refused, within ten minutes",
       [](StatusRecord& r) {
         // The last good contact is still one minute old, far inside the ten-minute limit. A
         // refusal is reported at once all the same, since waiting does not cure it, and it stands
         // without a second message about lost contact.
         r.lastContactFailure = kNow;
         r.refusal = "write-server refused this client (403 Forbidden)";
       },
       true,
       {"write-server refused this client (403 Forbidden)"}},
      {"enabled kind failed",
       [](StatusRecord& r) { r.slots["day"].last = job("error", absl::Hours(1), "restic: boom"); },
       true,
       {"last day backup failed: restic: boom"}},
      {"enabled kind waited for storage",
       [](StatusRecord& r) {
         // "waiting" is worded as a run that did not take place, not as a failure, though it is a
         // problem for an enabled kind as well.
         r.slots["day"].last = job("waiting", absl::Hours(1), "waiting for storage (tape)");
       },
       true,
       {"last day backup did not run: waiting for storage (tape)"}},
      {"a kind not enabled may have failed",
       [](StatusRecord& r) { r.slots["week"].last = job("error", absl::Hours(1), "boom"); },
       true,
       {}},
      {"client certificate within 30 days",
       [](StatusRecord& r) { r.certificateExpires = kNow + absl::Hours(24 * 12 + 5); },
       true,
       {"client certificate expires on 2027-01-13 (12 days left)"}},
      {"CA expired",
       [](StatusRecord& r) { r.caExpires = kNow - absl::Hours(30); },
       true,
       {"CA certificate expired on 2026-12-30"}},
      {"a run-now that failed",
       [](StatusRecord& r) {
         // Ended two hours ago, after the day's success three hours ago, so nothing has made up
         // for it yet. It is reported although run-now is not among the enabled kinds.
         r.slots[kRunNowSlot].last = job("error", absl::Hours(2), "not started: restic missing");
       },
       true,
       {"last run-now backup failed: not started: restic missing"}},
      {"a run-now that failed before the day's backup succeeded",
       [](StatusRecord& r) {
         // Ended five hours ago, before the day's success three hours ago. The later good backup
         // settles the earlier failure, so the order of the two end times decides between this
         // case and the one above.
         r.slots[kRunNowSlot].last = job("error", absl::Hours(5), "restic: boom");
       },
       true,
       {}},
      {"due three minutes ago and no job",
       [](StatusRecord& r) { r.nextDue = kNow - absl::Minutes(3); },
       true,
       {"scheduled backup overdue: due since 2026-12-31T23:57:00Z (3m ago), no job started"}},
      {"due a minute ago: the next pass comes",
       [](StatusRecord& r) { r.nextDue = kNow - absl::Minutes(1); },
       true,
       {}},
      {"overdue while another kind's job runs",
       [](StatusRecord& r) {
         r.nextDue = kNow - absl::Minutes(30);
         // The running job began ten minutes before the due time and still holds the agent, so the
         // due backup is waiting its turn and not forgotten. The job is of another kind on
         // purpose: what counts is that one runs.
         r.current = RunningJob{"week", "week", "J5", kNow - absl::Minutes(40)};
       },
       true,
       {}},
      {"overdue while deferred on battery: the deferral shows in its place",
       [](StatusRecord& r) {
         r.nextDue = kNow - absl::Minutes(30);
         // The deferral begins at the moment the backup fell due and reaches 23 hours past kNow,
         // so it accounts for the missing job.
         r.slots["day"].deferred =
             Deferral{"battery", kNow - absl::Minutes(30), kNow + absl::Hours(23)};
       },
       true,
       {}},
      {"overdue and failing: the failure alone",
       [](StatusRecord& r) {
         r.nextDue = kNow - absl::Minutes(30);
         // The failed attempt ended 29 minutes ago, one minute after the due time. A job was
         // therefore tried, and the message that no job started would be untrue beside the
         // failure.
         r.slots["day"].last = job("error", absl::Minutes(29), "not started: restic missing");
       },
       true,
       {"last day backup failed: not started: restic missing"}},
      {"starting, restic not found yet",
       [](StatusRecord& r) {
         r.starting = true;
         r.startError = "no compatible restic and download failed: offline";
         // The start time is still 30 hours old and contact is missing, which would otherwise give
         // the no-contact message. While the agent is starting, the start error replaces it, and
         // also the message about a start that takes too long.
         r.lastContact.reset();
       },
       true,
       {"agent not started: no compatible restic and download failed: offline"}},
      {"a start that failed and ended the process",
       [](StatusRecord& r) {
         r.starting = true;
         r.startError = "restic not usable";
         // Together with running set to false this is a process that has ended. The two facts are
         // joined in one message, so the reason for the failed start is not lost behind a bare
         // "agent not running".
         r.stopped = kNow - absl::Minutes(1);
       },
       false,
       {"agent not running: its start failed: restic not usable"}},
      {"starting for eleven minutes",
       [](StatusRecord& r) {
         r.starting = true;
         r.started = kNow - absl::Minutes(11);
         // No start error is set, so the time alone makes the problem: 11 minutes since the start
         // and still starting. The missing contact is not reported on top, because no contact is
         // expected before the start is complete.
         r.lastContact.reset();
       },
       true,
       {"agent still starting after 11m"}},
      {"running without the run lock",
       [](StatusRecord& r) { r.lockProblem = "running without the run lock: no locks here"; },
       true,
       {"running without the run lock: no locks here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case; changes left over from an earlier case would otherwise add
    // problems to the later ones.
    StatusRecord r = healthy();
    c.change(r);
    EXPECT_EQ(findProblems(r, kNow, c.running), c.problems);
  }
}

// Warnings concern jobs that succeeded but did not cover everything. They come from the last job
// of each kind, and the expected list also fixes their order, week before day here.
TEST(FindWarnings, UnreadFilesAndMissingPathsOfEachKindsLastJob) {
  StatusRecord r = healthy();
  EXPECT_THAT(findWarnings(r), IsEmpty());
  r.slots["day"].last->unreadableFiles = 7;
  // Two names for seven unread files: the message lists the names there are and ends with an
  // ellipsis to show that more were counted. With a count and no names, as for the week below, it
  // gives the count alone.
  r.slots["day"].last->unreadable = {"/a (permission denied)", "/b (device busy)"};
  r.slots["day"].last->missingPaths = {"/srv/gone"};
  r.slots["week"].last = job("ok", absl::Hours(30));
  r.slots["week"].last->unreadableFiles = 1;  // the public record: a count, no names
  EXPECT_THAT(findWarnings(r),
              ElementsAre("last week backup: 1 file could not be read",
                          "last day backup: 7 files could not be read: /a (permission denied), "
                          "/b (device busy), …",
                          "last day backup: backup path /srv/gone does not exist on this machine"));
  EXPECT_THAT(findProblems(r, kNow, true), IsEmpty());  // warnings, not problems
}

// The record is split in two when it is written: a public part where free texts are replaced by
// fixed phrases, and a detail that holds the texts. The test checks the public part alone, then
// both merged back to the full record, then a detail that belongs to other events.
TEST(StatusRecordFile, RoundTripsWithRfc3339UtcTimes) {
  StatusRecord r = healthy();
  r.version = "1.1.2";
  r.clientID = "client-1";
  r.writeServer = "https://ws.example:8443";
  r.lastContactFailure = at("2026-12-31T23:00:00Z");
  r.lastContactError = "schedule: 500 Internal Server Error";
  r.slots["day"].last->stats = {3, 1, 4096, "abcd1234", 2.5};
  r.slots["day"].last->unreadableFiles = 2;
  // The run-now job ends at kNow minus five minutes. That end time matters further down, where a
  // detail with a different end must not be matched to it.
  r.slots[kRunNowSlot].last = job("error", absl::Minutes(5), "no source paths configured");
  r.current = RunningJob{"week", "week", "J9", kNow - absl::Minutes(2)};
  r.currentCommand = RunningCommand{"run-now", "cmd-3", kNow - absl::Minutes(2)};
  r.scheduleKnown = true;
  r.nextDue = at("2027-01-01T19:00:00Z");
  r.backupPaths = {"/srv", "/home"};
  r.commands["restore"] = CommandRecord{"cmd-9", kNow, "done"};
  r.hooks["day"]["before-backup/10-dump"] = HookRecord{kNow - absl::Minutes(9), ""};
  r.hooks["day"]["after-backup/90-clean"] =
      HookRecord{kNow, "after-backup hook 90-clean failed: exit status 1"};

  r.slots["day"].last->unreadable = {"/home/carol/diary (permission denied)"};
  r.slots["day"].last->missingPaths = {"/srv/gone"};
  // The storage name is a text of its own inside the error. Publicly it shrinks to "waiting for
  // storage", which still tells a waiting job from a failed one.
  r.slots["week"].last = job("waiting", absl::Hours(2), "waiting for storage (tape 7 offline)");
  r.slots["week"].last->jobID = "";
  r.commands["listdir"] = CommandRecord{"cmd-8", kNow, "error: open /home/eve: denied"};
  r.startError = "refusing restic at /opt/r: owned by eve";
  // A command name comes from outside the agent, so a name it does not know is treated like any
  // other text: the public record shows "other".
  r.currentCommand->name = "eve's own command";

  // What everyone reads holds none of the texts; each failure keeps a fixed phrase.
  const std::string text = encodeStatusRecord(r);
  EXPECT_THAT(text, HasSubstr(R"("lastContactFailure": "2026-12-31T23:00:00Z")"));
  for (const char* secret : {"500 Internal", "no source paths", "eve", "tape 7"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << secret;
  }
  auto back = decodeStatusRecord(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Records are compared by their JSON form, which covers all that is stored in one comparison.
  // The decoded record must equal the public form of r, not r itself, because encoding already
  // drops the texts.
  EXPECT_EQ(statusJSON(*back), statusJSON(publicRecord(r)));
  // The number of unread files stays public while their names move to the detail. Missing paths
  // remain in the public record in full.
  EXPECT_EQ(back->slots["day"].last->unreadableFiles, 2);
  EXPECT_EQ(back->slots["day"].last->missingPaths, std::vector<std::string>{"/srv/gone"});
  EXPECT_EQ(back->slots["day"].last->stats.BytesAdded, 4096);
  EXPECT_EQ(back->slots[kRunNowSlot].last->error, "ended with an error");
  EXPECT_EQ(back->slots["week"].last->error, "waiting for storage");
  EXPECT_EQ(back->commands["listdir"].outcome, "error");
  EXPECT_EQ(back->startError, "restic not usable");
  EXPECT_EQ(back->currentCommand->name, "other");

  // With the detail the whole record comes back.
  StatusRecord merged = *back;
  ASSERT_TRUE(mergeStatusDetail(merged, encodeStatusDetail(r)).ok());
  EXPECT_EQ(statusJSON(merged), statusJSON(r));

  // A detail written for other events gives none of its texts to this record.
  StatusRecord later = r;
  // Three identities are changed: the end of the run-now job, the time of the contact failure and
  // the ID of the listdir command. The detail's texts are tied to these, so a detail and a record
  // from different moments cannot mix one job's error into another's.
  later.slots[kRunNowSlot].last->end = kNow;
  later.slots[kRunNowSlot].last->error = "another job's error";
  later.lastContactFailure = kNow;
  later.commands["listdir"].id = "cmd-99";
  StatusRecord mismatched = *back;
  ASSERT_TRUE(mergeStatusDetail(mismatched, encodeStatusDetail(later)).ok());
  EXPECT_EQ(mismatched.slots[kRunNowSlot].last->error, "ended with an error");
  EXPECT_EQ(mismatched.lastContactError, "");
  EXPECT_EQ(mismatched.commands["listdir"].outcome, "error");
  // Valid JSON of the wrong shape is an error too, not an empty detail.
  EXPECT_FALSE(mergeStatusDetail(mismatched, "[1]").ok());

  // An empty file, an array, plain text and a JSON null are all refused. None may decode to a
  // default record, which would read as an agent that has nothing to tell.
  for (const char* bad : {"", "[1]", "not json", "null"}) {
    EXPECT_FALSE(decodeStatusRecord(bad).ok()) << bad;
  }
}

// The value of one sample in the metrics text, or "" when there is none.
std::string sample(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  // The added space keeps a series from matching a longer name that starts with it. In
  // "ivra_agent_up 1\n" the name has 13 characters, so the value starts at 14, the newline is at
  // 15, and the length is 15 - 0 - 13 - 1 = 1.
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    // A hit counts at the start of a line alone, so a mention of the name inside other text is
    // skipped and the search goes on behind it.
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t end = text.find('\n', at);
      // On a last line without a newline, end is npos and the computed length is very large.
      // substr then stops at the end of the text, so the value is still right.
      return text.substr(at + series.size() + 1, end - at - series.size() - 1);
    }
    at += series.size();
  }
  return "";
}

// Covers a successful, a failed, a waiting and a never-run kind side by side, so that a missing or
// unsuccessful backup shows as 0 and cannot pass for a good one.
TEST(Metrics, NeverOneForARunThatDidNotSucceed) {
  StatusRecord r = healthy();
  r.version = "1.1.2";
  r.clientID = "odd \"id\"\\";
  r.enabled = {"month", "day", "continuous"};
  r.slots["day"].last->unreadableFiles = 7;
  r.slots["week"].last = job("error", absl::Hours(2), "restic backup failed");
  r.slots["week"].lastSuccess = kNow - absl::Hours(24 * 8);
  r.slots["continuous"].last = job("waiting", absl::Minutes(3), "waiting for storage");
  r.slots[kRunNowSlot].last = job("error", absl::Minutes(1), "no source paths configured");
  const std::string m = metricsText(r);

  EXPECT_EQ(sample(m, R"(ivra_agent_info{version="1.1.2",client_id="odd \"id\"\\"})"), "1") << m;
  EXPECT_EQ(sample(m, "ivra_agent_up"), "1");
  EXPECT_EQ(sample(m, "ivra_agent_server_reachable"), "1");
  EXPECT_EQ(sample(m, "ivra_agent_last_contact_timestamp_seconds"),
            std::to_string(absl::ToUnixSeconds(kNow - absl::Minutes(1))));
  const std::string run = "ivra_agent_backup_last_run_success";
  EXPECT_EQ(sample(m, run + R"({kind="day"})"), "1");
  EXPECT_EQ(sample(m, run + R"({kind="week"})"), "0");
  EXPECT_EQ(sample(m, run + R"({kind="continuous"})"), "0");
  EXPECT_EQ(sample(m, run + R"({kind="run-now"})"), "0");
  // Enabled but never run: present, with no success.
  EXPECT_EQ(sample(m, run + R"({kind="month"})"), "0");
  EXPECT_EQ(sample(m, R"(ivra_agent_backup_last_success_timestamp_seconds{kind="month"})"), "0");
  EXPECT_EQ(sample(m, R"(ivra_agent_backup_last_success_timestamp_seconds{kind="week"})"),
            std::to_string(absl::ToUnixSeconds(kNow - absl::Hours(24 * 8))));
  // Comes from the end minus the start that job() sets, 90 seconds, printed with three decimals.
  EXPECT_EQ(sample(m, R"(ivra_agent_backup_last_duration_seconds{kind="day"})"), "90.000");
  EXPECT_EQ(sample(m, R"(ivra_agent_backup_unreadable_files{kind="day"})"), "7");
  EXPECT_EQ(sample(m, "ivra_agent_client_certificate_expiry_timestamp_seconds"),
            std::to_string(absl::ToUnixSeconds(*r.certificateExpires)));

  EXPECT_EQ(sample(m, "ivra_agent_last_update_timestamp_seconds"), "0");  // never written
  EXPECT_EQ(sample(m, "ivra_agent_next_due_timestamp_seconds"), "0");     // nothing scheduled
  r.updated = kNow - absl::Seconds(5);
  r.nextDue = kNow + absl::Hours(4);
  const std::string written = metricsText(r);
  EXPECT_EQ(sample(written, "ivra_agent_last_update_timestamp_seconds"),
            std::to_string(absl::ToUnixSeconds(*r.updated)));
  EXPECT_EQ(sample(written, "ivra_agent_next_due_timestamp_seconds"),
            std::to_string(absl::ToUnixSeconds(*r.nextDue)));

  r.stopped = kNow;
  // This failure is newer than the last contact a minute ago, and the agent is stopped as well.
  // Both gauges must drop to 0 although the old contact time is still in the record.
  r.lastContactFailure = kNow;
  const std::string stopped = metricsText(r);
  EXPECT_EQ(sample(stopped, "ivra_agent_up"), "0");
  EXPECT_EQ(sample(stopped, "ivra_agent_server_reachable"), "0");
}

// The match is on the words of a TLS alert or on an exact status after the call's name. So "403"
// counts with or without a reason phrase, "4031" does not, and a 503 or a refused connection is an
// outage and no refusal. "Unknown ca" and "bad certificate" share one value.
TEST(ClassifyRefusal, HandshakeAlertsAndRefusingStatusesOnly) {
  struct Case {
    const char* message;
    Refusal refusal;
  } cases[] = {
      {"GET \"https://w/_ivra/commands\": OpenSSL SSL_read: error:0A000415:SSL "
       "routines::sslv3 alert certificate expired, errno 0",
       Refusal::kCertificateExpired},
      {"GET \"https://w/_ivra/schedule\": error:0A000414:SSL routines::sslv3 alert certificate "
       "revoked",
       Refusal::kCertificateRevoked},
      {"GET \"https://w/_ivra/commands\": OpenSSL SSL_connect: error:0A000418:SSL "
       "routines::tlsv1 alert unknown ca",
       Refusal::kCertificateUnknown},
      {"GET \"https://w/_ivra/commands\": error:0A000412:SSL routines::sslv3 alert bad certificate",
       Refusal::kCertificateUnknown},
      {"commands: 401 Unauthorized", Refusal::kUnauthorized},
      {"schedule: 403 Forbidden", Refusal::kForbidden},
      {"commands: 403", Refusal::kForbidden},
      {"commands: 503 Service Unavailable", Refusal::kNone},
      {"commands: 4031 Odd", Refusal::kNone},
      {"GET \"https://w/_ivra/commands\": Failed to connect to 127.0.0.1 port 9: Connection "
       "refused",
       Refusal::kNone},
      // The address is the administrator's, the status the write-server's: a path holding "403"
      // is no refusal.
      {"GET \"https://w/403: x\": Could not resolve host", Refusal::kNone},
      {"", Refusal::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRefusal(c.message), c.refusal) << c.message;
}

// A recorder on a data directory whose clock the test moves.
struct Recording {
  // Declared before the recorder, so the directory exists when the recorder is made and outlives
  // it when the members are destroyed in reverse order.
  testing::TempDir dir;
  absl::Time clock = kNow;
  std::shared_ptr<StatusRecorder> recorder;

  explicit Recording(bool tell = true) {
    ::mkdir((dir.path() + "/state").c_str(), 0700);
    RecorderOptions o;
    o.dataDir = dir.path();
    o.tell = tell;
    // Captures this, so a Recording must stay where it was built: a copy's recorder would go on
    // reading the clock of the original.
    o.now = [this] { return clock; };
    recorder = std::make_shared<StatusRecorder>(o);
  }
  StatusRecord onDisk() const {
    auto text = platform::readFile(statusRecordPath(dir.path()), 1 << 20);
    // With no readable file a default record comes back, and its empty fields make the caller's
    // expectations fail. A file that is there but does not decode is not handled; value() takes it
    // for granted that the recorder wrote a valid one.
    if (!text) return {};
    return decodeStatusRecord(*text).value();
  }
};

// The clock starts at kNow and each step adds to it, so the later expectations are sums: contact
// at 5 s, an idle write at 66 s, the job from 81 s to 121 s. Moving one step shifts those after
// it.
TEST(StatusRecorder, WritesAtOnceOnAChangeAndAtMostOnceAMinuteWhenIdle) {
  Recording rec(false);
  config::Config cfg;
  cfg.ClientID = "client-1";
  cfg.WriteBaseURL = "https://ws";
  rec.recorder->started(cfg, "1.1.2");
  EXPECT_EQ(rec.onDisk().pid, platform::currentPid());
  EXPECT_EQ(rec.onDisk().updated, kNow);
  // The metrics are written with the record.
  EXPECT_THAT(platform::readFile(metricsPath(rec.dir.path()), 1 << 20).value(),
              HasSubstr("ivra_agent_info{version=\"1.1.2\",client_id=\"client-1\"} 1\n"));

  rec.clock += absl::Seconds(5);
  rec.recorder->contactOk();  // first contact: a change
  EXPECT_EQ(rec.onDisk().lastContact, kNow + absl::Seconds(5));
  // These polls fall at 10 to 55 seconds. The last write was at 5 seconds, so less than a minute
  // has passed and the file must still show 5. The poll at 66 seconds comes 61 seconds after that
  // write and is stored.
  for (int i = 2; i <= 11; ++i) {  // polls every 5 s, nothing new
    rec.clock = kNow + absl::Seconds(5 * i);
    rec.recorder->contactOk();
  }
  EXPECT_EQ(rec.onDisk().lastContact, kNow + absl::Seconds(5));
  rec.clock = kNow + absl::Seconds(66);
  rec.recorder->contactOk();  // a minute since the last write
  EXPECT_EQ(rec.onDisk().lastContact, kNow + absl::Seconds(66));

  rec.clock += absl::Seconds(5);
  rec.recorder->contactFailed(Error("commands: 503 Service Unavailable"));  // up to down
  EXPECT_FALSE(rec.onDisk().reachable());
  // Read from the recorder in memory, because the file everyone reads does not hold the text of
  // the error.
  EXPECT_EQ(rec.recorder->record().lastContactError, "commands: 503 Service Unavailable");

  // A refusal stays until a call succeeds, whatever words later failures of the outage use.
  rec.clock += absl::Seconds(5);
  rec.recorder->contactFailed(Error("schedule: 403 Forbidden"));
  // A broken connection says nothing about a refusal. If it cleared the earlier 403, the cause of
  // the outage would vanish from the record at the next unrelated error.
  rec.recorder->contactFailed(Error("GET \"https://ws/_ivra/commands\": Connection reset by peer"));
  EXPECT_THAT(rec.onDisk().refusal, HasSubstr("403 Forbidden"));
  rec.recorder->contactOk();
  EXPECT_EQ(rec.onDisk().refusal, "");

  rec.clock += absl::Seconds(5);
  rec.recorder->jobStarted("day", "day", "J1", 2);
  ASSERT_TRUE(rec.onDisk().current.has_value());
  EXPECT_EQ(rec.onDisk().current->jobID, "J1");
  rec.clock += absl::Seconds(40);
  rec.recorder->jobEnded("day", "day", "J1", {"ok", {1, 2, 3, "snap1", 40}, "", 0});
  StatusRecord r = rec.onDisk();
  EXPECT_FALSE(r.current.has_value());
  ASSERT_TRUE(r.slots["day"].last.has_value());
  // The job's start is taken from the earlier jobStarted call and its end from the clock at
  // jobEnded, 40 seconds later.
  EXPECT_EQ(r.slots["day"].last->start, kNow + absl::Seconds(81));
  EXPECT_EQ(r.slots["day"].last->end, kNow + absl::Seconds(121));
  EXPECT_EQ(r.slots["day"].lastSuccess, kNow + absl::Seconds(121));
  EXPECT_EQ(r.slots["day"].last->stats.SnapshotID, "snap1");

  // A failure later keeps the last success.
  rec.clock += absl::Hours(1);
  // No jobStarted came before this one and the job ID is empty: a job that could not be started
  // must still leave its failure in the slot.
  rec.recorder->jobEnded("day", "day", "", {"error", {}, "start job: 500 Internal Server Error"});
  r = rec.onDisk();
  EXPECT_EQ(r.slots["day"].last->result, "error");
  EXPECT_EQ(r.slots["day"].lastSuccess, kNow + absl::Seconds(121));

  rec.recorder->stopped();
  EXPECT_TRUE(rec.onDisk().stopped.has_value());
}

// Lines that whatever reads agent.log matches: a new line must never begin like one of them.
bool beginsLikeAKnownLine(const std::string& line) {
  for (const char* head : {"job ", "command poll", "schedule fetch", "ivra-agent started"}) {
    // rfind with position 0 compares at the start of the line alone. So "starting job day" is
    // accepted although it holds "job ", and no time goes into searching the rest.
    if (line.rfind(head, 0) == 0) return true;
  }
  return false;
}

// The start is on record before restic is looked for; what restic or the system said goes to the
// detail only administrators read, beside a record that everyone reads and that keeps the facts.
TEST(StatusRecorder, TellsOfTheStartAndKeepsTheTextsForAdministrators) {
  testing::LogCapture logs;
  Recording rec;
  config::Config cfg;
  cfg.ClientID = "client-1";
  cfg.WriteBaseURL = "https://ws";
  // Called before started(), as in a real start: the file must already show the process and its
  // starting state while restic is still being looked for.
  rec.recorder->starting(cfg, "1.1.2");
  EXPECT_TRUE(rec.onDisk().starting);
  EXPECT_EQ(rec.onDisk().pid, platform::currentPid());
  rec.recorder->startFailed(Error("refusing restic at /home/carol/restic: owned by carol"));
  EXPECT_EQ(rec.onDisk().startError, "restic not usable");
  EXPECT_THAT(findProblems(rec.onDisk(), kNow, true),
              ElementsAre("agent not started: restic not usable"));
  rec.recorder->started(cfg, "1.1.2");
  EXPECT_FALSE(rec.onDisk().starting);
  EXPECT_EQ(rec.onDisk().startError, "");
  EXPECT_EQ(rec.onDisk().started, kNow);  // the start as first told of

  rec.clock += absl::Minutes(1);
  rec.recorder->contactFailed(Error("commands: 502 Bad Gateway"));
  // One job that went well with an unread file, one that failed. The first brings a file name and
  // the second an error text, so both ways for a home path to leak into the public files are
  // tried.
  rec.recorder->jobEnded("day", "day", "J1",
                         {"ok", {}, "", 1, {"/home/carol/diary (permission denied)"}, {"/srv"}});
  rec.recorder->jobEnded(kRunNowSlot, "day", "", {"error", {}, "not started: /home/carol/r: gone"});
  const std::string world = platform::readFile(statusRecordPath(rec.dir.path()), 1 << 20).value();
  const std::string metrics = platform::readFile(metricsPath(rec.dir.path()), 1 << 20).value();
  for (const std::string& text : {world, metrics}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("carol")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Bad Gateway")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(statusDetailPath(rec.dir.path()).c_str(), &st), 0);
  // Owner read and write and nothing for group or others, because this file holds the names and
  // errors that the public record leaves out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StatusRecord merged = rec.onDisk();
  ASSERT_TRUE(mergeStatusDetail(
                  merged, platform::readFile(statusDetailPath(rec.dir.path()), 1 << 20).value())
                  .ok());
  // Compares the two files put together with the recorder's own memory, so a text dropped from
  // both files would show up here.
  EXPECT_EQ(statusJSON(merged), statusJSON(rec.recorder->record()));
  EXPECT_EQ(merged.lastContactError, "commands: 502 Bad Gateway");
  EXPECT_EQ(merged.slots[kRunNowSlot].last->error, "not started: /home/carol/r: gone");
  EXPECT_THAT(logs.lines(), ::testing::Not(Contains(HasSubstr("status details not written"))));
}

// Gives the recorder each event by hand and compares the whole log, so the order and the exact
// wording are fixed. The end of job-7 adds no line from the recorder.
TEST(StatusRecorder, TellsEachJobStartAndEachCommandWithItsOutcome) {
  testing::LogCapture logs;
  Recording rec;
  auto& r = *rec.recorder;
  r.jobStarted("day", "day", "job-7", 2);
  r.jobEnded("day", "day", "job-7", {"ok", {}, "", 3});
  // Slot and kind differ here: the job copies the week kind but is filed under run-now, so the
  // line names both. The slot is also what its result would be stored under.
  r.jobStarted(kRunNowSlot, "week", "job-8", 1);
  r.commandReceived("cmd-9", "restore", json::Value{{"target", "/srv/x"}});
  ASSERT_TRUE(rec.onDisk().currentCommand.has_value());
  EXPECT_EQ(rec.onDisk().currentCommand->id, "cmd-9");
  r.commandDone("cmd-9", json::Value{{"restored", true}});
  EXPECT_FALSE(rec.onDisk().currentCommand.has_value());
  r.commandReceived("cmd-10", "estimate", json::Value::object());
  r.commandDone("cmd-10", json::Value{{"bytes", 1234}, {"filesNew", 5}});
  r.commandReceived("cmd-11", "listdir", json::Value{{"path", "/home"}});
  r.commandDone("cmd-11", json::Value{{"path", "/home"}, {"dirs", {"/home/a", "/home/b"}}});
  // Without a target the line says "into /", so a restore to the original places is visible as
  // such in the log.
  r.commandReceived("cmd-12", "restore", json::Value::object());
  r.commandFailed("cmd-12", "missing storageId/repoName/snapshot");
  // The name holds a newline followed by "job day". Written raw, it would start a new line that
  // looks like one of the known ones; quoted and escaped it stays on one line.
  r.commandReceived("cmd-13", "poll failed\njob day", json::Value::object());
  r.commandFailed("cmd-13", "unknown command");

  EXPECT_THAT(
      logs.lines(),
      ElementsAre("starting job day (job-7): 2 paths",
                  "starting job week (job-8) for run-now: 1 path", "received restore (cmd-9)",
                  "restore (cmd-9) into /srv/x: done", "received estimate (cmd-10)",
                  "estimate (cmd-10): 1234 bytes, 5 new files", "received listdir (cmd-11)",
                  "listdir (cmd-11) of /home: 2 folders", "received restore (cmd-12)",
                  "restore (cmd-12) into /: error: missing storageId/repoName/snapshot",
                  "received command \"poll failed\\njob day\" (cmd-13)",
                  "command \"poll failed\\njob day\" (cmd-13): error: unknown command"));
  for (const auto& l : logs.lines()) EXPECT_FALSE(beginsLikeAKnownLine(l)) << l;

  const StatusRecord rec2 = r.record();
  // One entry is kept per command name, so the second restore, cmd-12, has replaced cmd-9.
  EXPECT_EQ(rec2.commands.at("restore").id, "cmd-12");
  EXPECT_EQ(rec2.commands.at("restore").outcome, "error: missing storageId/repoName/snapshot");
  EXPECT_EQ(rec2.commands.at("estimate").outcome, "1234 bytes, 5 new files");
  // A name the agent does not know gets no record of its own.
  EXPECT_EQ(rec2.commands.count("poll failed\njob day"), 0u);
  EXPECT_EQ(rec2.commands.at("other").id, "cmd-13");
}

TEST(StatusRecorder, WarnsOfCertificatesNearTheirEndAtStartAndDaily) {
  testing::TempDir dir;
  testing::TestPki pki = testing::TestPki::create(dir.path());
  const long day = 24 * 3600;
  // The extra hour is slack: the days left are rounded down, so with exactly 12 days the few
  // moments until the check would already give 11.
  auto soon = pki.issueValid("soon", "client-1", false, -day, 12 * day + 3600);
  auto far = pki.issueValid("far", "client-1", false, -day, 400 * day);
  auto ca = pki.issueValid("old-ca", "ca", true, -400 * day, -2 * day);

  struct Case {
    const char* name;
    std::string cert, caFile;
    std::vector<std::string> lines;
  } cases[] = {
      {"far from expiry", far.cert, far.cert, {}},
      {"client certificate within 30 days and an expired CA",
       soon.cert,
       ca.cert,
       {"client certificate expires on " + utcDate(absl::Now() + absl::Hours(12 * 24 + 1)) +
            " (12 days left); 'ivra-agent install' enrolls this machine again for new "
            "certificates",
        "CA certificate expired on " + utcDate(absl::Now() - absl::Hours(48)) +
            "; 'ivra-agent install' enrolls this machine again for new certificates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::TempDir data;
    ::mkdir((data.path() + "/state").c_str(), 0700);
    // Starts from the real time, not kNow, since the certificates are issued relative to the
    // moment the test runs.
    absl::Time clock = absl::Now();
    RecorderOptions o;
    o.dataDir = data.path();
    o.tell = true;
    o.now = [&clock] { return clock; };
    StatusRecorder r(o);
    config::Config cfg;
    cfg.CertPath = c.cert;
    cfg.CAPath = c.caFile;
    r.started(cfg, "1.1.2");
    EXPECT_EQ(logs.lines(), c.lines);
    // 23 hours after the warning nothing is repeated; two hours more make 25 and it comes again. A
    // successful and a failed contact both lead to the check, so an agent that is cut off still
    // warns.
    clock += absl::Hours(23);
    r.contactOk();
    EXPECT_EQ(logs.lines().size(), c.lines.size()) << "warned again within a day";
    clock += absl::Hours(2);
    r.contactFailed(Error("commands: 503 Service Unavailable"));
    // Counts lines and does not compare them, because the clock has moved 25 hours and the days
    // left in the text are fewer by now. It also shows that the recorder logs nothing of its own
    // for the 503.
    EXPECT_EQ(logs.lines().size(), 2 * c.lines.size()) << "a day later the warning comes again";
    EXPECT_EQ(certificateExpiry(c.cert).value(), r.record().certificateExpires);
  }
}

// The refusals as the write-server really gives them: a handshake refused for an expired
// client certificate (real TLS), and 403 from a server that removed the machine. The failure
// line stays as it was; beside the first one of the outage a line says what happened.
TEST(StatusRecorder, ExplainsARefusalBesideTheFirstFailureLine) {
  struct Case {
    const char* name;
    bool expired;
    std::function<std::string(const std::string& expiry)> explanation;
  } cases[] = {
      {"expired client certificate", true,
       [](const std::string& expiry) {
         return "write-server refused this machine's certificate: it expired on " + expiry +
                "; 'ivra-agent install' enrolls this machine again";
       }},
      {"403 Forbidden", false,
       [](const std::string&) {
         return std::string(
             "write-server refused this client (403 Forbidden): the machine may have been "
             "removed on the server; 'ivra-agent install' enrolls this machine again");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    config::Config cfg = h.cfg;
    if (c.expired) {
      auto old = h.pki.issueValid("expired", "client-1", false, -40L * 24 * 3600, -3L * 24 * 3600);
      cfg.CertPath = old.cert;
      cfg.KeyPath = old.key;
      cfg.TLSClientPath = h.dir.file("expired.pem");
      // Certificate and key go into one file. The temporary stream is closed at the end of this
      // statement, so the file is complete before the client below is made from it.
      std::ofstream(cfg.TLSClientPath) << testing::readText(old.cert) + testing::readText(old.key);
    } else {
      h.server.reply("GET", "/_ivra/commands", Reply::text(403));
    }
    auto client = api::Client::New(cfg, h.timing);
    ASSERT_TRUE(client.ok()) << client.error().message();
    Agent agent(std::make_shared<const config::Config>(cfg), std::move(*client), h.restic.path(),
                h.timing);
    testing::TempDir data;
    RecorderOptions o;
    o.dataDir = data.path();
    o.tell = true;
    agent.status = std::make_shared<StatusRecorder>(o);
    agent.status->started(cfg, "1.1.2");

    Context ctx = Context::background().child();
    std::thread loop([&] { agent.commandLoop(ctx); });
    const std::string expiry = c.expired ? utcDate(certificateExpiry(cfg.CertPath).value()) : "";
    // The result is kept and asserted after the join. A failed ASSERT returns from the test, and
    // leaving with the thread still joinable would end the whole process.
    const bool explained = h.logs.waitForLine(c.explanation(expiry));
    // Further failures of the same outage are not explained again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
    loop.join();
    ASSERT_TRUE(explained) << ::testing::PrintToString(h.logs.lines());

    auto lines = h.logs.lines();
    auto it = std::find(lines.begin(), lines.end(), c.explanation(expiry));
    // Guards the step back to it - 1 below: if the explanation were the first line, there would be
    // no failure line before it to look at.
    ASSERT_NE(it, lines.begin());
    EXPECT_THAT(*(it - 1), ::testing::StartsWith("command poll failed (cannot reach write-server " +
                                                 h.server.baseURL() + "): "));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.explanation(expiry)), 1);
    const StatusRecord r = agent.status->record();
    // The same sentence serves as the log line and as the problem shown to whoever reads the
    // status, so the two cannot drift apart. The recorder has no test clock here, hence
    // absl::Now().
    EXPECT_THAT(findProblems(r, absl::Now(), true), Contains(c.explanation(expiry)));
  }
}

// The running agent as the service runs it: the record and the metrics in the data directory
// from the start, "up" 0 once stopped; under the journal (standard error is the stream systemd
// names) every standard error line carries its priority, while agent.log keeps its form.
TEST(RunRecords, StatusRecordMetricsAndJournalPriorities) {
  // The fake server answers the command poll with 503, so the agent runs but soon logs a failure.
  // That line is the sign that it is up, and it is also the warning whose priority is checked at
  // the end.
  Harness h;
  h.restic.setVersion("0.17.3");
  h.scheduleReply(R"({"schedule":null})");
  h.server.reply("GET", "/_ivra/commands", Reply::text(503));
  const std::string data = testing::testDataDir();
  const std::string errPath = h.dir.file("stderr");
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, so that it can be put back after the
  // run.
  const int saved = ::dup(STDERR_FILENO);
  {
    std::FILE* f = std::fopen(errPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::dup2(::fileno(f), STDERR_FILENO);
    // Closes just the extra descriptor. Standard error is a duplicate of it by now and keeps the
    // file open.
    std::fclose(f);
  }
  struct stat st {};
  ::fstat(STDERR_FILENO, &st);
  // systemd sets JOURNAL_STREAM to the device and inode of the stream it connected. Naming the
  // file that now stands behind standard error makes the agent believe it writes to the journal.
  // It has to be set before the agent starts.
  testing::ScopedEnv journal("JOURNAL_STREAM",
                             std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  Context stop = Context::background().child();
  Status result;
  RunOptions options;
  options.version = "9.8.7";
  // A lock that could not be taken for another reason than a holder: the agent runs, and says so.
  options.lockProblem = "cannot lock the data directory: lock /d: no locks available";
  std::thread run([&] {
    result = agent::Run(std::make_shared<const config::Config>(h.cfg), h.timing, stop, options);
  });
  const bool failed =
      h.logs.waitFor([](const std::string& l) { return l.rfind("command poll failed", 0) == 0; });
  // Read while the agent still runs; after the stop the same file holds the stopped time, which
  // this copy must not have.
  const StatusRecord during =
      decodeStatusRecord(platform::readFile(statusRecordPath(data), 1 << 20).value()).value();
  stop.cancel();
  // Joining comes first for two reasons: result is written by that thread, and the stopped record
  // and the last log lines are complete once it has ended.
  run.join();
  // Pushes out buffered text while descriptor 2 is still the file; after the switch below it would
  // go to the real standard error and be missing from the check.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The prefix setting belongs to the whole process, so it is switched off again for the tests
  // that follow. This and the restored standard error come before the first ASSERT, which could
  // leave the function.
  log::setPriorityPrefixes(false);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(result.ok());

  EXPECT_EQ(during.pid, platform::currentPid());
  EXPECT_EQ(during.version, "9.8.7");
  const std::string lockProblem =
      "running without the run lock: cannot lock the data directory: lock /d: no locks available";
  EXPECT_EQ(during.lockProblem, lockProblem);
  EXPECT_THAT(findProblems(during, absl::Now(), true), Contains(lockProblem));
  EXPECT_THAT(h.logs.lines(), Contains(lockProblem));
  EXPECT_EQ(during.clientID, "client-1");
  EXPECT_TRUE(during.started.has_value());
  EXPECT_FALSE(during.stopped.has_value());
  const StatusRecord after =
      decodeStatusRecord(platform::readFile(statusRecordPath(data), 1 << 20).value()).value();
  EXPECT_TRUE(after.stopped.has_value());
  EXPECT_THAT(platform::readFile(metricsPath(data), 1 << 20).value(),
              HasSubstr("\nivra_agent_up 0\n"));

  std::vector<std::string> stderrLines = testing::splitLines(testing::readText(errPath));
  ASSERT_FALSE(stderrLines.empty());
  bool sawWarning = false;
  for (const auto& l : stderrLines) {
    ASSERT_GE(l.size(), 3u);
    // The syslog levels for information, warning and error. Their presence on each line shows that
    // no message went around the logger.
    EXPECT_TRUE(l.rfind("<6>", 0) == 0 || l.rfind("<4>", 0) == 0 || l.rfind("<3>", 0) == 0) << l;
    if (l.rfind("<4>", 0) == 0 && l.find("command poll failed") != std::string::npos) {
      sawWarning = true;
    }
  }
  EXPECT_TRUE(sawWarning) << testing::readText(errPath);
  for (const auto& l : testing::splitLines(testing::readText(data + "/agent.log"))) {
    // Lines in agent.log begin with a digit, so a prefix such as "<4>" that slipped into the file
    // would be caught by its first character.
    EXPECT_TRUE(!l.empty() && l[0] >= '0' && l[0] <= '9') << "agent.log: " << l;
  }
}

}  // namespace
}  // namespace ivra::agent
