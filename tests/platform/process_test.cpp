#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra::platform {
namespace {

using testing::ScopedEnv;
using testing::splitNul;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Uses EXPECT because a gtest ASSERT can only return from a void function. After a failed start
// the caller goes on with a default outcome, so its own checks may fail as well.
ProcessOutcome mustRun(const Context& ctx, const ProcessSpec& procSpec, const ProcessIO& io = {}) {
  auto r = runProcess(ctx, procSpec, io);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : ProcessOutcome{};
}

ProcessSpec shell(const std::string& script) { return {"/bin/sh", {"-c", script}, {}}; }

TEST(RunProcess, ArgumentsArriveUnchanged) {
  // printf with a NUL-separated format echoes every argument exactly; no shell is involved.
  std::vector<std::string> args = {"a b", "\"quoted\"", "it's",       "back\\slash\\", "-leading",
                                   "--",  "",           "tab\there",  "new\nline",     "$HOME",
                                   "*",   "ünïcødé",    "trailing\\", "\\\"",          "a\"b c\\"};
  // The C++ literal leaves a backslash and a zero for printf to turn into NUL. printf repeats the
  // format for each argument, and NUL is the one byte an argument cannot contain, so the split is
  // unambiguous even for the argument with a newline. The arguments follow the format, so
  // "-leading" and "--" are not read as options.
  ProcessSpec procSpec{"/usr/bin/printf", {"%s\\0"}, {}};
  procSpec.args.insert(procSpec.args.end(), args.begin(), args.end());
  auto out = mustRun(Context::background(), procSpec);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_THAT(splitNul(out.out), ElementsAreArray(args));
}

TEST(RunProcess, EnvironmentOverrideReplacesAnyLetterCase) {
  ScopedEnv lower("restic_password", "inherited-lower");
  ScopedEnv upper("RESTIC_PASSWORD", "inherited-upper");
  ScopedEnv other("IVRA_PROCESS_TEST_PROBE", "kept");
  auto out = mustRun(Context::background(),
                     {"/usr/bin/env", {"-0"}, {{"RESTIC_PASSWORD", "from-runner"}}});
  ASSERT_EQ(out.exitCode, 0);
  std::vector<std::string> passwordVars;
  bool probe = false;
  // Names are compared in lower case so that every spelling is collected: an inherited
  // restic_password that got through would show up as a second element.
  for (const auto& e : splitNul(out.out)) {
    std::string name = e.substr(0, e.find('='));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "restic_password") passwordVars.push_back(e);
    if (e == "IVRA_PROCESS_TEST_PROBE=kept") probe = true;
  }
  EXPECT_THAT(passwordVars, ElementsAre("RESTIC_PASSWORD=from-runner"));
  EXPECT_TRUE(probe) << "the agent's own variables are inherited";
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  auto link = mustRun(Context::background(), {"/usr/bin/readlink", {"/proc/self/fd/0"}, {}});
  EXPECT_EQ(link.out, "/dev/null\n");
  // And a reader of standard input sees end of file at once instead of waiting.
  auto cat =
      mustRun(Context::background().withTimeout(std::chrono::seconds(30)), {"/bin/cat", {}, {}});
  // A child left waiting for input would run into the 30 second deadline and come back as
  // canceled.
  EXPECT_FALSE(cat.canceled);
  EXPECT_EQ(cat.out, "");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Both streams far exceed a pipe's buffer and are written at the same time: a reader that
  // drained only one of them would leave the child blocked forever.
  auto ctx = Context::background().withTimeout(std::chrono::seconds(60));
  size_t lines = 0;
  bool allOut = true;
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    ++lines;
    allOut = allOut && l == "out";
  };
  // Each stream carries 300000 lines of 4 bytes. The final wait keeps the shell alive until the
  // background writer is done, so standard error is complete when the child exits.
  auto out =
      mustRun(ctx, shell("(yes err | head -n 300000 >&2) & yes out | head -n 300000; wait"), io);
  EXPECT_FALSE(out.canceled);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(lines, 300000u);
  EXPECT_TRUE(allOut);
  // Of the 1.2 MB on standard error only the tail is kept, cut where a line starts.
  std::string tail;
  // A line is 4 bytes, so this many whole lines are the most that fit within kOutputTail.
  for (size_t i = 0; i < kOutputTail / 4; ++i) tail += "err\n";
  EXPECT_EQ(out.err, tail);
}

