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
    Status st = judgeAccess(*sd, c.role, "X");
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message().rfind(std::string("X ") + c.why, 0), 0u)
          << st.error().message();
    }
  }
}

// The one account of a machine without accounts of its own (Wine) is passed in as trusted.
TEST(JudgeAccess, AlsoTrustedAccounts) {
  auto sd = testing::readSDDL("O:S-1-5-21-0-0-0-1000D:(A;;FA;;;S-1-5-21-0-0-0-1000)(A;;FA;;;SY)");
  ASSERT_TRUE(sd.ok());
  EXPECT_FALSE(judgeAccess(*sd, AccessRole::kProgram, "X").ok());
  EXPECT_TRUE(judgeAccess(*sd, AccessRole::kProgram, "X", {"S-1-5-21-0-0-0-1000"}).ok());
}

}  // namespace
}  // namespace ivra::platform
