/*
 * Puts one agent together with a fake write-server, a fake restic and its own certificates, and
 * gives tests the means to script replies and to look at requests and log lines. The server and
 * the log sink work on other threads than the test, so checks either wait with a deadline or look
 * once the agent's work is done.
 */
#include "harness.h"

#include <thread>

#include "data_dir.h"
#include "util/log.h"

namespace ivra::testing {

namespace {
// Ten characters of date, a space, eight of time and a space make 20.
constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD HH:MM:SS "
}

LogCapture::LogCapture() {
  // The sink keeps this pointer, so the object must stay where it is until its destructor has
  // removed the sink.
  log::setSink([this](const std::string& text) {
    // The minimum keeps substr from throwing on a text shorter than the stamp; such a text gives
    // an empty message.
    std::string msg = text.substr(std::min(kStampLength, text.size()));
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(msg));
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { log::setSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Lines logged before the call count too. pred runs with the mutex held, so it must neither log
// nor call lines().
bool LogCapture::waitFor(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (pred(l)) return true;
    }
    return false;
  });
}

bool LogCapture::waitForLine(const std::string& line, std::chrono::milliseconds limit) const {
  return waitFor([&](const std::string& l) { return l == line; }, limit);
}

// Each Max is four times its starting interval, which leaves room for a back-off to show.
Timing fastTiming() {
  using std::chrono::milliseconds;
  Timing t;
  t.commandPoll = milliseconds(20);
  t.schedulePass = milliseconds(40);
  t.keepalive = milliseconds(25);
  t.continuousGap = milliseconds(400);
  t.pollFailureLine = milliseconds(300);
  t.commandPollMax = milliseconds(80);
  t.schedulePassMax = milliseconds(160);
  t.kindRetryFirst = milliseconds(40);
  t.kindRetryMax = milliseconds(160);
  return t;
}

Harness::Harness(Timing t)
    : pki(TestPki::create(dir.path())), server(pki), restic(dir.path()), timing(t) {
  // Has to come before the agent is built, as the state folder's path is fixed on first use.
  testDataDir();
  cfg.WriteBaseURL = server.baseURL();
  cfg.ClientID = "client-1";
  cfg.CAPath = pki.caCert;
  cfg.CertPath = pki.clientCert;
  cfg.KeyPath = pki.clientKey;
  cfg.TLSClientPath = pki.clientPem;
  cfg.ResticPath = restic.path();
  auto client = api::Client::New(cfg, timing);
  if (!client) throw std::runtime_error(client.error().message());
  // The agent gets a copy of cfg, so changing the harness's cfg afterwards has no effect on it.
  agent = std::make_unique<agent::Agent>(std::make_shared<const config::Config>(cfg),
                                         std::move(*client), restic.path(), timing);
}

Harness::~Harness() {
  agent.reset();  // closes the client's kept-alive connections, so the server stops at once
  server.stop();
}

void Harness::scriptHappyJob() {
  server.reply("POST", "/_ivra/jobs", Reply::json(R"({"jobId":"J1","repoPath":"/repos/abc"})"));
  server.reply("GET", "/_ivra/password", Reply::text(200, "pw"));
  server.reply("POST", "/_ivra/jobs/J1/keepalive", Reply::json(R"({"abort":false})"));
  server.reply("POST", "/_ivra/jobs/J1/end", Reply::text(200));
}

void Harness::scheduleReply(const std::string& body) {
  server.reply("GET", "/_ivra/schedule", Reply::json(body));
}

void Harness::resticSummary(const std::string& snapshot, int code) {
  // The status line comes first, so a reader has to pass over it to find the summary.
  restic.setStdout(
      "{\"message_type\":\"status\",\"percent_done\":0.5}\n"
      "{\"message_type\":\"summary\",\"files_new\":2,\"files_changed\":1,"
      "\"data_added\":1234,\"total_duration\":1.5,\"snapshot_id\":\"" +
      snapshot + "\"}\n");
  restic.setExitCode(code);
}

std::vector<std::string> Harness::calls() const { return calls(""); }

std::vector<std::string> Harness::calls(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    // Searching at position 0 only makes this a test for the start of the path; an empty prefix
    // matches every request.
    if (r.path.rfind(prefix, 0) != 0) continue;
    out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

bool Harness::waitForCalls(const std::string& prefix, std::size_t n,
                           std::chrono::milliseconds limit) const {
  // Counts from the start of the harness, so requests that came before this call are included.
  return eventually([&] { return calls(prefix).size() >= n; }, limit);
}

}  // namespace ivra::testing
