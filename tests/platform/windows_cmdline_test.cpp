#include "platform/windows_cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ivra::platform {
namespace {

// The splitting that the Microsoft C runtime applies to a command line (its current rules, where
// a doubled quote inside quotes is a literal quote). The quoting under test must survive it;
// the Windows tests check the same lines against the real runtime under Wine.
std::vector<std::string> splitLikeMsvcrt(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
          continue;
        }
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.append(backslashes, '\\');
      if (i >= line.size()) break;
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      arg += line[i++];
    }
    out.push_back(arg);
  }
  return out;
}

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
