// The hooks runner with real child processes: which files count as hooks, what they get, how
// their output is bounded, and how a hook past its limit is stopped with what it started.
#include "agent/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// A data directory with both hook folders.
struct HookDirs {
  // Declared first, because the initialisers of the two folders below use its path.
  TempDir data;
  std::string before = hookFolder(data.path(), kBeforeBackup);
  std::string after = hookFolder(data.path(), kAfterBackup);
  // Mode 0755 matters, since the runner refuses hooks that others could change or replace. The
  // checks are EXPECT because a constructor cannot use the ASSERT forms, which return.
  HookDirs() {
    EXPECT_TRUE(platform::makeDirs(before, 0755).ok());
    EXPECT_TRUE(platform::makeDirs(after, 0755).ok());
  }
  HookOptions options() const {
    HookOptions o;
    o.dataDir = data.path();
    // Short, so that a hook that does not end when asked to holds the test up only briefly.
    o.stopGrace = std::chrono::milliseconds(300);
    return o;
  }
};

// A failed assertion leaves only this helper, not the test that called it.
void writeScript(const std::string& path, const std::string& body, int mode = 0755) {
  ASSERT_TRUE(platform::writeFile(path, "#!/bin/sh\n" + body, mode).ok());
  // The umask may have taken bits away when the file was created; the 0777 case needs its write
  // bits for group and others to be really there.
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

// A file that does not exist reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last member supplies the reason that a stopped hook's error shows in brackets.
HookBudget budgetOf(const Context& parent, std::chrono::milliseconds limit) {
  return HookBudget{parent, limit, [] { return std::string("the job was aborted"); }};
}

// The parent and the limit are captured by reference, which holds because the budget is made while
// runHooks is still running. The default of 30 seconds is there only to end a hook that hangs.
std::vector<HookOutcome> run(std::string_view phase, const HookJob& job, const HookOptions& o,
                             const Context& parent = Context::background(),
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return runHooks(phase, job, o, [&] { return budgetOf(parent, limit); });
}

// A process is gone once it no longer exists or is only a zombie no one has reaped yet.
bool gone(pid_t pid) {
  // Signal 0 is not delivered; it only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in brackets and may itself hold spaces or brackets, so the search is
  // for the last one. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = stat.rfind(')');
  // If the process vanished before its stat file was read, this says false; the callers ask
  // repeatedly, and the next kill finds it gone.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Byte order puts "10-dump" before "2-x", as '1' is below '2', and "B.sh" before "b", as capitals
// come before small letters.
TEST(FindHooks, SortsByteWiseAndIgnoresWhatIsNoHook) {
  TempDir d;
  const std::string dir = d.file("hooks");
  ASSERT_TRUE(platform::makeDirs(dir + "/sub", 0755).ok());
  for (const char* name : {"b", "10-dump", "2-x", "B.sh", "a b", "x~", "dump.ps1", "run.CMD"}) {
    writeScript(dir + "/" + name, "exit 0\n");
  }
  writeScript(dir + "/plain", "exit 0\n", 0644);
  // A link counts as a hook under its own name when it leads to a regular file; the dangling one
  // below does not.
  ASSERT_EQ(::symlink((dir + "/b").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), (dir + "/dangling").c_str()), 0);

  // By these rules the execute bit decides, so dump.ps1 and run.CMD are hooks like the others.
  auto posix = findHooks(dir, false);
  ASSERT_TRUE(posix.ok()) << posix.error().message();
  std::vector<std::string> names;
  for (const auto& h : posix->hooks) names.push_back(h.name);
  EXPECT_THAT(names, ElementsAre("10-dump", "2-x", "B.sh", "b", "dump.ps1", "link", "run.CMD"));
  EXPECT_THAT(posix->ignored,
              ElementsAre(std::pair<std::string, std::string>{"a b",
                                                              "not a hook name (letters, "
                                                              "digits, _, - and . only)"},
                          std::pair<std::string, std::string>{"dangling", "not a regular file"},
                          std::pair<std::string, std::string>{"plain", "no execute permission"},
                          std::pair<std::string, std::string>{"sub", "not a regular file"},
                          std::pair<std::string, std::string>{
                              "x~", "not a hook name (letters, digits, _, - and . only)"}));

  // On Windows the ending decides, and an execute bit means nothing.
  auto windows = findHooks(dir, true);
  ASSERT_TRUE(windows.ok());
  // An assertion, because the lines below index both entries. run.CMD is found although its ending
  // is in capitals.
  ASSERT_EQ(windows->hooks.size(), 2u);
  EXPECT_EQ(windows->hooks[0].name, "dump.ps1");
  EXPECT_EQ(windows->hooks[0].host, HookHost::kPowerShell);
  EXPECT_EQ(windows->hooks[1].name, "run.CMD");
  EXPECT_EQ(windows->hooks[1].host, HookHost::kCmd);

  // A folder that does not exist means no hooks and is not an error.
  auto none = findHooks(d.file("absent"), false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->hooks.empty());
}

// The path holds a space and must still arrive as one element of the argument list, with no quotes
// added. The Windows folder is passed in, so these command lines can be checked on a system
// without one.
TEST(HookProcess, ScriptsRunThroughTheirHostWithThePathAsOneArgument) {
  const std::string path = R"(C:\Program Data\Ivra\Agent\hooks\before-backup.d\x)";
  auto cmd = hookProcess({"x.cmd", path + ".cmd", HookHost::kCmd}, R"(C:\Windows)");
  EXPECT_EQ(cmd.program, R"(C:\Windows\System32\cmd.exe)");
  // /d keeps cmd from running the AutoRun commands of the registry before the hook.
  EXPECT_THAT(cmd.args, ElementsAre("/d", "/c", path + ".cmd"));
  auto ps = hookProcess({"x.ps1", path + ".ps1", HookHost::kPowerShell}, R"(C:\Windows)");
  EXPECT_EQ(ps.program, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
  // -File has to be the last option, since PowerShell takes all that follows the script's path as
  // the script's own arguments.
  EXPECT_THAT(ps.args, ElementsAre("-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                   "Bypass", "-File", path + ".ps1"));
  auto exe = hookProcess({"x.exe", path + ".exe", HookHost::kDirect}, R"(C:\Windows)");
  EXPECT_EQ(exe.program, path + ".exe");
  EXPECT_TRUE(exe.args.empty());
}

// The hook writes down its own environment, and the whole file is compared, so an extra IVRA_
// variable from the list or a RESTIC_ one fails the test just as a missing one does.
TEST(RunHooks, EnvironmentTellsTheJobAndHoldsNoSecret) {
  HookDirs dirs;
  // The agent's own environment may hold restic's variables and a stale IVRA_ one.
  testing::ScopedEnv pw("RESTIC_PASSWORD", "secret-pw");
  testing::ScopedEnv pwFile("RESTIC_PASSWORD_FILE", "/root/pw");
  // The job has no snapshot yet when the before hook runs, so this value would show up there if
  // the agent's own environment were passed on as it is.
  testing::ScopedEnv stale("IVRA_SNAPSHOT_ID", "stale");
  const std::string out = dirs.data.file("env");
  // Standard input is empty: cat ends at once instead of waiting for input.
  const std::string body =
      "cat; env | grep -E '^(IVRA_(HOOK|JOB_KIND|JOB_ID|DATA_DIR|JOB_RESULT|SNAPSHOT_ID)|RESTIC_)"
      "=' | sort >>" +
      out + "; printf '%s\\n--\\n' \"$IVRA_BACKUP_PATHS\" >>" + out + "\n";
  // Both phases append to the same file, and one comparison at the end covers the two.
  writeScript(dirs.before + "/10-env", body);
  writeScript(dirs.after + "/10-env", body);
  HookJob job{"day", "J1", {"/srv/db spool", "/etc"}};
  EXPECT_THAT(run(kBeforeBackup, job, dirs.options()),
              ElementsAre(::testing::Field(&HookOutcome::error, "")));
  // Set only now, as after a finished backup: the result and the snapshot appear in the second
  // half of the file and not in the first.
  job.result = "ok";
  job.snapshotID = "snap1";
  EXPECT_THAT(run(kAfterBackup, job, dirs.options()),
              ElementsAre(::testing::Field(&HookOutcome::error, "")));

  const std::string dd = dirs.data.path();
  // The sort in the script fixes the order of the variables. The backup paths are printed apart
  // from them, because their value has one path to a line and grep would see only its first; "--"
  // marks its end.
  EXPECT_EQ(readAll(out), "IVRA_DATA_DIR=" + dd +
                              "\nIVRA_HOOK=before-backup\nIVRA_JOB_ID=J1\nIVRA_JOB_KIND=day\n"
                              "/srv/db spool\n/etc\n--\n"
                              "IVRA_DATA_DIR=" +
                              dd +
                              "\nIVRA_HOOK=after-backup\nIVRA_JOB_ID=J1\nIVRA_JOB_KIND=day\n"
                              "IVRA_JOB_RESULT=ok\nIVRA_SNAPSHOT_ID=snap1\n"
                              "/srv/db spool\n/etc\n--\n");
}

// Each hook appends its number to one trail file, so the file shows which hooks ran and in what
// order, apart from what the outcomes say.
TEST(RunHooks, BeforeStopsAtTheFirstFailureAfterRunsEveryHook) {
  HookDirs dirs;
  const std::string trail = dirs.data.file("trail");
  for (const auto* dir : {&dirs.before, &dirs.after}) {
    writeScript(*dir + "/10-ok", "echo 10 >>" + trail + "\n");
    writeScript(*dir + "/20-fail", "echo 20 >>" + trail + "; exit 3\n");
    writeScript(*dir + "/30-next", "echo 30 >>" + trail + "\n");
  }
  auto before = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options());
  // The hook that was never started has no outcome at all, so the failure is the last entry.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].error, "before-backup hook 20-fail failed: exit status 3");
  // Turns the list of outcomes into the one error of the phase, with the failed hook's own
  // message.
  auto err = phaseError(before);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "before-backup hook 20-fail failed: exit status 3");
  EXPECT_EQ(readAll(trail), "10\n20\n");

  // The job's result is "error" here: the after hooks also run when the backup failed.
  auto after = run(kAfterBackup, {"day", "J1", {"/a"}, "error"}, dirs.options());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].error, "after-backup hook 20-fail failed: exit status 3");
  EXPECT_EQ(after[2].error, "");
  // The first two numbers are still those of the before phase; the after phase added 10, 20 and
  // 30.
  EXPECT_EQ(readAll(trail), "10\n20\n10\n20\n30\n");
}

