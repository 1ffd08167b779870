// restic is judged again before every run that starts it: a folder on its way that changed
// hands after start-up refuses the run before anything is asked of the write-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace ivra::agent {
namespace {

using testing::Harness;

TEST(ResticTrust, EachRunRefusesAResticOthersCouldNowReplace) {
  struct Case {
    const char* command;
    const char* params;
    const char* logged;  // what the log line names
  } cases[] = {
      {"run-now", R"({"cycle":"week"})", "backup week"},
      {"estimate", R"({"storageId":"S1"})", "estimate"},
      {"restore", R"({"storageId":"S1","repoName":"r","snapshot":"latest"})", "restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Harness h;
    h.scriptHappyJob();
    h.scheduleReply(R"({"backupPaths":["/data"]})");
    // restic's folder becomes one that others may write: anyone could swap the program now.
    ASSERT_EQ(::chmod(h.dir.path().c_str(), 0777), 0);
    const std::string why = "refusing restic at " + h.restic.path() + ": folder " + h.dir.path() +
                            " is writable by group or others (mode 0777)";
    h.agent->handleCommand(Context::background(), "C1", c.command,
                           json::decodeWhole(c.params).value());
    ::chmod(h.dir.path().c_str(), 0700);

    for (const std::string& call : h.calls()) {
      EXPECT_TRUE(call == "GET /_ivra/schedule" || call.rfind("POST /_ivra/commands/C1/", 0) == 0)
          << "asked the write-server all the same: " << call;
    }
    const auto reports = h.calls("/_ivra/commands/C1/result");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(R"({"error":")" + why + R"(","result":null,"status":"error"})"),
              std::string::npos)
        << reports[0];
    EXPECT_EQ(h.restic.runs(), 0);
    EXPECT_EQ(h.logs.lines(),
              std::vector<std::string>{std::string(c.logged) + " not started: " + why});
  }
}

}  // namespace
}  // namespace ivra::agent
