#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/helpers.h"
#include "support/temp_dir.h"

namespace ivra {
namespace {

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
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string rest = stderrText;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_GE(rest.size(), 20u) << stderrText;
    std::string s = rest.substr(0, 20);
    EXPECT_TRUE(std::regex_match(s, stamp)) << s;
    // The fixed-width form sorts like the moments it shows.
    EXPECT_GE(s.substr(0, 19), before);
    EXPECT_LE(s.substr(0, 19), after);
    std::string written = c.written;
    EXPECT_EQ(rest.substr(20, written.size()), written);
    rest.erase(0, std::min(rest.size(), 20 + written.size()));
  }
  EXPECT_EQ(rest, "");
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
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::map<int, int> next;  // per writer, the number of its next line
  int bad = 0;
  for (const std::string& l : testing::splitLines(stderrText)) {
    int t = -1, i = -1, bodyAt = 0;
    bool whole = l.size() > 20 && std::regex_match(l.substr(0, 20), stamp) &&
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

}  // namespace
}  // namespace ivra