// In each case the file would run if it were not refused, so the trail tells a refusal from a hook
// that merely failed.
TEST(RunHooks, AHookOthersCouldChangeIsNeverRun) {
  struct Case {
    const char* name;
    // Makes the hook 20-bad (beside 10-good) one that another user could change or replace.
    std::function<void(const HookDirs&, const std::string& trail)> setup;
    const char* why;  // in the refusal
  } cases[] = {
      {"writable by others",
       [](const HookDirs& d, const std::string& trail) {
         writeScript(d.before + "/20-bad", "echo bad >>" + trail + "\n", 0777);
       },
       "is writable by group or others"},
      {"owned by another user",
       [](const HookDirs& d, const std::string& trail) {
         writeScript(d.before + "/20-bad", "echo bad >>" + trail + "\n");
         // Giving a file to another user needs root, so this case and the next can pass only when
         // the tests run as root.
         ASSERT_EQ(::chown((d.before + "/20-bad").c_str(), 65534, 65534), 0);
       },
       "owned by"},
      {"a link to a file in another user's folder",
       [](const HookDirs& d, const std::string& trail) {
         // The script itself stays with the test's user and has a harmless mode. Only its folder
         // belongs to someone else, who could put another file in its place, so the check has to
         // follow the link and look at the folder too.
         const std::string theirs = d.data.file("theirs");
         ASSERT_TRUE(platform::makeDirs(theirs, 0755).ok());
         writeScript(theirs + "/x", "echo bad >>" + trail + "\n");
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::symlink((theirs + "/x").c_str(), (d.before + "/20-bad").c_str()), 0);
       },
       "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookDirs dirs;
    const std::string trail = dirs.data.file("trail");
    // Sorts before 20-bad and would run first if hooks were checked one at a time, just before
    // each start.
    writeScript(dirs.before + "/10-good", "echo good >>" + trail + "\n");
    c.setup(dirs, trail);
    auto before = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options());
    // The refusal is the only outcome; the good hook, which was not started, has none.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].name, "20-bad");
    EXPECT_THAT(before[0].error, HasSubstr("before-backup hook 20-bad refused: "));
    EXPECT_THAT(before[0].error, HasSubstr(c.why));
    // Not even the hook before it ran.
    EXPECT_FALSE(platform::statNoFollow(trail)->exists);
  }
}

