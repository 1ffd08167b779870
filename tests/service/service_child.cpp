// A stand-in for "ivra-agent run" under systemd: serves with RunService and prints every status
// report, so a test can stop it with a signal and watch what the service manager would see.
//   service_child busy          the agent works until the stop cancels its context
//   service_child agent-ends    the agent's start-up fails at once
//   service_child no-config     agent.json cannot be loaded
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "config/config.h"
#include "service/service.h"

namespace {
// One whole line per call: the reporter's thread and the agent's write at the same time, and
// stdio locks the stream for each call where two `<<` of a line could interleave.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace ivra;
  std::string mode = argc > 1 ? argv[1] : "";
  say("pid " + std::to_string(::getpid()));

  service::Hooks hooks;
  hooks.onStatus = [](const service::ServiceStatus& s) {
    say("status " + service::describe(s));
  };
  hooks.load = [mode]() -> Result<config::Config> {
    if (mode == "no-config") return config::loadFrom("/nonexistent/ivra-test/agent.json");
    return config::Config{};
  };
  hooks.run = [mode](const config::Config&, Context ctx) -> Status {
    if (mode == "agent-ends") return Error("client certificate: open client.key: no such file");
    // Busy until the stop cancels its context; then it says so, which the test sees before the
    // final report when the service waited for it. (A wait on a condition rather than a sleep:
    // ThreadSanitizer holds back a signal that lands on a sleeping thread until the sleep ends.)
    ctx.wait();
    say("agent stopped");
    return OkStatus();
  };

  Status s = service::RunService(hooks);
  if (!s) {
    std::cerr << "error: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}