TEST(RunProcess, CollectedOutputKeepsABoundedTailFromALineStart) {
  // Numbered lines of different lengths, so a tail cut anywhere but at a line start shows.
  struct Case {
    const char* name;
    std::string script;
    StderrMode mode;
    std::string ProcessOutcome::*field;
  } cases[] = {
      {"standard output", "seq 1 300000", StderrMode::kDiscard, &ProcessOutcome::out},
      {"standard error", "seq 1 300000 >&2", StderrMode::kCapture, &ProcessOutcome::err},
      {"merged", "seq 1 150000; seq 150001 300000 >&2", StderrMode::kMerge, &ProcessOutcome::out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out =
        mustRun(Context::background(), shell(c.script), {.onLine = nullptr, .stderrMode = c.mode});
    // The pointer to member picks the stream this case is about.
    const std::string& kept = out.*c.field;
    EXPECT_LE(kept.size(), kOutputTail);
    // Lines this near the end are six digits and a newline, 7 bytes. Moving the cut forward to a
    // line start therefore costs at most 6 bytes.
    EXPECT_GT(kept.size(), kOutputTail - 8);
    ASSERT_FALSE(kept.empty());
    // stoi stops at the first newline, so this is the number on the first kept line. Had the cut
    // left 8765 of 298765, the expected text would count up from 8765 and not match.
    int first = std::stoi(kept);
    std::string expected;
    for (int n = first; n <= 300000; ++n) expected += std::to_string(n) + "\n";
    EXPECT_EQ(kept, expected);
  }
  // One line longer than the bound: its last bytes.
  auto longLine =
      mustRun(Context::background(), shell("head -c 200000 /dev/zero | tr '\\0' x; printf yz >&2"),
              {.onLine = nullptr, .stderrMode = StderrMode::kCapture});
  EXPECT_EQ(longLine.out, std::string(kOutputTail, 'x'));
  EXPECT_EQ(longLine.err, "yz");
}

TEST(RunProcess, OnlyTheStandardDescriptorsReachTheChild) {
  // Descriptors the agent holds without close-on-exec, as a library's sockets can be: a file
  // and a socket, at low and high numbers.
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so this copy
  // too would survive an exec.
  int high = ::fcntl(file, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The test proves nothing unless the descriptor would be inherited by default, so that is
  // checked first.
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);

  for (StderrMode mode : {StderrMode::kCapture, StderrMode::kMerge, StderrMode::kDiscard}) {
    // ls reads the folder through a descriptor of its own: the lowest free one, 3.
    auto out = mustRun(Context::background(), {"/bin/ls", {"/proc/self/fd"}, {}},
                       {.onLine = nullptr, .stderrMode = mode});
    EXPECT_EQ(out.out, "0\n1\n2\n3\n") << "mode " << static_cast<int>(mode);
  }
  ::close(file);
  ::close(high);
  ::close(sock);
}

TEST(RunProcess, LinesUpToTheLimitAreDeliveredLongerOnesDropped) {
  std::vector<size_t> sizes;
  std::vector<std::string> small;
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    sizes.push_back(l.size());
    if (l.size() < 100) small.emplace_back(l);
  };
  std::string script =
      "echo first; "
      "head -c " +
      std::to_string(kMaxLine) +
      " /dev/zero | tr '\\0' x; echo; "
      "head -c " +
      std::to_string(kMaxLine + 1) +
      " /dev/zero | tr '\\0' y; echo; "
      "printf 'cr\\r\\nlast-without-newline'";
  auto out = mustRun(Context::background(), shell(script), io);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.droppedLines, 1u);
  // "first" has 5 characters, then comes the line of exactly kMaxLine; the one a byte longer is
  // missing and counted as dropped. The limit does not count the newline. A carriage return is
  // kept, making "cr\r" 3 long, and the last 20 characters are delivered although no newline ends
  // them.
  EXPECT_THAT(sizes, ElementsAre(5u, kMaxLine, 3u, 20u));
  EXPECT_THAT(small, ElementsAre("first", "cr\r", "last-without-newline"));
}

