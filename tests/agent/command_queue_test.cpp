// The command worker and its queue: job commands wait their turn off the loop's thread, a command
// listed again is not carried out again, and a stop answers what still waits.
#include "agent/command_queue.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Harness;
using testing::RecordedRequest;
using testing::Reply;

TEST(CommandQueue, HeldAndLatelyReportedIdsAreNotClaimedAgain) {
  CommandQueue::Clock::time_point t{};
  CommandQueue q(8, std::chrono::minutes(10), [&t] { return t; });
  EXPECT_TRUE(q.claim("A"));
  EXPECT_FALSE(q.claim("A"));  // held: waiting, running or being answered
  q.reported("A", true);
  t += std::chrono::minutes(9);
  EXPECT_FALSE(q.claim("A"));  // a listing that crossed the report
  t += std::chrono::minutes(1);
  EXPECT_TRUE(q.claim("A"));  // long enough: the write-server means it again

  // A report that did not arrive leaves the command to the next listing.
  EXPECT_TRUE(q.claim("B"));
  q.reported("B", false);
  EXPECT_TRUE(q.claim("B"));
}

TEST(CommandQueue, BoundedInOrderAndEmptiedByAStop) {
  CommandQueue q(3);
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(q.push({id, "run-now", nullptr})) << id;
  EXPECT_FALSE(q.push({"4", "run-now", nullptr}));

  Context ctx = Context::background().child();
  auto first = q.next(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "1");
  ctx.cancel();
  EXPECT_FALSE(q.next(ctx));  // stopped: what waits is for the stop to answer
  std::vector<std::string> left;
  for (const auto& c : q.takeWaiting()) left.push_back(c.id);
  EXPECT_THAT(left, ElementsAre("2", "3"));
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(CommandQueue, AStopWakesTheWaitingWorker) {
  CommandQueue q;
  Context ctx = Context::background().child();
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    EXPECT_FALSE(q.next(ctx));
    returned = true;
  });
  ctx.cancel();
  worker.join();
  EXPECT_TRUE(returned);
}

// The status line restic writes as a backup goes on.
std::string statusLine(double percent, std::int64_t bytesDone, std::int64_t totalBytes) {
  return fmt::format(
      R"({{"message_type":"status","percent_done":{},"total_files":80000,"files_done":{},)"
      R"("total_bytes":{},"bytes_done":{},"seconds_remaining":600}})"
      "\n",
      percent, static_cast<std::int64_t>(percent * 80000), totalBytes, bytesDone);
}

const char* kSummary =
    R"({"message_type":"summary","files_new":1,"data_added":10,"snapshot_id":"s1"})"
    "\n";

// The report a command sent, as "status|result|error" from its request body.
std::vector<std::string> reportsOf(const Harness& h, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& c : h.calls("/_ivra/commands/" + id + "/result")) {
    out.push_back(c.substr(c.find(' ', 5) + 1));
  }
  return out;
}

// The write-server lists `listing(poll)` at each poll, counting from 1.
void listCommands(Harness& h, std::atomic<int>& polls,
                  std::function<std::string(int poll)> listing) {
  h.server.on("GET", "/_ivra/commands", [&polls, listing](const RecordedRequest&, Reply& r) {
    r = Reply::json(R"({"commands":[)" + listing(++polls) + "]}");
  });
}

std::string runNow(const std::string& id, const std::string& storage = "") {
  return R"({"id":")" + id + R"(","command":"run-now","params":{"storageId":")" + storage +
         R"("}})";
}

// Backups that open their job and then hold restic after its first status line, until the test
// releases them.
void holdBackups(Harness& h) {
  h.scriptHappyJob();
  h.scheduleReply(R"({"backupPaths":["/data"]})");
  h.restic.setStdout(statusLine(0.1, 10, 100));
  h.restic.setSteps({kSummary});
}

