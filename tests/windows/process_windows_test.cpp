// Child processes on Windows: the command line that CreateProcessW gets must come back as the
// same arguments, the environment override must be the only value of its name, both output
// pipes must be drained together, and cancellation must end the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ivra::platform {
namespace {

using ::testing::HasSubstr;
using wintest::runRole;
using wintest::ScopedEnv;
using wintest::TempDir;

std::vector<std::string> splitNul(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"backup",
                                   "",
                                   "a b",
                                   "\"quoted\"",
                                   "C:\\Users\\x y\\",
                                   "trailing\\\\",
                                   "\\\"",
                                   "a\"b c\\",
                                   "tab\there",
                                   "--",
                                   "-leading",
                                   "%PATH%",
                                   "^&|<>",
                                   "\xC3\xBC\xC3\xB1\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC"};
  auto r = runRole("echo-args", args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exitCode, 0);
  auto sep = r->out.find("\n--\n");
  ASSERT_NE(sep, std::string::npos) << r->out;
  EXPECT_EQ(splitNul(r->out.substr(0, sep)), args) << "as the C runtime splits the line";
  EXPECT_EQ(splitNul(r->out.substr(sep + 4)), args) << "as CommandLineToArgvW splits it";

  // And as the agent's own entry reads its arguments.
  auto own = runRole("program-args", args);
  ASSERT_TRUE(own.ok());
  std::vector<std::string> withRole = {"program-args"};
  withRole.insert(withRole.end(), args.begin(), args.end());
  EXPECT_EQ(splitNul(own->out), withRole);
}

TEST(WindowsProcess, ProgramInAFolderWithBlanks) {
  TempDir tmp;
  std::string copy = tmp.file("child with blank.exe");
  wintest::copyFile(wintest::selfPath(), copy);
  auto r = runRole("echo-args", {"x"}, {}, std::chrono::seconds(60), copy);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(splitNul(r->out.substr(0, r->out.find("\n--\n"))), std::vector<std::string>{"x"});
}

TEST(WindowsProcess, RefusesWhatCannotBePassedSafely) {
  ProcessSpec nul = wintest::procSpec(wintest::selfPath(), {"echo-args", std::string("a\0b", 3)});
  auto r = runProcess(Context::background(), nul);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("NUL"));

  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp.file("restic.bat"), "@echo off\r\n", 0644).ok());
  for (const char* name : {"restic.bat", "restic.CMD"}) {
    auto b = runProcess(Context::background(), wintest::procSpec(tmp.file(name), {"x & whoami"}));
    ASSERT_FALSE(b.ok()) << name;
    EXPECT_THAT(b.error().message(), HasSubstr("batch files"));
  }

  auto missing = runProcess(Context::background(), wintest::procSpec(tmp.file("absent.exe"), {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound)) << missing.error().message();
  EXPECT_EQ(missing.error().message().rfind("start " + tmp.file("absent.exe") + ": ", 0), 0u);
}

TEST(WindowsProcess, EnvironmentOverrideIsTheOnlyValueOfItsName) {
  ScopedEnv inherited("restic_password", "inherited");
  ScopedEnv other("IVRA_TEST_KEEP", "kept");
  ScopedEnv gone("IVRA_TEST_GONE", "x");
  ProcessSpec procSpec = wintest::procSpec(wintest::selfPath(), {"env", "RESTIC_PASSWORD"});
  procSpec.env = {{"RESTIC_PASSWORD", "s3cret \xC3\xA9"}};
  procSpec.unsetEnv = {"ivra_test_gone"};
  auto r = runProcess(Context::background(), procSpec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "RESTIC_PASSWORD=s3cret \xC3\xA9\n");

  procSpec.args = {"env", "IVRA_TEST_KEEP"};
  EXPECT_EQ(runProcess(Context::background(), procSpec)->out, "IVRA_TEST_KEEP=kept\n");
  procSpec.args = {"env", "IVRA_TEST_GONE"};
  EXPECT_EQ(runProcess(Context::background(), procSpec)->out, "");
}

TEST(WindowsProcess, StandardInputIsTheNullDevice) {
  auto r = runRole("stdin", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "bytes=0\n");
}

