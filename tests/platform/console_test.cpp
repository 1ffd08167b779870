// Reading a secret from a real pseudo-terminal standing in for the administrator's console.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace ivra::platform {
namespace {

// Puts a fresh pseudo-terminal on standard input for the length of one test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    savedStdin_ = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    ::dup2(savedStdin_, STDIN_FILENO);
    ::close(savedStdin_);
    ::close(slave_);
    ::close(master_);
  }
  void type(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size()));
  }
  std::string shown() {
    std::string all;
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    return all;
  }
  bool echoOn() {
    termios t{};
    ::tcgetattr(STDIN_FILENO, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  int master_ = -1, slave_ = -1, savedStdin_ = -1;
};

TEST_F(ConsoleTest, PromptComesAfterEchoIsOffAndTheModeIsRestored) {
  ASSERT_TRUE(echoOn());
  bool echoDuringPrompt = true;
  auto line = readLineNoEcho([&] {
    echoDuringPrompt = echoOn();
    type("s3cret\r\n");
  });
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "s3cret");
  EXPECT_FALSE(echoDuringPrompt);
  EXPECT_EQ(shown().find("s3cret"), std::string::npos);
  EXPECT_TRUE(echoOn());
}

// An administrator who types quickly must not lose the line: the answer typed before the read
// started is the answer, and what follows it stays for the next reader.
TEST_F(ConsoleTest, TypedAheadLinesAreKept) {
  type("early\nnext\n");
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);  // the line has reached the terminal's input queue
  auto line = readLineNoEcho();
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "early");
  char buf[16] = {};
  EXPECT_EQ(::read(STDIN_FILENO, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "next\n");
}

TEST_F(ConsoleTest, NotATerminalStillShowsThePromptThenFails) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::dup2(pipeFds[0], STDIN_FILENO);
  bool prompted = false;
  auto line = readLineNoEcho([&] { prompted = true; });
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_TRUE(prompted);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "inappropriate ioctl for device");
}

}  // namespace
}  // namespace ivra::platform