TEST(RunHooks, OutputReachesTheLogWithinItsBound) {
  HookDirs dirs;
  // 1 MB in lines of 99 bytes and a line feed, then a single line of 1 MB.
  writeScript(dirs.before + "/10-loud",
              "i=0; while [ $i -lt 10000 ]; do printf '%099d\\n' $i; i=$((i+1)); done\n"
              "head -c 1000000 /dev/zero | tr '\\0' x\n");
  // One line goes to standard error and one to standard output, and both are expected in the log.
  writeScript(dirs.before + "/20-quiet", "echo one >&2\necho two\n");
  LogCapture logs;
  auto outcomes = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].error, "");

  std::size_t loudLines = 0, loudBytes = 0;
  std::vector<std::string> rest;
  for (const auto& line : logs.lines()) {
    const std::string prefix = "before-backup hook 10-loud: ";
    // The closing line about what was left out has the same prefix, so it is counted as well: 100
    // lines of output and that one make 101.
    if (line.rfind(prefix, 0) == 0) {
      ++loudLines;
      loudBytes += line.size() - prefix.size();
      if (loudLines == 1) {
        // The first number is 0, padded to 99 digits.
        EXPECT_EQ(line, prefix + std::string(99, '0'));
      }
    } else {
      rest.push_back(line);
    }
  }
  // 100 lines of 99 bytes; the bytes' bound does not bite first. Then the count of the rest.
  EXPECT_EQ(loudLines, 101u);
  // The extra 100 bytes leave room for the text of the closing line.
  EXPECT_LE(loudBytes, kHookLogBytes + 100);
  // The bound holds for each hook by itself: the quiet one is logged in full after the loud one
  // used up its share.
  EXPECT_THAT(rest,
              ElementsAre("before-backup hook 20-quiet: one", "before-backup hook 20-quiet: two"));
  EXPECT_TRUE(
      logs.waitForLine("before-backup hook 10-loud: 9901 more lines of output not "
                       "logged (1980100 bytes left out)"));
}

