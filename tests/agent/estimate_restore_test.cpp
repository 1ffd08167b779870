/*
 * Drives the agent's estimate and restore commands through handleCommand and checks the requests
 * they make, the report they send and the command line restic gets. Each table row builds its own
 * Harness, scripts the replies of a run that goes well, lets the row's setup replace the one it is
 * about, and compares the calls in their exact order. Where storage was granted, its release comes
 * after the report, even when the command failed. The last test runs the command on a second
 * thread, so that it can be cancelled while restic is still running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

namespace ivra::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Harness;
using testing::Reply;

// Every request but the refresh of the paths, with bodies.
std::vector<std::string> callsAfterRefresh(const Harness& h) {
  // Only a refresh at the very front is dropped. A second one, or one made later in the command,
  // stays in the list and fails the comparison.
  auto calls = h.calls();
  if (!calls.empty() && calls.front() == "GET /_ivra/schedule") calls.erase(calls.begin());
  return calls;
}

// The rows follow the command from its first possible failure to its success. The password is
// asked for only after a grant, and a release appears only in the rows that got one.
TEST(Estimate, OutcomeTable) {
  const char* report = "POST /_ivra/commands/E1/result ";
  struct Case {
    const char* name;
    const char* params;
    std::vector<std::string> paths;  // sent by the write-server
    // Runs after the default replies are scripted, so a reply set here for the same method and
    // path takes over.
    std::function<void(Harness&)> setup;
    std::vector<std::string> calls;
  } cases[] = {
      {"no paths",
       "{}",
       {},
       [](Harness&) {},
       {std::string(report) +
        R"({"error":"no source paths configured","result":null,"status":"error"})"}},
      {"waiting with reason",
       R"({"storageId":"S1"})",
       {"/data"},
       [](Harness& h) {
         // Waiting is an ordinary answer, not a failed request: the reason goes into the report,
         // and with nothing granted there is neither a password request nor a release.
         h.server.reply("POST", "/_ivra/estimate",
                        Reply::json(R"({"waiting":true,"reason":"tape offline"})"));
       },
       {R"(POST /_ivra/estimate {"kind":"day","storageId":"S1"})",
        std::string(report) +
            R"({"error":"waiting for storage: tape offline","result":null,"status":"error"})"}},
      {"waiting without reason",
       R"({"cycle":"month"})",
       {"/data"},
       [](Harness& h) {
         // Without a reason the message still ends in a colon and a space. This row also shows
         // that the cycle parameter is sent as the kind; the rows without one send "day".
         h.server.reply("POST", "/_ivra/estimate", Reply::json(R"({"waiting":true})"));
       },
       {R"(POST /_ivra/estimate {"kind":"month"})",
        std::string(report) +
            R"({"error":"waiting for storage: ","result":null,"status":"error"})"}},
      {"password fails, the granted storage is released",
       R"({"storageId":"S1"})",
       {"/data"},
       [](Harness& h) { h.server.reply("GET", "/_ivra/password", Reply::text(500)); },
       {R"(POST /_ivra/estimate {"kind":"day","storageId":"S1"})", "GET /_ivra/password",
        std::string(report) +
            R"({"error":"password: 500 Internal Server Error","result":null,"status":"error"})",
        R"(POST /_ivra/release {"storageId":"S2"})"}},
      {"dry run fails",
       "{}",
       {"/data"},
       [](Harness& h) {
         // What restic wrote to standard error is appended to its exit status in the report,
         // without the line feed.
         h.restic.setStderr("Fatal: no repo\n");
         h.restic.setExitCode(1);
       },
       {R"(POST /_ivra/estimate {"kind":"day"})", "GET /_ivra/password",
        std::string(report) +
            R"({"error":"restic backup failed: exit status 1: Fatal: no repo","result":null,)"
            R"("status":"error"})",
        R"(POST /_ivra/release {"storageId":"S2"})"}},
      {"success with exit status 3",
       R"({"cycle":"continuous"})",
       {"/data"},
       [](Harness& h) { h.resticSummary("s", 3); },
       {R"(POST /_ivra/estimate {"kind":"continuous"})", "GET /_ivra/password",
        std::string(report) +
            R"({"error":"","result":{"bytes":1234,"filesNew":2},"status":"done"})",
        R"(POST /_ivra/release {"storageId":"S2"})"}},
      {"empty answer counts as granted",
       "{}",
       {"/data"},
       [](Harness& h) {
         // An empty body has no waiting flag, so the command goes on. It has no storageId either,
         // and the release therefore carries an empty one.
         h.server.reply("POST", "/_ivra/estimate", Reply::text(200, ""));
         h.resticSummary("s");
       },
       {R"(POST /_ivra/estimate {"kind":"day"})", "GET /_ivra/password",
        std::string(report) +
            R"({"error":"","result":{"bytes":1234,"filesNew":2},"status":"done"})",
        R"(POST /_ivra/release {"storageId":""})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    // The paths reach the agent only through the schedule reply, so the first row's empty list is
    // what makes that command fail before it asks for an estimate.
    h.scheduleReply(json::encode(json::Sorted{{"backupPaths", c.paths}}));
    // The grant names S2 while rows ask for S1 or for none: the S2 in the release shows that the
    // id comes from the answer, not from the command's parameters.
    h.server.reply("POST", "/_ivra/estimate",
                   Reply::json(R"({"repoPath":"/repos/s2","storageId":"S2"})"));
    c.setup(h);
    h.agent->handleCommand(Context::background(), "E1", "estimate",
                           json::decodeWhole(c.params).value());
    // Order counts as much as content here, since the report has to come before the release.
    EXPECT_THAT(callsAfterRefresh(h), ElementsAreArray(c.calls));
    // A failed command is told to the write-server in its report and leaves no line in the log.
    EXPECT_TRUE(h.logs.lines().empty());
  }
}

// The repository is the server's base URL followed by the repoPath of the grant. The source paths
// come after "--", in the order the schedule gave them, so restic cannot take one for an option.
TEST(Estimate, DryRunAgainstTheGrantedRepository) {
  Harness h;
  h.scriptHappyJob();
  h.scheduleReply(R"({"backupPaths":["/data","/more"]})");
  h.server.reply("POST", "/_ivra/estimate",
                 Reply::json(R"({"repoPath":"/repos/s2","storageId":"S2"})"));
  h.agent->handleCommand(Context::background(), "E1", "estimate", json::Value::object());
  EXPECT_THAT(
      h.restic.argv(),
      ElementsAre("-r", "rest:" + h.server.baseURL() + "/repos/s2", "--cacert", h.pki.caCert,
                  "--tls-client-cert", h.pki.clientPem, "backup", "--json", "--tag", "ivra-agent",
                  "--dry-run", "--cleanup-cache", "--", "/data", "/more"));
}

// A missing parameter and one of the wrong type end the same way, before any request but the
// report. From the mount on, the rows differ only in the reply or the restic result that their
// setup changes.
TEST(Restore, OutcomeTable) {
  const std::string report = "POST /_ivra/commands/R1/result ";
  // Passes the parameter check; the rows that are to get as far as the mount share it.
  const std::string good = R"({"storageId":"st1","repoName":"r1","snapshot":"abc"})";
  struct Case {
    const char* name;
    std::string params;
    std::function<void(Harness&)> setup;
    std::vector<std::string> calls;
  } cases[] = {
      {"snapshot missing",
       R"({"storageId":"st1","repoName":"r1"})",
       [](Harness&) {},
       {report + R"({"error":"missing storageId/repoName/snapshot","result":null,)"
                 R"("status":"error"})"}},
      {"snapshot a number",
       R"({"storageId":"st1","repoName":"r1","snapshot":5})",
       [](Harness&) {},
       {report + R"({"error":"missing storageId/repoName/snapshot","result":null,)"
                 R"("status":"error"})"}},
      {"forbidden storage",
       good,
       [](Harness& h) { h.server.reply("POST", "/_ivra/mount", Reply::text(403)); },
       {R"(POST /_ivra/mount {"storageId":"st1"})",
        report + R"({"error":"forbidden storage","result":null,"status":"error"})"}},
      {"storage waiting",
       good,
       [](Harness& h) {
         // The body decides, not the status: a 503 that says waiting is reported as waiting for
         // storage and not as an HTTP error.
         h.server.reply("POST", "/_ivra/mount", Reply::json(R"({"waiting":true})", 503));
       },
       {R"(POST /_ivra/mount {"storageId":"st1"})",
        report + R"({"error":"waiting for storage","result":null,"status":"error"})"}},
      {"password fails",
       good,
       [](Harness& h) { h.server.reply("GET", "/_ivra/password", Reply::text(500)); },
       {R"(POST /_ivra/mount {"storageId":"st1"})", "GET /_ivra/password",
        report +
            R"({"error":"password: 500 Internal Server Error","result":null,"status":"error"})",
        R"(POST /_ivra/release {"storageId":"st1"})"}},
      {"restic exit status 3 fails a restore",
       good,
       [](Harness& h) {
         // With nothing on standard error, the message takes its detail from standard output. Exit
         // status 3, which an estimate accepts, is a failure here.
         h.restic.setStdout("restoring\n");
         h.restic.setExitCode(3);
       },
       {R"(POST /_ivra/mount {"storageId":"st1"})", "GET /_ivra/password",
        report + R"({"error":"restic restore failed: exit status 3: restoring","result":null,)"
                 R"("status":"error"})",
        R"(POST /_ivra/release {"storageId":"st1"})"}},
      {"success",
       good,
       [](Harness&) {},
       {R"(POST /_ivra/mount {"storageId":"st1"})", "GET /_ivra/password",
        report + R"({"error":"","result":{"restored":true},"status":"done"})",
        R"(POST /_ivra/release {"storageId":"st1"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    // This reply grants the storage but names no repository, since a restore takes that from its
    // own parameters.
    h.server.reply("POST", "/_ivra/mount", Reply::json(R"({"waiting":false})"));
    c.setup(h);
    h.agent->handleCommand(Context::background(), "R1", "restore",
                           json::decodeWhole(c.params).value());
    EXPECT_THAT(h.calls(), ElementsAreArray(c.calls));  // no path refresh before a restore
    EXPECT_TRUE(h.logs.lines().empty());
  }
}

// In the first row the number and the null among the paths are skipped, the target with a space
// stays one argument, and "--" keeps the snapshot "-abc" from being read as an option. In the
// second, paths is a string and not a list, so there is no --include, and the empty target becomes
// "/".
TEST(Restore, CommandLineFromTheParameters) {
  struct Case {
    const char* params;
    std::vector<std::string> tail;  // after the global options
  } cases[] = {
      {R"({"storageId":"st1","repoName":"r1","snapshot":"-abc",)"
       R"("paths":["C:\\Users\\a",5,null,"D:\\x"],"target":"/restore here"})",
       {"restore", "--json", "--target", "/restore here", "--include", "C:\\Users\\a", "--include",
        "D:\\x", "--", "-abc"}},
      {R"({"storageId":"st1","repoName":"r1","snapshot":"abc","paths":"/one","target":""})",
       {"restore", "--json", "--target", "/", "--", "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Harness h;
    h.scriptHappyJob();
    h.server.reply("POST", "/_ivra/mount", Reply::json(R"({"waiting":false})"));
    h.agent->handleCommand(Context::background(), "R1", "restore",
                           json::decodeWhole(c.params).value());
    // The global options are the same for each row; the repository is made of storageId and
    // repoName, here /st1/r1.
    std::vector<std::string> want = {"-r",
                                     "rest:" + h.server.baseURL() + "/st1/r1",
                                     "--cacert",
                                     h.pki.caCert,
                                     "--tls-client-cert",
                                     h.pki.clientPem};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_THAT(h.restic.argv(), ElementsAreArray(want));
  }
}

// A stop (the run's context cancelled) during restic's run ends the command, and the storage
// granted for it still goes back to the write-server, on a fresh deadline of its own.
TEST(StorageLease, StopDuringTheRunStillReleasesTheStorage) {
  struct Case {
    const char* name;
    const char* params;
  } cases[] = {
      {"restore", R"({"storageId":"st1","repoName":"r1","snapshot":"abc"})"},
      {"estimate", R"({"storageId":"st1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.scriptHappyJob();
    h.scheduleReply(R"({"backupPaths":["/data"]})");
    h.server.reply("POST", "/_ivra/mount", Reply::json(R"({"waiting":false})"));
    // Both grants are for st1, so one check of the release at the end fits either command.
    h.server.reply("POST", "/_ivra/estimate",
                   Reply::json(R"({"repoPath":"/repos/s1","storageId":"st1"})"));
    // The fake restic does not finish by itself, so it is the cancel that ends the run.
    h.restic.setHang(true);
    Context stop = Context::background().child();
    // handleCommand blocks until the command is over, so it needs a thread of its own while this
    // one cancels.
    std::thread command(
        [&] { h.agent->handleCommand(stop, "C1", c.name, json::decodeWhole(c.params).value()); });
    // Kept for later instead of asserted at once: a failed assertion would leave the test with the
    // thread not joined, and that ends the whole process.
    const bool started = h.restic.waitForRuns(1);
    stop.cancel();
    command.join();
    ASSERT_TRUE(started);
    auto calls = h.calls();
    // An assertion, because back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), R"(POST /_ivra/release {"storageId":"st1"})");
  }
}

}  // namespace
}  // namespace ivra::agent
