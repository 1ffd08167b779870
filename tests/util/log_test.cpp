#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/log_file.h"
#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra {
namespace {

// "YYYY/MM/DD hh:mm:ss ", the stamp that starts every line.
bool isStamp(const std::string& s) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

// Standard error (the descriptor, so the log's own stream included) goes into a pipe, as it does
// under a service manager that collects it, until take(). A reader drains the pipe in small bites,
// so that writers fill it and wait now and then, half-way through whatever they write.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) ADD_FAILURE() << "redirect stderr";
    ::close(fds[1]);
    reader_ = std::jthread([this, fd = fds[0]] {
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text_.append(buf, n);
      ::close(fd);
    });
  }
  ~StderrCapture() { (void)take(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns all that was written to it.
  std::string take() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end: the reader sees its end
      ::close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::string text_;
  std::jthread reader_;
};

// Both outputs of the log: standard error and an attached log file.
class CaughtLog {
 public:
  CaughtLog() { log::attachFile(std::fopen(tmp_.file("agent.log").c_str(), "a")); }
  ~CaughtLog() { log::closeFile(); }
  // Ends the capture; returns what went to standard error and what went to the file.
  std::pair<std::string, std::string> take() {
    log::closeFile();
    return {stderr_.take(), testing::readText(tmp_.file("agent.log"))};
  }

 private:
  testing::TempDir tmp_;
  StderrCapture stderr_;
};

std::string utcStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(Log, LineIsTheUtcDateAndTimeThenTheMessage) {
  struct Case {
    const char* message;
    const char* written;  // after the stamp
  } cases[] = {
      {"agent started (client c-1)", "agent started (client c-1)\n"},
      {"already ends in a line feed\n", "already ends in a line feed\n"},
      {"", "\n"},
      // A server's text in a message (a command id here) can neither start a line of its own
      // that passes for the agent's nor steer a terminal that shows the log.
      {"command c-1\n2026/01/01 00:00:00 job daily: ok: done",
       "command c-1\\n2026/01/01 00:00:00 job daily: ok: done\n"},
      {"job x\r\x1b[2K\u2028: failed\r\n", "job x\\r\\x1b[2K\\u2028: failed\\r\n"},
  };
  std::string before, after, stderrText, fileText;
  {
    // Local time a quarter hour off any whole-hour zone (and without needing the zone database),
    // so that it cannot pass for UTC.
    testing::ScopedEnv tz("TZ", "NPT-5:45");
    ::tzset();
    CaughtLog caught;
    before = utcStamp(std::chrono::system_clock::now());
    for (const auto& c : cases) log::line(c.message);
    after = utcStamp(std::chrono::system_clock::now());
    std::tie(stderrText, fileText) = caught.take();
  }
  ::tzset();

  EXPECT_EQ(fileText, stderrText);
  std::string rest = stderrText;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_GE(rest.size(), 20u) << stderrText;
    std::string s = rest.substr(0, 20);
    EXPECT_TRUE(isStamp(s)) << s;
    // The fixed-width form sorts like the moments it shows.
    EXPECT_GE(s.substr(0, 19), before);
    EXPECT_LE(s.substr(0, 19), after);
    std::string written = c.written;
    EXPECT_EQ(rest.substr(20, written.size()), written);
    rest.erase(0, std::min(rest.size(), 20 + written.size()));
  }
  EXPECT_EQ(rest, "");
}

// The journal reads a line's priority from its "<N>" prefix: only standard error carries it, and
// only once switched on; agent.log keeps the stamp at the start of every line.
TEST(Log, PriorityPrefixesGoToStandardErrorAlone) {
  std::string stderrText, fileText;
  {
    CaughtLog caught;
    log::line("before");
    log::setPriorityPrefixes(true);
    log::errorf("job {} failed", "day");
    log::warnf("poll {}", "failed");
    log::printf("plain");
    log::setPriorityPrefixes(false);
    log::line("after", log::Severity::kError);
    std::tie(stderrText, fileText) = caught.take();
  }
  auto strip = [](const std::string& text, bool prefixed) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string l = text.substr(at, end - at);
      std::string prefix;
      if (prefixed && l.size() > 3 && l[0] == '<') {
        prefix = l.substr(0, 3);
        l.erase(0, 3);
      }
      EXPECT_TRUE(isStamp(l.substr(0, 20))) << l;
      out.push_back(prefix + l.substr(20));
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(strip(stderrText, true),
            (std::vector<std::string>{"before", "<3>job day failed", "<4>poll failed",
                                      "<6>plain", "after"}));
  EXPECT_EQ(strip(fileText, false),
            (std::vector<std::string>{"before", "job day failed", "poll failed", "plain", "after"}));
}