TEST(WindowsProcess, BothStreamsAreDrainedTogether) {
  const std::size_t errBytes = 3u << 20;  // far beyond any pipe buffer
  auto captured = runRole("flood", {std::to_string(errBytes)});
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  EXPECT_EQ(captured->exitCode, 0);
  // Of standard error, one line without an end, only the last bytes are kept.
  EXPECT_EQ(captured->err, std::string(kOutputTail, 'e'));
  EXPECT_THAT(captured->out, HasSubstr("line 999\ndone"));

  std::vector<std::string> lines;
  ProcessIO io;
  io.onLine = [&](std::string_view l) { lines.emplace_back(l); };
  io.stderrMode = StderrMode::kDiscard;
  auto byLine = runRole("flood", {std::to_string(errBytes)}, io);
  ASSERT_TRUE(byLine.ok());
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines.back(), "done");  // the last line has no line feed
  EXPECT_TRUE(byLine->err.empty());

  ProcessIO merged;
  merged.stderrMode = StderrMode::kMerge;
  auto both = runRole("flood", {"8192"}, merged);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->out.substr(0, 8192), std::string(8192, 'e'));
  EXPECT_THAT(both->out, HasSubstr("done"));
}

TEST(WindowsProcess, ExitCodes) {
  for (int code : {0, 3, 1, 255}) {
    auto r = runRole("exit", {std::to_string(code)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, code);
    EXPECT_EQ(r->describe(), "exit status " + std::to_string(code));
    EXPECT_EQ(r->success(), code == 0);
  }
}

// A background child runs below normal (never in the background mode, which caps its working
// set) with low I/O priority; a normal one at the agent's. Read back by the child itself.
TEST(WindowsProcess, BackgroundPriorityIsTheChilds) {
  ProcessSpec procSpec;
  procSpec.program = wintest::selfPath();
  procSpec.args = {"priority"};
  auto normal = runProcess(Context::background(), procSpec);
  ASSERT_TRUE(normal.ok()) << normal.error().message();
  procSpec.priority = Priority::kBackground;
  auto low = runProcess(Context::background(), procSpec);
  ASSERT_TRUE(low.ok()) << low.error().message();
  std::printf("normal child: %s, background child: %s", normal->out.c_str(), low->out.c_str());

  EXPECT_THAT(normal->out, ::testing::StartsWith("class 20 "));
  EXPECT_THAT(low->out, ::testing::StartsWith("class 4000 "));
  // Wine keeps no I/O priority and may not report one; Windows reports what was set.
  if (!wintest::underWine() || low->out != "class 4000 io -\n") {
    EXPECT_EQ(low->out, "class 4000 io 1\n");
  }
}

bool processEnded(DWORD pid) {
  win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !h.valid() || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

TEST(WindowsProcess, CancellationKillsTheChild) {
  Context ctx = Context::background().child();
  std::atomic<DWORD> pid{0};
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    if (l.rfind("pid ", 0) == 0) {
      pid = static_cast<DWORD>(std::stoul(std::string(l.substr(4))));
      ctx.cancel();
    }
  };
  auto r = runProcess(ctx, wintest::procSpec(wintest::selfPath(), {"hang"}), io);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_FALSE(r->success());
  ASSERT_NE(pid.load(), 0u);
  EXPECT_TRUE(processEnded(pid));

  // From another thread, as the agent cancels a job.
  Context other = Context::background().child();
  std::atomic<DWORD> otherPid{0};
  ProcessIO quiet;
  quiet.onLine = [&](std::string_view l) {
    if (l.rfind("pid ", 0) == 0)
      otherPid = static_cast<DWORD>(std::stoul(std::string(l.substr(4))));
  };
  std::thread canceller([&] {
    wintest::waitFor([&] { return otherPid.load() != 0; }, std::chrono::seconds(30));
    other.cancel();
  });
  auto r2 = runProcess(other, wintest::procSpec(wintest::selfPath(), {"hang"}), quiet);
  canceller.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->canceled);
  EXPECT_TRUE(processEnded(otherPid));

  // A deadline ends it the same way.
  auto late = runRole("hang", {}, {}, std::chrono::seconds(3));
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->canceled);
  EXPECT_EQ(late->exitCode, 1);

  // An ended context starts nothing.
  Context done = Context::background().child();
  done.cancel();
  EXPECT_FALSE(runProcess(done, wintest::procSpec(wintest::selfPath(), {"exit", "0"})).ok());
}

