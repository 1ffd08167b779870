/*
 * Checks the path helpers purely as text, with pairs of input and expected result and no file
 * behind them; the Windows and POSIX rules are tested side by side.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace ivra::platform {
namespace {

// In rel\..\..\x the first .. cancels rel and the second has nothing left to cancel, so it stays:
// ..\x. Directly after a root, as in C:\..\x, it is dropped.
TEST(Paths, WindowsCleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData"},
      {"C:/ProgramData//Ivra/", "C:\\ProgramData\\Ivra"},
      {"D:\\PD\\", "D:\\PD"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"rel\\..\\..\\x", "..\\x"},
      {"rel/dir", "rel\\dir"},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {"", "."},
      // A relative path never becomes a drive by cleaning.
      {"a\\..\\C:", ".\\C:"},
      {"a/../D:x\\y", ".\\D:x\\y"},
      {".\\C:", ".\\C:"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsClean(c.in), c.want) << c.in;

  EXPECT_EQ(windowsJoin({"D:\\PD\\", "Ivra", "Agent"}), "D:\\PD\\Ivra\\Agent");
  EXPECT_EQ(windowsJoin({"PD", "Ivra", "Agent"}), "PD\\Ivra\\Agent");
  // Empty parts are skipped, so no leading separator appears, and joining nothing but empty parts
  // gives an empty string, not the "." that cleaning gives.
  EXPECT_EQ(windowsJoin({"", "a"}), "a");
  EXPECT_EQ(windowsJoin({"", ""}), "");
  EXPECT_EQ(windowsJoin({"a", "..", "C:"}), ".\\C:");
}

TEST(Paths, PosixCleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/var/lib/", "/var/lib"}, {"//a//b/./c/..", "/a/b"}, {"/..", "/"},
      {"a/../../b", "../b"},     {"", "."},                  {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(posixClean(c.in), c.want) << c.in;
  EXPECT_EQ(posixJoin({"/srv/pd/", "Ivra", "Agent"}), "/srv/pd/Ivra/Agent");
  EXPECT_EQ(posixJoin({"/", "x"}), "/x");
}

}  // namespace
}  // namespace ivra::platform
