// The decision over a Windows security descriptor, from SDDL text; runs on every platform.
#include "platform/access_list.h"

#include <gtest/gtest.h>

#include "platform/access_cases.h"
#include "support/sddl.h"

namespace ivra::platform {
namespace {

TEST(JudgeAccess, OwnerAndEveryEntryThatApplies) {
  for (const auto& c : cases::kAccessCases) {
    SCOPED_TRACE(c.name);
    auto sd = testing::readSDDL(c.sddl);
    ASSERT_TRUE(sd.ok()) << sd.error().message();
    cases::expectVerdict(c, judgeAccess(*sd, c.role, "X"));
  }
}

// The one account of a machine without accounts of its own (Wine) is passed in as trusted.
TEST(JudgeAccess, AlsoTrustedAccounts) {
  auto sd = testing::readSDDL("O:S-1-5-21-0-0-0-1000D:(A;;FA;;;S-1-5-21-0-0-0-1000)(A;;FA;;;SY)");
  ASSERT_TRUE(sd.ok());
  EXPECT_FALSE(judgeAccess(*sd, AccessRole::kProgram, "X").ok());
  EXPECT_TRUE(judgeAccess(*sd, AccessRole::kProgram, "X", {"S-1-5-21-0-0-0-1000"}).ok());
}

// An existing state folder is adopted only when nothing in it belongs to another account: its
// owner could rewrite the list the agent gives it, or has planted the program the agent runs.
TEST(JudgeAdoption, EveryEntryOwnedByTheAdministrators) {
  const std::string state = "C:\\ProgramData\\Ivra\\Agent\\state";
  const std::string bin = state + "\\bin", exe = bin + "\\restic.exe";
  const std::string user = "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;S-1-5-21-1-2-3-1001)";
  const std::string advice = ": another account may have put it there for the agent to run or "
                             "to read; remove " + state + " and install again";
  struct Entry {
    std::string path, sddl;
    bool link = false;
  };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string why;  // "" when adopted
  } cases[] = {
      {"made by the agent (Administrators) and its service (SYSTEM)",
       {{state, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}, {bin, "O:SYD:"}, {exe, "O:BAD:"}},
       ""},
      {"restic.exe from Windows' own installer",
       {{state, "O:BAD:"},
        {exe, "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:"}},
       ""},
      {"a state folder another account made",
       {{state, user}, {exe, "O:BAD:"}},
       state + " is owned by S-1-5-21-1-2-3-1001, not by Administrators, SYSTEM or "
               "TrustedInstaller" + advice},
      {"a restic.exe planted in an administrators' folder",
       {{state, "O:BAD:"}, {bin, "O:BAD:"}, {exe, "O:BUD:"}},
       exe + " is owned by Users (S-1-5-32-545), not by Administrators, SYSTEM or "
             "TrustedInstaller" + advice},
      {"an entry without an owner", {{state, "O:BAD:"}, {bin, "D:"}},
       bin + " is owned by nobody, not by Administrators, SYSTEM or TrustedInstaller" + advice},
      // The owner of a link says nothing about where it leads.
      {"a junction in place of bin", {{state, "O:BAD:"}, {bin, "O:BAD:", true}},
       bin + " is a link or junction (a reparse point), which may lead anywhere" + advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FoundEntry> found;
    for (const Entry& e : c.entries) {
      auto sd = testing::readSDDL(e.sddl);
      ASSERT_TRUE(sd.ok()) << e.sddl << ": " << sd.error().message();
      found.push_back({e.path, e.link, *sd});
    }
    Status st = judgeAdoption(found, state);
    if (c.why.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.why);
    }
  }
}

}  // namespace
}  // namespace ivra::platform