// Lines are written whole: threads logging at once never mix within a line, and both outputs
// receive the same lines in the same order.
TEST(Log, LinesFromConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  constexpr size_t kBody = 2000;  // longer than one buffer of the C library
  auto message = [&](int t, int i) {
    return "w" + std::to_string(t) + " " + std::to_string(i) + " " +
           std::string(kBody, static_cast<char>('a' + t));
  };
  std::string stderrText, fileText;
  {
    CaughtLog caught;
    std::latch start(kThreads);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) log::printf("{}", message(t, i));
      });
    }
    writers.clear();
    std::tie(stderrText, fileText) = caught.take();
  }

  EXPECT_TRUE(fileText == stderrText) << "standard error and the file differ";
  std::map<int, int> next;  // per writer, the number of its next line
  int bad = 0;
  for (const std::string& l : testing::splitLines(stderrText)) {
    int t = -1, i = -1, bodyAt = 0;
    bool whole = l.size() > 20 && isStamp(l.substr(0, 20)) &&
                 std::sscanf(l.c_str() + 20, "w%d %d %n", &t, &i, &bodyAt) == 2 && t >= 0 &&
                 t < kThreads &&
                 l.substr(20 + static_cast<size_t>(bodyAt)) ==
                     std::string(kBody, static_cast<char>('a' + t));
    if (!whole || i != next[t]) {
      if (++bad <= 3) ADD_FAILURE() << "mixed or out-of-order line: " << l.substr(0, 80) << "...";
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "writer " << t;
}

// A write that fails is dropped and logging goes on: a standard error whose reader has gone (the
// process ignores SIGPIPE, as the agent's entry makes it) leaves the file with every line, and a
// file on a full disk leaves standard error with every line.
TEST(Log, AFailedOutputIsDroppedAndTheOtherKeepsEveryLine) {
  struct IgnoredSigpipe {
    struct sigaction saved {};
    IgnoredSigpipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &saved);
    }
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &saved, nullptr); }
  } ignored;
  const std::vector<std::string> lines = {"one", "two", std::string(70000, 'x'), "four"};
  auto bodies = [](const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : testing::splitLines(text)) out.push_back(l.substr(20));
    return out;
  };

  {
    SCOPED_TRACE("standard error is a pipe without a reader");
    testing::TempDir tmp;
    std::fflush(stderr);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);
    log::attachFile(std::fopen(tmp.file("agent.log").c_str(), "a"));
    for (const auto& l : lines) log::line(l);
    log::closeFile();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(bodies(testing::readText(tmp.file("agent.log"))), lines);
  }
  {
    SCOPED_TRACE("the file is on a full disk");
    std::FILE* full = std::fopen("/dev/full", "a");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    StderrCapture err;
    log::attachFile(full);
    for (const auto& l : lines) log::line(l);
    log::closeFile();
    EXPECT_EQ(bodies(err.take()), lines);
  }
}

// agent.log stays bounded: at its limit it becomes agent.log.1 (an older one replaced) and a new
// agent.log starts. Lines of one length make the limit fall after every tenth line; writers on
// several threads log across two renewals. Standard error keeps every line; the two files hold
// the lines since the first renewal, whole and in the order standard error got them.
TEST(Log, TheFileIsRenewedAtItsLimit) {
  constexpr int kThreads = 5, kLinesEach = 5, kLinesPerFile = 10;
  constexpr std::size_t kLine = 100;  // with the stamp and the line feed
  auto message = [&](int t, int i) {
    std::string m = "w" + std::to_string(t) + " " + std::to_string(i) + " ";
    return m + std::string(kLine - 21 - m.size(), static_cast<char>('a' + t));
  };
  testing::TempDir tmp;
  const std::string path = tmp.file("agent.log");
  // An agent.log.1 from before, to be replaced.
  std::FILE* old = std::fopen((path + ".1").c_str(), "w");
  ASSERT_NE(old, nullptr);
  std::fputs("from an earlier run\n", old);
  std::fclose(old);

  StderrCapture err;
  ASSERT_TRUE(platform::attachLogFile(path, kLinesPerFile * kLine).ok());
  {
    std::latch start(kThreads);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLinesEach; ++i) log::line(message(t, i));
      });
    }
  }
  log::closeFile();
  const std::vector<std::string> all = testing::splitLines(err.take());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kLinesEach});
  for (const auto& l : all) ASSERT_EQ(l.size() + 1, kLine) << "torn line: " << l;

  const std::vector<std::string> older = testing::splitLines(testing::readText(path + ".1"));
  const std::vector<std::string> newer = testing::splitLines(testing::readText(path));
  EXPECT_EQ(older,
            std::vector<std::string>(all.begin() + kLinesPerFile, all.begin() + 2 * kLinesPerFile));
  EXPECT_EQ(newer, std::vector<std::string>(all.begin() + 2 * kLinesPerFile, all.end()));
}

// A file that cannot be moved aside (a folder holds its new name) is kept and written on:
// no line is lost from it.
TEST(Log, AFileThatCannotBeRenewedIsWrittenOn) {
  testing::TempDir tmp;
  const std::string path = tmp.file("agent.log");
  std::filesystem::create_directories(path + ".1/in-the-way");
  StderrCapture err;
  ASSERT_TRUE(platform::attachLogFile(path, 100).ok());
  for (int i = 0; i < 20; ++i) log::printf("line {} {}", i, std::string(80, '.'));
  log::closeFile();
  EXPECT_EQ(testing::readText(path), err.take());
  EXPECT_EQ(testing::splitLines(testing::readText(path)).size(), 20u);
}

}  // namespace
}  // namespace ivra