TEST(RunProcess, StderrModes) {
  auto merged = mustRun(Context::background(), shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2"),
                        {.onLine = nullptr, .stderrMode = StderrMode::kMerge});
  EXPECT_EQ(merged.out, "1\n2\n3\n4\n");
  EXPECT_EQ(merged.err, "");

  auto discarded = mustRun(Context::background(), shell("echo out; echo err >&2"),
                           {.onLine = nullptr, .stderrMode = StderrMode::kDiscard});
  EXPECT_EQ(discarded.out, "out\n");
  EXPECT_EQ(discarded.err, "");

  auto captured = mustRun(Context::background(), shell("echo out; echo err >&2"));
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");

  // Error lines to their own callback, the tail kept as well, a last line without its end too.
  std::vector<std::string> outLines, errLines;
  auto both = mustRun(Context::background(), shell("echo o1; echo e1 >&2; printf 'e2\\r\\ne3' >&2"),
                      {.onLine = [&](std::string_view l) { outLines.emplace_back(l); },
                       .stderrMode = StderrMode::kCapture,
                       .onErrLine = [&](std::string_view l) { errLines.emplace_back(l); }});
  EXPECT_THAT(outLines, ElementsAre("o1"));
  EXPECT_THAT(errLines, ElementsAre("e1", "e2\r", "e3"));
  EXPECT_EQ(both.err, "e1\ne2\r\ne3");
}

TEST(RunProcess, BackgroundPriorityIsTheChildsFromItsStart) {
  // What the child and a process it starts report of themselves: nice value and I/O class.
  const std::string report = "nice; ionice; sh -c 'nice; ionice'";
  errno = 0;
  const int ownNice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto own = mustRun(Context::background(), shell("ionice"));
  ASSERT_EQ(own.exitCode, 0) << own.err;

  ProcessSpec background = shell(report);
  background.priority = Priority::kBackground;
  auto low = mustRun(Context::background(), background);
  ASSERT_EQ(low.exitCode, 0) << low.err;
  const std::string lowNice = std::to_string(std::max(ownNice, 19));
  // An agent already in the idle class keeps it; otherwise the lowest best-effort level.
  const std::string lowIo = own.out.rfind("idle", 0) == 0 ? own.out : "best-effort: prio 7\n";
  EXPECT_EQ(low.out, lowNice + "\n" + lowIo + lowNice + "\n" + lowIo);

  // The agent's own threads keep their priority, and a normal child gets the agent's.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ownNice);
  auto normal = mustRun(Context::background(), shell(report));
  const std::string nice = std::to_string(ownNice);
  EXPECT_EQ(normal.out, nice + "\n" + own.out + nice + "\n" + own.out);
}

TEST(RunProcess, ExitCodesAndSignals) {
  auto seven = mustRun(Context::background(), shell("exit 7"));
  EXPECT_EQ(seven.exitCode, 7);
  EXPECT_FALSE(seven.success());
  EXPECT_EQ(seven.describe(), "exit status 7");

  auto zero = mustRun(Context::background(), shell("true"));
  EXPECT_TRUE(zero.success());

  // $$ is the shell's own pid, so the signal ends the very process being waited for. Had a child
  // of the shell died instead, the shell would have turned that into an ordinary exit status.
  auto term = mustRun(Context::background(), shell("kill -TERM $$"));
  EXPECT_EQ(term.signal, SIGTERM);
  EXPECT_FALSE(term.success());
  EXPECT_EQ(term.describe(), "killed by signal 15");
}

