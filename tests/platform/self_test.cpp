#include "platform/self.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/helpers.h"

namespace ivra::platform {
namespace {

TEST(ProcessAlive, ARecordedPidIsAliveOnlyWhileItsProcessRuns) {
  EXPECT_EQ(currentPid(), static_cast<std::int64_t>(::getpid()));
  EXPECT_TRUE(processAlive(currentPid()));
  EXPECT_TRUE(processAlive(1));  // another user's process counts too
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processAlive(child));
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(processAlive(bad)) << bad;
  }
}

// The journal's stream is recognised by the device and inode systemd names, not by the
// variable alone: a descriptor handed on to something else is no journal.
TEST(StderrIsJournal, OnlyWhenStandardErrorIsTheNamedStream) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  } cases[] = {{own.c_str(), true},
               {other.c_str(), false},
               {"", false},
               {"garbage", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("JOURNAL_STREAM", c.value);
    EXPECT_EQ(stderrIsJournal(), c.journal) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ivra::platform