TEST(CommandWorker, ListdirIsAnsweredWhileTheBackupRunsAndARelistedRunNowRunsOnce) {
  std::atomic<int> polls{0};
  Harness h;
  holdBackups(h);
  // The run-now on every poll, as a write-server lists it until its report arrives; from the
  // third poll a listdir behind it, also on every poll.
  listCommands(h, polls, [&h](int poll) {
    std::string list = runNow("R");
    if (poll >= 3) {
      list += R"(,{"id":"L","command":"listdir","params":{"path":")" + h.dir.path() + R"("}})";
    }
    return list;
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  ASSERT_TRUE(h.restic.waitForRuns(1));
  const bool listed = h.waitForCalls("/_ivra/commands/L/result", 1);
  const bool runNowOpen = reportsOf(h, "R").empty();
  h.restic.release(1);
  const bool ran = h.waitForCalls("/_ivra/commands/R/result", 1);
  // A few polls more, each still listing both.
  const int after = polls.load();
  const bool polled = testing::eventually([&] { return polls.load() >= after + 3; });
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(listed && ran && polled);
  EXPECT_TRUE(runNowOpen) << "the listdir waited for the backup";
  EXPECT_EQ(h.restic.runs(), 1);
  EXPECT_THAT(reportsOf(h, "R"),
              ElementsAre(R"({"error":"","result":{"ran":true},"status":"done"})"));
  EXPECT_EQ(reportsOf(h, "L").size(), 1u);
  EXPECT_EQ(h.calls("/_ivra/jobs/J1/end").size(), 1u);
}

// Answered on the loop's thread, a listdir is held and let go like the worker's commands: a
// report the write-server did not take leaves it to the next listing, one it took does not.
TEST(CommandLoop, AListdirWhoseReportWasLostIsAnsweredAtTheNextListing) {
  std::atomic<int> polls{0}, results{0};
  Timing t = testing::fastTiming();
  t.requestLimit = std::chrono::milliseconds(200);
  Harness h(t);
  listCommands(h, polls, [&h](int) {
    return R"({"id":"L","command":"listdir","params":{"path":")" + h.dir.path() + R"("}})";
  });
  h.server.on("POST", "/_ivra/commands/L/result", [&results](const RecordedRequest&, Reply& r) {
    r = Reply::json("{}");
    if (results++ == 0) r.delay = std::chrono::seconds(2);  // the first never reaches the agent
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  const bool again = h.waitForCalls("/_ivra/commands/L/result", 2);
  const int after = polls.load();
  const bool polled = testing::eventually([&] { return polls.load() >= after + 3; });
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(again && polled);
  EXPECT_EQ(reportsOf(h, "L").size(), 2u);
}

TEST(CommandWorker, EightWaitAndRunInOrderTheNinthIsRefusedAtOnce) {
  std::atomic<int> polls{0};
  Harness h;
  holdBackups(h);
  std::atomic<bool> more{false};
  listCommands(h, polls, [&more](int) {
    std::string list = runNow("R0", "S0");
    if (more) {
      for (int i = 1; i <= 9; ++i) {
        list += "," + runNow("R" + std::to_string(i), "S" + std::to_string(i));
      }
    }
    return list;
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  ASSERT_TRUE(h.restic.waitForRuns(1));
  more = true;
  const bool refused = h.waitForCalls("/_ivra/commands/R9/result", 1);
  const bool heldMeanwhile = h.restic.runs() == 1;
  const StatusRecord waitingRecord = h.agent->status->record();
  h.restic.release(1);
  const bool allRan = h.waitForCalls("/_ivra/commands/R8/result", 1);
  ctx.cancel();
  loop.join();
  ASSERT_TRUE(refused && allRan);
  EXPECT_TRUE(heldMeanwhile);
  EXPECT_THAT(reportsOf(h, "R9"),
              ElementsAre(R"({"error":"agent busy: 8 commands waiting","result":null,)"
                          R"("status":"error"})"));
  std::vector<WaitingCommand> waiting;
  std::vector<std::string> starts = {R"(POST /_ivra/jobs {"kind":"day","storageId":"S0"})"};
  for (int i = 1; i <= 8; ++i) {
    waiting.push_back({"R" + std::to_string(i), "run-now"});
    starts.push_back(R"(POST /_ivra/jobs {"kind":"day","storageId":"S)" + std::to_string(i) +
                     R"("})");
  }
  EXPECT_EQ(waitingRecord.waiting, waiting);
  ASSERT_TRUE(waitingRecord.currentCommand);
  EXPECT_EQ(waitingRecord.currentCommand->id, "R0");
  std::vector<std::string> jobStarts;
  for (const auto& c : h.calls("/_ivra/jobs")) {
    if (c.rfind("POST /_ivra/jobs {", 0) == 0) jobStarts.push_back(c);
  }
  EXPECT_THAT(jobStarts, ElementsAreArray(starts));
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(reportsOf(h, "R" + std::to_string(i)).size(), 1u) << i;
  EXPECT_TRUE(h.agent->status->record().waiting.empty());
}

TEST(CommandWorker, AStopAnswersEveryWaitingCommand) {
  std::atomic<int> polls{0};
  Harness h;
  holdBackups(h);  // never released: the stop ends it
  listCommands(h, polls, [](int poll) {
    return poll == 1 ? runNow("R0") + "," + runNow("R1") + R"(,{"id":"E","command":"estimate"},)" +
                           runNow("R2")
                     : std::string();
  });
  Context ctx = Context::background().child();
  std::thread loop([&] { h.agent->commandLoop(ctx); });
  ASSERT_TRUE(h.restic.waitForRuns(1));
  ASSERT_TRUE(testing::eventually([&] { return h.agent->queue.waiting() == 3; }));
  ctx.cancel();
  loop.join();  // returns only once everything is answered and the job has ended
  for (const char* id : {"R1", "E", "R2"}) {
    EXPECT_THAT(reportsOf(h, id),
                ElementsAre(R"({"error":"agent stopping","result":null,"status":"error"})"))
        << id;
  }
  EXPECT_EQ(reportsOf(h, "R0").size(), 1u);
  EXPECT_EQ(h.calls("/_ivra/jobs/J1/end").size(), 1u);
}

}  // namespace
}  // namespace ivra::agent
