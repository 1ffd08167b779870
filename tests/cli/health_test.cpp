// `ivra-agent health` run as an administrator or a monitoring plugin runs it: the built executable
// reading a status record in a data directory.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/certificates.h"
#include "agent/status_record.h"
#include "cli/commands.h"
#include "config/config.h"
#include "support/agent_exe.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ivra;

// The outcome of one run of the agent. The status stays -1 when the child was ended by a signal
// instead of exiting; out and err hold whatever it wrote to the two redirected files.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Gives each test a data directory of its own and helpers to fill it. Tests call enroll() and
// writeRecord() first, then run() starts the real executable, which finds the same files through
// the ProgramData variable. A test that skips enroll() has no agent.json.
class HealthTest : public ::testing::Test {
 protected:
  // Creates the agent's directory but no file in it, so a test starts from the state of a machine
  // that is not enrolled.
  void SetUp() override { fs::create_directories(base_); }

  // Runs the agent; as `user` (and its group) when given, which needs root.
  // The child's status when the agent could not be started at all.
  static constexpr int kCannotExec = 125;

  // Forks, sends the child's output to files and executes the agent there, then waits and reads
  // the files back. Exit statuses 125 to 127 are the child's own, for a step that failed before
  // the agent ran: 127 the redirect, 126 the change of user, 125 the exec.
  Ran run(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
    // Worked out before the fork so that both processes use the same paths. Every run reopens
    // these files with "w", which empties them, so a result never holds output of an earlier run.
    const std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ProgramData", pd_.c_str(), 1);
      // The redirect comes before the change of user: the files are opened with the test's own
      // rights, and the open streams stay usable after the child has become somebody else.
      if (!std::freopen(outPath.c_str(), "w", stdout) ||
          !std::freopen(errPath.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      // Groups go first and the user last, because a process that has given up root may no longer
      // change its groups. The lookup in the user database also gives the matching primary group.
      if (user) {
        passwd* pw = ::getpwuid(*user);
        if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
            ::setuid(pw->pw_uid) != 0) {
          ::_exit(126);
        }
      }
      // execv wants an array of writable char pointers ending in a null pointer, so the arguments
      // are copied into strings that live until the exec. By convention argv[0] is the program's
      // own path.
      std::vector<std::string> copy = args;
      std::string exe = IVRA_AGENT_EXE;
      std::vector<char*> argv{exe.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(kCannotExec);
    }
    // Waiting for the child before reading the files makes sure that its output is complete.
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, ivra::testing::readText(outPath),
            ivra::testing::readText(errPath)};
  }

  // Writes the agent.json that makes the machine count as enrolled. It returns void because
  // ASSERT_TRUE can only be used in such a function; a failed assertion leaves this helper, not
  // the test that called it.
  void enroll() {
    config::Config cfg;
    cfg.ClientID = "c-1";
    cfg.WriteBaseURL = "https://ws.example:8443";
    ASSERT_TRUE(config::saveTo(cfg, base_ + "/agent.json").ok());
  }

  // Both files, as the agent writes them: the facts for everyone, the texts in the state folder.
  void writeRecord(const agent::StatusRecord& r) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any child can read it. A second call replaces the earlier record.
    std::ofstream(agent::statusRecordPath(base_)) << agent::encodeStatusRecord(r);
    // Does nothing when the folder is already there, so a test may write several records in turn.
    fs::create_directories(base_ + "/state");
    std::ofstream(agent::statusDetailPath(base_)) << agent::encodeStatusDetail(r);
  }

  // A record as a running agent in good health leaves it: this test's own process stands in
  // for the agent.
  agent::StatusRecord healthy() {
    // One reading of the clock serves the whole record, so the distances between its times are
    // exact.
    const absl::Time now = absl::Now();
    agent::StatusRecord r;
    // This process lives as long as the test, so health finds the pid alive. The stale pid case
    // swaps in one that has ended.
    r.pid = ::getpid();
    r.started = now - absl::Hours(2);
    r.updated = now - absl::Seconds(20);
    r.version = "1.1.2";
    r.clientID = "c-1";
    r.writeServer = "https://ws.example:8443";
    r.lastContact = now - absl::Seconds(30);
    r.scheduleKnown = true;
    // Day is the one enabled kind and, below, the one with a slot; the other kinds show what
    // health prints when nothing is known of them.
    r.enabled = {"day"};
    agent::JobRecord job;
    job.kind = "day";
    job.jobID = "job-7";
    // One hour before now, which the text form shows as "60m ago". The run lasts two minutes,
    // ending 58 minutes ago.
    job.start = now - absl::Hours(1);
    job.end = now - absl::Minutes(58);
    job.result = "ok";
    job.stats.SnapshotID = "5f3c2a1b";
    // The count is set while the list of names stays empty. The table of problems and warnings
    // replaces it by the length of its own list.
    job.unreadableFiles = 2;
    r.slots["day"].last = job;
    r.slots["day"].lastSuccess = job.end;
    // Must lie in the future: a due time well in the past without a job is reported as an overdue
    // backup.
    r.nextDue = now + absl::Hours(20);
    r.certificateExpires = now + absl::Hours(24 * 200);
    r.caExpires = now + absl::Hours(24 * 2000);
    return r;
  }

  // The order of these three members matters: each is initialized from the one before it, and C++
  // initializes members in the order of declaration.
  ivra::testing::TempDir tmp_;
  std::string pd_ = tmp_.file("pd");
  std::string base_ = pd_ + "/Ivra/Agent";
};