TEST(RunHooks, OneLongLineIsCutAtTheByteBound) {
  HookDirs dirs;
  writeScript(dirs.after + "/10-long", "head -c 100000 /dev/zero | tr '\\0' y; echo; echo more\n");
  LogCapture logs;
  (void)run(kAfterBackup, {"day", "J1", {"/a"}, "ok"}, dirs.options());
  // The cut line ends in an ellipsis, and its missing rest counts as bytes but not as a line. With
  // a bound of 16384 bytes that rest is 83616, and the 4 bytes of "more" bring it to 83620.
  EXPECT_THAT(logs.lines(),
              ElementsAre("after-backup hook 10-long: " + std::string(kHookLogBytes, 'y') + "…",
                          "after-backup hook 10-long: 1 more line of output not logged (83620 "
                          "bytes left out)"));
}

TEST(RunHooks, PastItsLimitAHookIsStoppedWithEverythingItStarted) {
  HookDirs dirs;
  const std::string pids = dirs.data.file("pids");
  // A background child of a non-interactive shell ignores the interrupt: only the group's kill
  // ends it. The foreground one traps it and carries on.
  writeScript(dirs.before + "/10-slow", "sleep 600 & echo $! >" + pids +
                                            "\n"
                                            "trap '' INT\nsleep 600\n");
  auto start = std::chrono::steady_clock::now();
  // The limit is half a second, and neither sleep would end by itself within the test.
  auto outcomes = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options(), Context::background(),
                      std::chrono::milliseconds(500));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "before-backup hook 10-slow timed out after 500 ms");
  // A timeout has to differ in kind from a stop that came from the parent, which is kCanceled.
  EXPECT_EQ(outcomes[0].errorKind, ErrorKind::kOther);
  // The script writes the child's id before its own long sleep, so the file is filled by the time
  // the limit strikes; stoi would throw on an empty one.
  const pid_t child = std::stoi(readAll(pids));
  // Asked repeatedly, because a killed process may take a moment to disappear.
  EXPECT_TRUE(testing::eventually([&] { return gone(child); }, std::chrono::seconds(10)))
      << "the hook's child " << child << " still runs";
  ::kill(child, SIGKILL);  // should the test fail
  // Only recorded in the test report, not checked, since the time depends on the machine's load.
  RecordProperty("stopped_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
}

