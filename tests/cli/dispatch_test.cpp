// The dispatch table's contract, over a table of its own: a command ends with the exit status it
// chooses, and flags it does not take never reach it.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"

namespace ivra::cli {
namespace {

TEST(Dispatch, ACommandEndsWithItsOwnStatusAndOnlyItsFlagsReachIt) {
  int runs = 0;
  std::vector<std::string> seen;
  // Both handlers record into runs and seen by reference. The first row has its flags checked
  // against its list; the second accepts anything.
  const std::vector<CommandRow> table = {
      {{"check"},
       CommandRow::Args::kFlags,
       {{"quiet", "", "print nothing"}},
       "look",
       "Looks.",
       "0  fine\n3  problems",
       [&](const std::vector<std::string>& args, Console&) {
         ++runs;
         seen = args;
         // One handler gives both endings: without arguments status 3 and no message, with --quiet
         // status 4 and an error line.
         return args.empty() ? Outcome::exit(3) : Outcome::failed(Error("not ready"), 4);
       }},
      {{"plain"}, CommandRow::Args::kIgnored, {}, "", "", "0  always",
       [&](const std::vector<std::string>& args, Console&) {
         ++runs;
         seen = args;
         return Outcome(OkStatus());
       }},
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    int runs;
    std::vector<std::string> seen;
  } cases[] = {
      {{"check"}, 3, "", 1, {}},
      {{"check", "--quiet"}, 4, "error: not ready\n", 1, {"--quiet"}},
      {{"check", "--quiet", "--loud=1"}, 2,
       "error: check does not take the flag --loud (see 'ivra-agent check --help')\n", 0, {}},
      {{"check", "-h"}, 0, "", 0, {}},
      {{"plain", "--anything", "word"}, 0, "", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    runs = 0;
    // A marker no case expects, so a handler that received no arguments differs from one that
    // never ran. For plain, seen must end up empty: the ignored words are not handed over.
    seen = {"unset"};
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err};
    EXPECT_EQ(dispatch(table, c.args, console), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(runs, c.runs);
    if (c.runs > 0) {
      EXPECT_EQ(seen, c.seen);
    }
  }
  std::istringstream in;
  std::ostringstream out, err;
  Console console{in, out, err};
  EXPECT_EQ(dispatch(table, {"check", "--help"}, console), 0);
  EXPECT_EQ(out.str(), commandHelp(table, "check"));
  EXPECT_NE(out.str().find("  --quiet"), std::string::npos) << out.str();
  // Each line of the row's status text is printed indented by two spaces.
  EXPECT_NE(out.str().find("  3  problems\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace ivra::cli
