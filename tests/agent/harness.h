// One agent wired to an in-process fake write-server (mutual TLS) and a fake restic, with the
// product's intervals shortened to milliseconds and every log line captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/fake_restic.h"
#include "support/fake_write_server.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ivra::testing {

// The messages of the process log, without their date and time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Waits until some line satisfies pred; false at the deadline.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Fast intervals for the loops; the request time limit stays generous for slow sanitizer runs.
Timing fastTiming();

// The stats object an EndJob carries when restic ran without a summary.
inline constexpr const char* kZeroStats =
    R"({"files_new":0,"files_changed":0,"bytes_added":0,"snapshot_id":"","duration":0})";

// Scripted handlers run on the server's threads and may still be answering an abandoned request
// when a test ends: whatever they capture must be declared before the Harness, so the server
// stops before it goes away.
struct Harness {
  explicit Harness(Timing timing = fastTiming());
  ~Harness();

  TempDir dir;
  TestPki pki;
  FakeWriteServer server;
  FakeRestic restic;
  config::Config cfg;
  Timing timing;
  std::unique_ptr<agent::Agent> agent;
  LogCapture logs;

  // Answers a job start with job J1 in /repos/abc, the password "pw", keepalives with no
  // abort, and every report and end with 200.
  void scriptHappyJob();
  // The schedule reply's body.
  void scheduleReply(const std::string& body);
  // restic prints one summary line and exits with `code`.
  void resticSummary(const std::string& snapshot, int code = 0);

  // Each request as "METHOD path" followed by " body" when there is one.
  std::vector<std::string> calls() const;
  // Only the requests whose path starts with prefix.
  std::vector<std::string> calls(const std::string& prefix) const;
  // Waits until n requests whose path starts with prefix have arrived.
  bool waitForCalls(const std::string& prefix, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

}  // namespace ivra::testing
