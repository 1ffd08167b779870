// The password prompt's console read: no echo, the mode restored, and the system's error when
// standard input is not a console (an unattended install must pass the password as a flag).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"

namespace ivra::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WindowsConsole, NotAConsoleFailsWithTheSystemsError) {
  // The child's standard input is the null device.
  auto r = wintest::runRole("read-secret", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_THAT(r->out, StartsWith("error:console: "));
  EXPECT_GT(r->out.size(), std::string("error:console: ").size()) << "the system's text is missing";
}

TEST(WindowsConsole, ReadsWithoutEchoAndRestoresTheMode) {
  auto r = wintest::runRole("console-no-echo", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  if (r->out.rfind("skip:", 0) == 0) GTEST_SKIP() << r->out;
  EXPECT_THAT(r->out, HasSubstr("line=s3cret p\xC3\xA4ss\n"));
  EXPECT_THAT(r->out, HasSubstr("restored=yes"));
  EXPECT_THAT(r->out, HasSubstr("echoed=no"));
}

}  // namespace
}  // namespace ivra::platform