// The script ends at once with status 0 while its sleep lives on. The hook counts as a success,
// and the sleep must go all the same.
TEST(RunHooks, WhatAHookLeavesRunningEndsWithIt) {
  HookDirs dirs;
  const std::string pids = dirs.data.file("pids");
  // Left behind, it would still write into the spool while restic reads it.
  writeScript(dirs.before + "/10-leaves", "sleep 600 & echo $! >" + pids + "\n");
  auto outcomes = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "");
  const pid_t child = std::stoi(readAll(pids));
  EXPECT_TRUE(testing::eventually([&] { return gone(child); }, std::chrono::seconds(10)))
      << "the hook's child " << child << " still runs";
  ::kill(child, SIGKILL);  // should the test fail
}

TEST(RunHooks, AStoppedParentStopsTheHookAndSaysWhy) {
  HookDirs dirs;
  const std::string started = dirs.data.file("started");
  // The file shows that the hook is really running, so the cancel meets a started hook and not one
  // still to come.
  writeScript(dirs.before + "/10-slow", "touch " + started + "; sleep 600\n");
  Context parent = Context::background().child();
  // run() blocks this thread until the hook has ended, so the cancel has to come from another one.
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] { return platform::statNoFollow(started)->exists; }));
    // Reached even if the expectation above failed, so run() does not have to wait for its limit.
    parent.cancel();
  });
  auto outcomes = run(kBeforeBackup, {"day", "J1", {"/a"}}, dirs.options(), parent);
  // Joined before the assertions, as leaving the test with a thread not joined would end the
  // process.
  stopper.join();
  ASSERT_EQ(outcomes.size(), 1u);
  // The words in brackets are the reason budgetOf supplies.
  EXPECT_EQ(outcomes[0].error, "before-backup hook 10-slow stopped (the job was aborted)");
  EXPECT_EQ(outcomes[0].errorKind, ErrorKind::kCanceled);
}

// A unit is used only when it fits without a rest: 90 seconds are not whole minutes and stay
// seconds, and 1500 ms are not whole seconds.
TEST(LimitText, ReadsAsAPersonSaysIt) {
  EXPECT_EQ(limitText(std::chrono::minutes(30)), "30 min");
  EXPECT_EQ(limitText(std::chrono::seconds(90)), "90 s");
  EXPECT_EQ(limitText(std::chrono::milliseconds(1500)), "1500 ms");
}

}  // namespace
}  // namespace ivra::agent
