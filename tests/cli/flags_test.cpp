#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ivra::cli {
namespace {

TEST(ParseFlags, ReadsTheThreeFormsAndSkipsStrays) {
  Flags f = parseFlags({"--server=S/", "--yes", "--paths", "A,B", "stray", "-x", "--eq=a=b"});
  EXPECT_EQ(f.get("server"), "S/");
  EXPECT_EQ(f.get("yes"), "true");
  EXPECT_EQ(f.get("paths"), "A,B");
  EXPECT_EQ(f.get("eq"), "a=b");
  EXPECT_EQ(f.all().size(), 4u);
  EXPECT_EQ(f.get("stray"), "");
  std::vector<std::string> strays;
  parseFlags({"word", "--user", "-dash", "-x", "--yes", "y", "last"}, strays);
  EXPECT_EQ(strays, (std::vector<std::string>{"word", "-x", "last"}));

  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* want;
  } cases[] = {
      {{"--force", "--force=no"}, "force", "no"}, {{"--yes="}, "yes", ""},
      {{"--yes", "admin"}, "yes", "admin"},       {{"--user", "-dash"}, "user", "-dash"},
      {{"--user", "--pass"}, "user", "true"},     {{"--"}, "", "true"},
      {{"--Name", " v "}, "Name", " v "},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.args).get(c.name), c.want) << c.args[0];
  EXPECT_EQ(parseFlags({"--Name=x"}).get("name"), "");
}

TEST(Truthy, AcceptsExactlyTheYesWords) {
  for (const char* yes : {"1", "y", "on", "yes", "true", "YES", " On ", "\tTrue\n",
                          "\xC2\xA0yes\xE3\x80\x80"}) {  // no-break space, ideographic space
    EXPECT_TRUE(truthy(yes)) << yes;
  }
  for (const char* no : {"", "no", "0", "yes please", "ye s", "t", "2", "\xE2\x80\x8Byes"}) {
    EXPECT_FALSE(truthy(no)) << no;  // the last one is a zero-width space, not white space
  }
}

TEST(FirstNonEmpty, SkipsBlankEntriesAndTrims) {
  EXPECT_EQ(firstNonEmpty({"  ", "https"}), "https");
  EXPECT_EQ(firstNonEmpty({" word ", "https"}), "word");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(Prompt, PrintsLabelAndReadsTrimmedLinesFromOneReader) {
  std::istringstream in("  first answer \r\nsecond\nlast without newline");
  std::ostringstream out;
  ConsoleReader reader(in);
  EXPECT_EQ(prompt(reader, "Server: ", out), "first answer");
  EXPECT_EQ(out.str(), "Server: ");
  EXPECT_EQ(prompt(reader, "Q2: ", out), "second");
  EXPECT_EQ(prompt(reader, "Q3: ", out), "last without newline");
  EXPECT_EQ(prompt(reader, "Q4: ", out), "");  // end of input is no error
  EXPECT_TRUE(reader.endedEmpty());
}

// A line, its line feed included, may be as long as the bound; one byte more is cut there and
// said to be too long, and the rest stays for the next read.
TEST(ConsoleReader, ReadsLinesUpToTheBound) {
  const std::string longest(kMaxInputLine - 1, 'a');
  std::istringstream in(longest + "\n" + longest + "bc\nnext\n");
  ConsoleReader reader(in);
  std::string line;
  EXPECT_TRUE(reader.readLine(line));
  EXPECT_EQ(line, longest + "\n");
  EXPECT_FALSE(reader.readLine(line));
  EXPECT_TRUE(reader.overlong());
  EXPECT_FALSE(reader.endedEmpty());
  EXPECT_EQ(line.size(), kMaxInputLine);
  EXPECT_TRUE(reader.readLine(line));  // the rest of the long line
  EXPECT_EQ(line, "c\n");
}

}  // namespace
}  // namespace ivra::cli