// Without agent.json the status differs from that of a problem, so a monitor can tell the two
// apart. The JSON form still has its full shape, kinds included.
TEST_F(HealthTest, NotEnrolledHasAStatusOfItsOwn) {
  Ran text = run({"health"});
  EXPECT_EQ(text.status, cli::kHealthNotEnrolled);
  EXPECT_EQ(text.out, "health: not enrolled\n");
  Ran js = run({"health", "--json"});
  EXPECT_EQ(js.status, cli::kHealthNotEnrolled);
  auto v = json::decodeWhole(js.out);
  ASSERT_TRUE(v.ok()) << js.out;
  EXPECT_EQ((*v)["enrolled"], false);
  EXPECT_EQ((*v)["running"], false);
  EXPECT_EQ((*v)["problems"], json::Value::array({"not enrolled"}));
  EXPECT_EQ((*v)["lastContact"], nullptr);
  EXPECT_TRUE((*v)["kinds"]["day"].contains("lastSuccess")) << js.out;
}

TEST_F(HealthTest, AHealthyAgentExitsZeroAndItsJsonHasTheStableMembers) {
  enroll();
  // Kept in a variable because the expected strings below are made from its times.
  const agent::StatusRecord r = healthy();
  writeRecord(r);

  Ran text = run({"health"});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("agent: running (pid " + std::to_string(::getpid())));
  // Ties several record fields into one line: start time and age, result, job id, snapshot and the
  // count of 2 unread files.
  EXPECT_THAT(text.out, HasSubstr("last run " + agent::rfc3339(*r.slots.at("day").last->start) +
                                  " (60m ago) ok (job-7), snapshot 5f3c2a1b, 2 files unread"));
  EXPECT_THAT(text.out, HasSubstr("next due: " + agent::rfc3339(*r.nextDue)));
  EXPECT_THAT(text.out, HasSubstr("client certificate: expires "));
  EXPECT_THAT(text.out, HasSubstr("problems: none\n"));

  Ran js = run({"health", "--json"});
  EXPECT_EQ(js.status, 0) << js.out;
  auto parsed = json::decodeWhole(js.out);
  ASSERT_TRUE(parsed.ok()) << js.out;
  const json::Value& v = *parsed;
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["pid"], ::getpid());
  EXPECT_EQ(v["lastContact"], agent::rfc3339(*r.lastContact));
  EXPECT_EQ(v["lastContactError"], "");
  EXPECT_EQ(v["nextDue"], agent::rfc3339(*r.nextDue));
  EXPECT_EQ(v["certificateExpires"], agent::rfc3339(*r.certificateExpires));
  EXPECT_EQ(v["problems"], json::Value::array());
  // The record has a slot for day alone, yet all five kinds must appear with every member, so a
  // reader of the JSON need not test for missing keys.
  for (const char* kind : {"month", "week", "day", "continuous", "run-now"}) {
    const json::Value& k = v["kinds"][kind];
    for (const char* member :
         {"lastRun", "lastResult", "lastSuccess", "snapshot", "error", "unreadableFiles"}) {
      EXPECT_TRUE(k.contains(member)) << kind << "." << member << " in " << js.out;
    }
  }
  const json::Value& day = v["kinds"]["day"];
  EXPECT_EQ(day["lastRun"], agent::rfc3339(*r.slots.at("day").last->start));
  EXPECT_EQ(day["lastResult"], "ok");
  EXPECT_EQ(day["lastSuccess"], agent::rfc3339(*r.slots.at("day").lastSuccess));
  EXPECT_EQ(day["snapshot"], "5f3c2a1b");
  EXPECT_EQ(day["unreadableFiles"], 2);
  // A kind that has no slot has null for its last run, not an empty string.
  EXPECT_EQ(v["kinds"]["week"]["lastRun"], nullptr);
  // RFC 3339 in UTC throughout.
  EXPECT_THAT(v["lastContact"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
}

// A backup under way and commands waiting behind it, in both forms; the members are there, null
// or empty, when nothing runs.
TEST_F(HealthTest, TheRunningJobsProgressAndTheWaitingCommands) {
  enroll();
  agent::StatusRecord r = healthy();
  // 64 bits are needed: 1203 times 2^30 is about 1.29e12. Multiplying before dividing by 10 gives
  // 120.3 GiB in whole bytes, 129171141427.
  const std::int64_t gib = std::int64_t{1} << 30;
  // In Progress the totals come before the amounts done: 80000 files in total and 31412 done, then
  // 285 GiB in total and 120.3 GiB done. The last value is 3 h 10 min in seconds, 11400.
  r.current = agent::RunningJob{
      "day",
      "day",
      "job-7",
      absl::Now() - absl::Hours(2),
      "",
      restic::Progress{0.42, 80000, 31412, gib * 285, gib * 1203 / 10, 3 * 3600 + 10 * 60}};
  r.waiting = {{"c2", "run-now"}, {"c3", "estimate"}};
  writeRecord(r);

  Ran text = run({"health"});
  // The leading line feed pins the progress to the start of a line. The text rounds and groups the
  // numbers, where the JSON below gives them raw.
  EXPECT_THAT(text.out, HasSubstr("\nprogress: day (job-7): 42 %, 120.3 GiB of 285.0 GiB, 31 412 "
                                  "of 80 000 files, about 3 h 10 min left\n"));
  EXPECT_THAT(text.out, HasSubstr("\nwaiting: run-now (c2), estimate (c3)\n"));

  Ran js = run({"health", "--json"});
  auto parsed = json::decodeWhole(js.out);
  ASSERT_TRUE(parsed.ok()) << js.out;
  const json::Value& cur = (*parsed)["current"];
  EXPECT_EQ(cur["kind"], "day");
  EXPECT_EQ(cur["jobId"], "job-7");
  EXPECT_EQ(cur["command"], "");
  EXPECT_EQ(cur["started"], agent::rfc3339(r.current->start));
  // The record holds the fraction 0.42, and health reports it as a percentage.
  EXPECT_EQ(cur["percentDone"], 42.0);
  EXPECT_EQ(cur["filesDone"], 31412);
  EXPECT_EQ(cur["totalFiles"], 80000);
  EXPECT_EQ(cur["bytesDone"], gib * 1203 / 10);
  EXPECT_EQ(cur["totalBytes"], gib * 285);
  EXPECT_EQ(cur["secondsRemaining"], 11400);
  EXPECT_EQ(
      (*parsed)["waiting"],
      json::decodeWhole(R"([{"id":"c2","name":"run-now"},{"id":"c3","name":"estimate"}])").value());

  // The new record replaces the busy one, so what follows sees an agent with no job and nothing
  // waiting.
  writeRecord(healthy());
  js = run({"health", "--json"});
  parsed = json::decodeWhole(js.out);
  ASSERT_TRUE(parsed.ok()) << js.out;
  EXPECT_EQ((*parsed)["current"], nullptr);
  EXPECT_EQ((*parsed)["waiting"], json::Value::array());
  EXPECT_THAT(run({"health"}).out, Not(HasSubstr("progress:")));
}

// A monitoring plugin runs under a user of its own: agent.json is root's alone, the status
// record everyone's, and the agent's process another user's.
TEST_F(HealthTest, AnUnprivilegedMonitorReadsTheRecord) {
  // Changing to another user and clearing the groups takes root; any other account skips the test
  // instead of failing it.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
  enroll();
  ASSERT_EQ(::chmod((base_ + "/agent.json").c_str(), 0600), 0);
  writeRecord(healthy());
  ASSERT_EQ(::chmod(agent::statusRecordPath(base_).c_str(), 0644), 0);
  // Walks from the agent's directory up to the temporary one, both included, since another user
  // needs search permission on each directory of the path. It ends once the parent's path is
  // shorter than the temporary directory's.
  for (std::string d = base_; d.size() >= tmp_.path().size(); d = fs::path(d).parent_path()) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  Ran js = run({"health", "--json"}, nobody->pw_uid);
  // A build tree below a folder only root may enter (a clone in a fresh temporary folder).
  if (js.status == kCannotExec) GTEST_SKIP() << "the agent cannot be run as an ordinary user";
  EXPECT_EQ(js.status, 0) << js.out << js.err;
  auto v = json::decodeWhole(js.out);
  ASSERT_TRUE(v.ok()) << js.out << js.err;
  EXPECT_EQ((*v)["running"], true);
  EXPECT_EQ((*v)["kinds"]["day"]["lastResult"], "ok");

  // restic's words can name other users' files: the monitor learns that the backup failed, an
  // administrator why.
  agent::StatusRecord failed = healthy();
  // healthy() has filled this slot's last job, so it can be changed in place.
  failed.slots["day"].last->result = "error";
  failed.slots["day"].last->error = "restic: open /home/carol/tax.pdf: permission denied";
  writeRecord(failed);
  // The modes are set after writeRecord, which creates the folder and the detail file. From here
  // the monitor can read the record itself but not the texts.
  ASSERT_EQ(::chmod((base_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(agent::statusDetailPath(base_).c_str(), 0600), 0);
  Ran monitor = run({"health"}, nobody->pw_uid);
  // The verdict is the same for both users; what differs is the reason, a general phrase here and
  // restic's own words for root.
  EXPECT_EQ(monitor.status, cli::kHealthProblem) << monitor.out << monitor.err;
  EXPECT_THAT(monitor.out, HasSubstr("  last day backup failed: ended with an error\n"));
  EXPECT_THAT(monitor.out, ::testing::Not(HasSubstr("carol")));
  Ran admin = run({"health"});
  EXPECT_EQ(admin.status, cli::kHealthProblem);
  EXPECT_THAT(admin.out, HasSubstr("  last day backup failed: restic: open /home/carol/tax.pdf"));
}

// What went wrong, what health lists for it and how it exits: warnings never change the status.
TEST_F(HealthTest, ProblemsAndWarningsAndTheExitStatus) {
  // Done once for the whole table: the loop replaces the record for each case but leaves
  // agent.json alone.
  enroll();
  // A process that has ended: its pid is what a crashed agent leaves in the record.
  pid_t gone = ::fork();
  // _exit keeps the child from running the test program's own cleanup. The parent must then reap
  // it, because an ended process that nobody has waited for still holds its pid.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const absl::Time now = absl::Now();
  // Builds a day job that failed `ago` before now, starting and ending at the same moment. An
  // empty job id stands for a backup that never got as far as starting.
  auto failedJob = [now](const char* jobID, const char* error, absl::Duration ago) {
    agent::JobRecord j;
    j.kind = "day";
    j.jobID = jobID;
    j.start = j.end = now - ago;
    j.result = "error";
    j.error = error;
    return j;
  };

  // One row of the table. `change` alters a healthy record before it is written; when it is null,
  // no record is written at all. The lists must match in length too, so an additional problem
  // fails the case.
  struct Case {
    const char* name;
    std::function<void(agent::StatusRecord&)> change;
    std::vector<std::string> problems;  // each a substring of one listed problem, in order
    std::vector<std::string> warnings;
    int status;
    bool running;
    // The empty default is found in any text, so rows that leave it out check nothing more.
    const char* shown = "";  // in the text besides the problems
  } cases[] = {
      {"healthy", [](agent::StatusRecord&) {}, {}, {}, 0, true},
      {"stale pid",
       [&](agent::StatusRecord& r) { r.pid = gone; },
       {"agent not running"},
       {},
       3,
       false},
      {"stopped in order",
       [](agent::StatusRecord& r) { r.stopped = absl::Now(); },
       {"agent not running"},
       {},
       3,
       false},
      {"no record at all: before the first run", nullptr, {"agent not running"}, {}, 3, false},
      {"the enabled kind failed",
       [&](agent::StatusRecord& r) {
         r.slots["day"].last =
             failedJob("job-8", "restic backup failed: exit status 1", absl::Minutes(5));
       },
       {"last day backup failed: restic backup failed: exit status 1"},
       {},
       3,
       true},
      {"the enabled kind could not start: restic removed",
       [&](agent::StatusRecord& r) {
         // The due time passed 20 minutes ago, but an attempt was made 40 seconds ago. The failure
         // alone is expected, without an overdue problem beside it.
         r.slots["day"].last =
             failedJob("", "not started: refusing restic at /opt/restic: no such file or directory",
                       absl::Seconds(40));
         r.nextDue = absl::Now() - absl::Minutes(20);
       },
       {"last day backup failed: not started: refusing restic at /opt/restic"},
       {},
       3,
       true},
      {"due long ago and no job",
       [](agent::StatusRecord& r) { r.nextDue = absl::Now() - absl::Minutes(15); },
       {"scheduled backup overdue: due since"},
       {},
       3,
       true},
      {"a refused run-now, after the day's success",
       [&](agent::StatusRecord& r) {
         // run-now has a slot apart from day, so the day's success does not hide its failure.
         r.slots["run-now"].last = failedJob("", "not started: restic missing", absl::Minutes(2));
       },
       {"last run-now backup failed: not started: restic missing"},
       {},
       3,
       true},
      {"unread files and a missing path: warnings only",
       [](agent::StatusRecord& r) {
         // Two entries here become the "2 files" of the expected warning, because the loop sets
         // the count from this list.
         r.slots["day"].last->unreadable = {"/srv/a (permission denied)", "/srv/b (device busy)"};
         r.slots["day"].last->missingPaths = {"/srv/gone"};
       },
       {},
       {"last day backup: 2 files could not be read: /srv/a (permission denied), /srv/b",
        "last day backup: backup path /srv/gone does not exist on this machine"},
       0,
       true},
      {"contact lost and the certificate near its end",
       [](agent::StatusRecord& r) {
         r.lastContact = absl::Now() - absl::Minutes(25);
         r.lastContactFailure = absl::Now() - absl::Seconds(3);
         r.lastContactError = "commands: 503 Service Unavailable";
         // 24 * 9 + 2 is 218 hours, a little over nine days. That is near enough to be listed as a
         // problem, unlike the 200 days of the healthy record.
         r.certificateExpires = absl::Now() + absl::Hours(24 * 9 + 2);
       },
       {"no contact with the write-server for 25m: commands: 503 Service Unavailable",
        "client certificate expires on"},
       {},
       3,
       true},
      {"an after-backup hook failed",
       [](agent::StatusRecord& r) {
         // An empty error text marks a hook that succeeded. Of the two hooks, just the failed one
         // may be listed.
         r.hooks["day"]["before-backup/10-dump"] = agent::HookRecord{absl::Now(), ""};
         r.hooks["day"]["after-backup/90-clean"] = agent::HookRecord{
             absl::Now() - absl::Minutes(3), "after-backup hook 90-clean failed: exit status 1"};
       },
       {"last day backup: after-backup hook 90-clean failed: exit status 1"},
       {},
       3,
       true,
       "last hook failure "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, which matters most for the case without a record.
    // Removing a file that does not exist is no error.
    fs::remove(agent::statusRecordPath(base_));
    fs::remove(agent::statusDetailPath(base_));
    if (c.change) {
      agent::StatusRecord r = healthy();
      r.slots["day"].last->unreadableFiles = 0;
      c.change(r);
      // Runs after the change so that count and list agree: healthy()'s 2 would not fit an empty
      // list, and a row need only fill in the names.
      r.slots["day"].last->unreadableFiles =
          static_cast<std::int64_t>(r.slots["day"].last->unreadable.size());
      writeRecord(r);
    }
    Ran text = run({"health"});
    EXPECT_EQ(text.status, c.status) << text.out;
    EXPECT_THAT(text.out, HasSubstr(c.running ? "agent: running" : "agent: not running"));
    // Expected of every case, also the one without a record, where agent.json is what supplies the
    // address.
    EXPECT_THAT(text.out, HasSubstr("\nwrite-server: https://ws.example:8443\n"));
    EXPECT_THAT(text.out, HasSubstr(c.shown));
    Ran js = run({"health", "--json"});
    EXPECT_EQ(js.status, c.status);
    auto v = json::decodeWhole(js.out);
    ASSERT_TRUE(v.ok()) << js.out;
    EXPECT_EQ((*v)["running"], c.running);
    // Checks both lists in the same way. The pairs hold pointers, so the vectors are not copied.
    for (auto [member, expected] :
         {std::pair{"problems", &c.problems}, std::pair{"warnings", &c.warnings}}) {
      const json::Value& listed = (*v)[member];
      // A fatal check, because the loop below indexes both lists by the expected length.
      ASSERT_EQ(listed.size(), expected->size()) << member << " in " << js.out;
      for (std::size_t i = 0; i < expected->size(); ++i) {
        EXPECT_THAT(listed[i].get<std::string>(), HasSubstr((*expected)[i]));
        // The text form must show each JSON entry in full, indented on a line of its own, so the
        // two forms cannot drift apart.
        EXPECT_THAT(text.out, HasSubstr("  " + listed[i].get<std::string>() + "\n"));
      }
      if (expected->empty()) {
        EXPECT_THAT(text.out, HasSubstr(std::string(member) + ": none\n"));
      }
    }
  }
}

TEST_F(HealthTest, UsageErrorsAndHelp) {
  // With the machine enrolled, it is the torn record and not a missing enrollment that decides the
  // last exit status below.
  enroll();
  Ran bogus = run({"health", "--verbose"});
  EXPECT_EQ(bogus.status, cli::kExitUsage);
  EXPECT_THAT(bogus.err, HasSubstr("--verbose"));
  Ran help = run({"health", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--json"));
  EXPECT_THAT(help.out, HasSubstr("3  a problem was found"));
  EXPECT_THAT(help.out, HasSubstr("4  this machine is not enrolled"));
  // A record that is not one: the command still answers, with the problem named.
  std::ofstream(agent::statusRecordPath(base_)) << "{torn";
  Ran torn = run({"health"});
  EXPECT_EQ(torn.status, cli::kHealthProblem);
  EXPECT_THAT(torn.out, HasSubstr("status record unreadable"));
}

// The policy agent.json holds is the one in force, shown beside the record.
TEST_F(HealthTest, ShowsThePolicyInForce) {
  // Saves its own configuration instead of calling enroll(), because the policy has to be in
  // agent.json.
  config::Config cfg;
  cfg.ClientID = "c-1";
  cfg.policy.OnBattery = config::WhenLimited::kRun;
  cfg.policy.UploadLimitKiB = 256;
  ASSERT_TRUE(config::saveTo(cfg, base_ + "/agent.json").ok());
  writeRecord(healthy());
  Ran text = run({"health"});
  // Two of the values were set above, onBattery and uploadLimitKiB; the other four are the
  // defaults of a fresh Config.
  EXPECT_THAT(text.out, HasSubstr("policy: preventSleep yes, onBattery run, onMetered defer, "
                                  "maxDeferHours 24, uploadLimitKiB 256, hookTimeoutMinutes 30\n"));
  Ran js = run({"health", "--json"});
  auto v = json::decodeWhole(js.out);
  ASSERT_TRUE(v.ok()) << js.out;
  EXPECT_EQ((*v)["policy"], config::encodePolicy(cfg.policy));
}

// A kind the policy holds back is shown with its reason and its deadline.
TEST_F(HealthTest, ShowsADeferredKind) {
  enroll();
  agent::StatusRecord r = healthy();
  const absl::Time now = absl::Now();
  // The fields are reason, start and deadline. Two hours past and 22 to come make a span of 24
  // hours.
  r.slots["day"].deferred = agent::Deferral{"battery", now - absl::Hours(2), now + absl::Hours(22)};
  writeRecord(r);
  Ran text = run({"health"});
  // Being held back is not a problem, so the exit status stays 0.
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_THAT(text.out,
              HasSubstr("; deferred (on battery) since " + agent::rfc3339(now - absl::Hours(2)) +
                        " (2h ago), runs anyway after " + agent::rfc3339(now + absl::Hours(22))));
  Ran js = run({"health", "--json"});
  auto v = json::decodeWhole(js.out);
  ASSERT_TRUE(v.ok()) << js.out;
  // The JSON keeps the bare word from the record, while the text form above renders it as "on
  // battery".
  EXPECT_EQ((*v)["kinds"]["day"]["deferred"]["reason"], "battery");
  EXPECT_EQ((*v)["kinds"]["day"]["deferred"]["until"], agent::rfc3339(now + absl::Hours(22)));
  EXPECT_EQ((*v)["kinds"]["week"]["deferred"], nullptr);
}

}  // namespace