// A program that cannot be started gives an error and no outcome, so these cases call runProcess
// directly instead of mustRun.
TEST(RunProcess, StartFailures) {
  testing::TempDir dir;
  auto missing = runProcess(Context::background(), {dir.file("no-such-program"), {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_THAT(missing.error().message(), HasSubstr(dir.file("no-such-program")));

  ASSERT_TRUE(writeFile(dir.file("plain"), "#!/bin/sh\n", 0644).ok());
  auto notExecutable = runProcess(Context::background(), {dir.file("plain"), {}, {}});
  ASSERT_FALSE(notExecutable.ok());
  EXPECT_THAT(notExecutable.error().message(), HasSubstr("permission denied"));

  // A bare name is not searched for on PATH.
  auto bare = runProcess(Context::background(), {"sh", {"-c", "true"}, {}});
  EXPECT_FALSE(bare.ok());

  // Cancelled before the start, the call fails with kCanceled. Cancelled while the child runs, it
  // succeeds with an outcome whose canceled flag is set, as the later tests show.
  auto ctx = Context::background();
  ctx.cancel();
  auto cancelled = runProcess(ctx, shell("true"));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCanceled));
}

TEST(RunProcess, CancelKillsAndReapsAChildThatNeverEnds) {
  using Clock = std::chrono::steady_clock;
  auto ctx = Context::background().child();
  std::mutex mu;
  std::condition_variable cv;
  pid_t childPid = 0;
  Clock::time_point cancelledAt;

  // Waits until onLine has passed on the pid, so the cancellation hits a child that is known to be
  // running. The mutex guards childPid between the two threads.
  std::jthread canceller([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return childPid != 0; })) return;
    cancelledAt = Clock::now();
    ctx.cancel();
  });
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    std::lock_guard lock(mu);
    childPid = std::stoi(std::string(l));
    cv.notify_all();
  };
  // exec replaces the shell under the same pid, so the number printed is that of the sleep itself.
  auto out = mustRun(ctx, shell("echo $$; exec sleep 100000"), io);
  // Taken before the join, so that the time the other thread needs to finish does not count as
  // latency.
  auto returnedAt = Clock::now();
  // The join also makes cancelledAt, written by the other thread without being read here before,
  // visible to this one.
  canceller.join();

  ASSERT_NE(childPid, 0);
  EXPECT_TRUE(out.canceled);
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_FALSE(out.success());
  // Reaped, not merely killed: the pid no longer exists, not even as a zombie.
  EXPECT_EQ(::kill(childPid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto latency = std::chrono::duration<double, std::milli>(returnedAt - cancelledAt).count();
  std::cout << "cancel-to-return latency: " << latency << " ms\n";
  ::testing::Test::RecordProperty("cancel_latency_us", static_cast<int>(latency * 1000));
  EXPECT_LT(latency, 5000.0);
}

TEST(RunProcess, InterruptFirstWithAGrace) {
  using Clock = std::chrono::steady_clock;
  // The child cleans up on SIGINT, ignores it, or is given no grace at all.
  const std::string cleansUp =
      "trap 'echo cleaned up; exit 5' INT; echo ready; while :; do sleep 0.02; done";
  // An ignored signal stays ignored across exec, so sleep does not react to the interrupt either.
  const std::string ignores = "trap '' INT; echo ready; exec sleep 100000";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    bool cleanedUp;
    bool waitedFullGrace;  // killed only once the grace had passed
  } cases[] = {
      {"cleans up within the grace", cleansUp, std::chrono::seconds(30), true, false},
      {"ignores the interrupt", ignores, std::chrono::milliseconds(400), false, true},
      {"no grace: killed at once", cleansUp, std::chrono::milliseconds(0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::background().child();
    std::vector<std::string> lines;
    Clock::time_point cancelledAt;
    ProcessIO io;
    io.onLine = [&](std::string_view l) {
      lines.emplace_back(l);
      // The script prints this only after its trap is set, so the interrupt cannot arrive before
      // the script is prepared for it.
      if (l == "ready") {
        cancelledAt = Clock::now();
        ctx.cancel();
      }
    };
    ProcessSpec procSpec = shell("echo $$; " + c.script);
    procSpec.interruptGrace = c.grace;
    // The deadline is put on a context derived from ctx, and cancelling ctx in the callback
    // reaches it too. The 60 seconds only bound a run that goes wrong.
    auto out = mustRun(ctx.withTimeout(std::chrono::seconds(60)), procSpec, io);
    auto took = Clock::now() - cancelledAt;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(out.canceled);
    // Cancellation outranks the child's own status: the script that cleans up exits with 5, yet
    // the outcome says 1.
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(lines.back() == "cleaned up", c.cleanedUp);
    if (c.waitedFullGrace) {
      EXPECT_GE(took, c.grace);
    }
    // For the first case this is well below its grace of 30 seconds, so the call must return once
    // the child has ended and not sit out the grace.
    EXPECT_LT(took, std::chrono::seconds(10));
    // Gone and reaped, whichever way it ended.
    pid_t pid = std::stoi(lines.front());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(RunProcess, AChildThatClosedItsStreamsStaysUnderTheContext) {
  // It closes its output and goes on: its exit code once it ends, and a deadline still ends it.
  auto ends = mustRun(Context::background(), shell("exec >&- 2>&-; sleep 0.2; exit 3"));
  EXPECT_FALSE(ends.canceled);
  EXPECT_EQ(ends.exitCode, 3);

  // With both streams closed there is end of file at once, but the child lives on. Waiting for it
  // without watching the context would last as long as the sleep.
  auto start = std::chrono::steady_clock::now();
  auto hangs = mustRun(Context::background().withTimeout(std::chrono::milliseconds(300)),
                       shell("exec >&- 2>&-; exec sleep 100000"));
  EXPECT_TRUE(hangs.canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunProcess, TheChildsEndEndsTheRunWhileAGrandchildHoldsItsPipes) {
  // The grandchild keeps both pipes open far beyond the deadline; the child's own end and
  // everything it wrote count.
  auto out = mustRun(Context::background().withTimeout(std::chrono::seconds(20)),
                     shell("sleep 60 & echo $!; echo err >&2; exit 4"));
  ASSERT_FALSE(out.out.empty());
  ::kill(std::stoi(out.out), SIGKILL);
  EXPECT_FALSE(out.canceled);
  EXPECT_EQ(out.exitCode, 4);
  EXPECT_EQ(out.err, "err\n");
}

TEST(RunProcess, DeadlineKillsTheChild) {
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(100));
  auto out = mustRun(ctx, {"/bin/sleep", {"100000"}, {}});
  EXPECT_TRUE(out.canceled);
  EXPECT_EQ(out.exitCode, 1);
}

TEST(LookPath, SearchesOnlyAbsolutePathEntries) {
  testing::TempDir a, b, cwd;
  // The mode is set by chmod, which the umask does not narrow as it can when a file is created.
  auto makeTool = [](const std::string& path, int mode) {
    ASSERT_TRUE(writeFile(path, "#!/bin/sh\n", 0600).ok());
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  };
  makeTool(a.file("tool"), 0644);  // not executable: passed over
  makeTool(b.file("tool"), 0600);
  ASSERT_TRUE(makeExecutable(b.file("tool")).ok());
  makeTool(cwd.file("tool"), 0755);
  ASSERT_EQ(::mkdir(b.file("dironly").c_str(), 0755), 0);  // a folder is not a program

  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  // The working directory belongs to the whole process, so it is put back further down, before the
  // temporary folder goes away.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  {
    // The empty entry, which a shell takes as the current folder, is skipped like "." and
    // "relative". The first absolute folder has only a file that cannot be executed, so the second
    // wins, and its trailing slash is not doubled in the result.
    ScopedEnv path("PATH", (":.:relative:" + a.path() + ":" + b.path() + "/").c_str());
    auto found = lookPath("tool");
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, b.path() + "/tool");
    EXPECT_TRUE(lookPath("dironly").error().is(ErrorKind::kNotFound));
  }
  {
    // The current folder holds an executable "tool", but it must never be picked up.
    ScopedEnv path("PATH", ":.");
    auto found = lookPath("tool");
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.error().is(ErrorKind::kNotFound));
  }
  {
    ScopedEnv path("PATH", nullptr);
    EXPECT_FALSE(lookPath("tool").ok());
  }
  ASSERT_EQ(::chdir(oldCwd), 0);
  // A name with a folder part is taken as it stands.
  EXPECT_EQ(*lookPath(b.file("tool")), b.file("tool"));
  // A full path skips the search but not the check that the file can be executed.
  EXPECT_FALSE(lookPath(a.file("tool")).ok());
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto self = executablePath();
  ASSERT_TRUE(self.ok());
  ASSERT_FALSE(self->empty());
  EXPECT_EQ(self->front(), '/');
  struct stat mine {
  }, viaProc{};
  ASSERT_EQ(::stat(self->c_str(), &mine), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &viaProc), 0);
  // Comparing inodes shows that both names lead to the same file, however the path is spelled.
  EXPECT_EQ(mine.st_ino, viaProc.st_ino);
}

}  // namespace
}  // namespace ivra::platform
