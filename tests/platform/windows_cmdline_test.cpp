/*
 * Checks how a program and its arguments become one Windows command line. Fixed cases pin down the
 * exact quoting, and a round trip then splits the built line with splitLikeMsvcrt and expects the
 * same words back. The program word follows simpler rules than the arguments, so it has its own
 * function and test.
 */
#include "platform/windows_cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/msvcrt_split.h"

namespace ivra::platform {
namespace {

using ivra::testing::splitLikeMsvcrt;

// Backslashes are doubled only where a quote follows. In a\"b the one backslash becomes two and
// the quote gets its own, three in a row. A backslash at the end of a quoted word is doubled too,
// or it would escape the closing quote.
TEST(WindowsCmdline, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\Users\\x", "C:\\Users\\x"},  // backslashes without a quote are literal
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"--", "--"},
      {"-starts", "-starts"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

TEST(WindowsCmdline, ProgramWordIsQuotedWithoutEscapes) {
  EXPECT_EQ(quoteWindowsProgram("C:\\restic\\restic.exe"), "C:\\restic\\restic.exe");
  EXPECT_EQ(quoteWindowsProgram("C:\\Program Files\\Ivra\\ivra-agent.exe"),
            "\"C:\\Program Files\\Ivra\\ivra-agent.exe\"");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\a.exe", {"run"}),
            "\"C:\\Program Files\\a.exe\" run");
}

// The empty argument matters here: unless written as a pair of quotes, it would vanish in the
// split.
TEST(WindowsCmdline, EveryArgumentSurvivesTheRuntimeSplit) {
  std::vector<std::string> args = {"backup", "",          " ",
                                   "a b",    "\"",        "\\",
                                   "\\\\",   "a\\",       "C:\\dir with blank\\",
                                   "\\\"",   "x\"\"y",    "\"\"",
                                   "a\tb",   "new\nline", "ünïcødé",
                                   "--",     "-x",        "tail\\\\\\"};
  std::string program = "C:\\Program Files\\restic\\restic.exe";
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(splitLikeMsvcrt(windowsCommandLine(program, args)), want);

  // Random words over the characters that matter to the rules.
  std::mt19937 rng(12345);
  const std::string alphabet = "ab \t\"\\";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> random;
    // Up to 3 words of up to 6 characters each, so empty lists and empty words occur too.
    int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      std::string w;
      int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) w += alphabet[rng() % alphabet.size()];
      random.push_back(w);
    }
    std::vector<std::string> expect = {"p.exe"};
    expect.insert(expect.end(), random.begin(), random.end());
    ASSERT_EQ(splitLikeMsvcrt(windowsCommandLine("p.exe", random)), expect)
        << windowsCommandLine("p.exe", random);
  }
}

}  // namespace
}  // namespace ivra::platform
