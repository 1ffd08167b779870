#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "data_dir.h"
#include "harness.h"
#include "platform/fs.h"

namespace ivra::agent {
namespace {

using testing::Harness;

TEST(Run, StartUpFailureIsReturnedWithoutALogLine) {
  Harness h;
  config::Config cfg = h.cfg;
  cfg.KeyPath = h.dir.file("missing.key");
  Status st = agent::Run(std::make_shared<const config::Config>(cfg), h.timing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("load client cert/key: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(h.logs.lines().empty());
}

TEST(Run, LogsTheStartToAgentLogAndRunsBothLoopsUntilStopped) {
  Harness h;
  h.restic.setVersion("0.17.3");
  h.scheduleReply(R"({"schedule":null})");
  h.server.reply("GET", "/_ivra/commands", testing::Reply::json(R"({"commands":[]})"));
  Context stop = Context::background().child();
  Status result;
  std::thread run(
      [&] { result = agent::Run(std::make_shared<const config::Config>(h.cfg), h.timing, stop); });
  const std::string started = "ivra-agent started (client client-1, write-server " +
                              h.server.baseURL() + ", restic " + h.restic.path() + ")";
  bool logged = h.logs.waitForLine(started);
  bool polled = h.waitForCalls("/_ivra/commands", 2) && h.waitForCalls("/_ivra/schedule", 1);
  stop.cancel();
  run.join();
  EXPECT_TRUE(logged);
  EXPECT_TRUE(polled);
  EXPECT_TRUE(result.ok());
  auto file = platform::readFile(testing::testDataDir() + "/agent.log");
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find(" " + started + "\n"), std::string::npos);
}

}  // namespace
}  // namespace ivra::agent