TEST(WindowsProcess, ChildrenEndWithTheAgent) {
  // "start-hanging" plays the agent: it starts this program as "hang" through runProcess and is
  // then killed outright, as a crash or an administrator's kill would end the agent.
  std::atomic<DWORD> helper{0}, grandchild{0};
  std::vector<std::string> lines;
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    lines.emplace_back(l);
    if (l.rfind("helper ", 0) == 0) helper = std::stoul(std::string(l.substr(7)));
    if (l.rfind("pid ", 0) == 0 && helper != 0) {
      grandchild = std::stoul(std::string(l.substr(4)));
      win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, helper));
      ASSERT_TRUE(h.valid());
      ASSERT_TRUE(::TerminateProcess(h.get(), 9));
    }
  };
  auto r = runRole("start-hanging", {}, io, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_NE(grandchild.load(), 0u) << ::testing::PrintToString(lines);
  EXPECT_FALSE(r->canceled) << "the helper was not killed";
  EXPECT_EQ(r->exitCode, 9);
  bool ended = wintest::waitFor([&] { return processEnded(grandchild); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the grandchild outlived the process that started it";
  if (!ended) {
    win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild));
    ::TerminateProcess(h.get(), 1);
  }
}

// In the WindowsConsole suite, which the script runs once more on a terminal: a Ctrl+Break goes
// only through a console that the agent shares with the child. Wine (8.0) delivers no console
// control event to another process at all (GenerateConsoleCtrlEvent fails with "invalid handle"
// even on a terminal), so there only the fallback runs: the child is ended at once.
TEST(WindowsConsole, InterruptWithAGraceGoesThroughTheConsole) {
  DWORD attached[4];
  bool canInterrupt = ::GetConsoleProcessList(attached, 4) > 0 && !wintest::underWine();
  Context ctx = Context::background().child();
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point cancelledAt;
  ProcessIO io;
  io.onLine = [&](std::string_view l) {
    lines.emplace_back(l);
    if (l == "ready") {
      cancelledAt = std::chrono::steady_clock::now();
      ctx.cancel();
    }
  };
  ProcessSpec procSpec = wintest::procSpec(wintest::selfPath(), {"trap-break"});
  procSpec.interruptGrace = std::chrono::seconds(20);
  auto r = runProcess(ctx.withTimeout(std::chrono::seconds(60)), procSpec, io);
  auto took = std::chrono::steady_clock::now() - cancelledAt;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->exitCode, 1);
  ASSERT_FALSE(lines.empty());
  if (canInterrupt) {
    EXPECT_EQ(lines.back(), "cleaned up") << "the child was not asked to stop";
  } else {
    // No console to send it through: ended at once, without waiting out the grace.
    EXPECT_EQ(lines.back(), "ready");
  }
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(WindowsProcess, ExecutablePathAndPathLookup) {
  auto self = executablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->substr(1, 2), ":\\");
  EXPECT_TRUE(statNoFollow(*self)->exists);

  TempDir tmp;
  std::string a = tmp.file("a"), b = tmp.file("b dir"), cwd = tmp.file("cwd");
  for (const auto& d : {a, b, cwd}) ASSERT_TRUE(makeDirs(d, 0755).ok());
  ASSERT_TRUE(writeFile(a + "\\tool.cmd", "", 0644).ok());
  ASSERT_TRUE(writeFile(b + "\\tool.exe", "", 0644).ok());
  ASSERT_TRUE(makeDirs(a + "\\dironly.exe", 0755).ok());
  ASSERT_TRUE(writeFile(cwd + "\\planted.exe", "", 0644).ok());
  ASSERT_TRUE(::SetCurrentDirectoryW(win::widen(cwd).c_str()));

  ScopedEnv path("PATH", ".;relative;" + a + ";\"" + b + "\"");
  {
    ScopedEnv ext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    // a comes first on PATH, and .CMD is one of its endings.
    EXPECT_EQ(*lookPath("tool"), a + "\\tool.cmd");
    EXPECT_EQ(*lookPath("tool.exe"), b + "\\tool.exe");
    EXPECT_FALSE(lookPath("dironly").ok());
    auto planted = lookPath("planted");
    ASSERT_FALSE(planted.ok()) << "found in the current folder: " << *planted;
    EXPECT_TRUE(planted.error().is(ErrorKind::kNotFound));
  }
  {
    ScopedEnv ext("PATHEXT", ".EXE");
    EXPECT_EQ(*lookPath("tool"), b + "\\tool.exe");
    EXPECT_EQ(*lookPath(b + "\\tool"), b + "\\tool.exe");
  }
  {
    ScopedEnv ext("PATHEXT", std::nullopt);  // the system's usual list
    EXPECT_EQ(*lookPath("tool"), a + "\\tool.cmd");
  }
  ::SetCurrentDirectoryW(win::widen(tmp.path() + "\\..").c_str());
}

}  // namespace
}  // namespace ivra::platform
