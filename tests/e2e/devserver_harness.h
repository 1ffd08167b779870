// Starts the real ivra-devserver for an end-to-end test and talks to its control port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "support/helpers.h"
#include "util/json.h"

namespace ivra::e2e {

// Path of the built ivra-devserver.
std::string devServerPath();

struct DevServerInfo {
  std::string url;  // https://127.0.0.1:PORT, the machines' port
  int port = 0;
  std::string controlUrl;  // http://127.0.0.1:PORT
  int controlPort = 0;
  std::string controlToken;
  std::string caCertPath;  // the dev server's CA (also handed out at enrollment)
  std::string fingerprint;
  std::string stateDir;
  std::string adminUser, adminPassword;
  pid_t pid = -1, rclonePid = -1;
};

class DevServer {
 public:
  // Starts it on free ports with its state in `stateDir` and waits for its ready line.
  // Throws std::runtime_error when it does not come up within a minute.
  static std::unique_ptr<DevServer> start(const std::string& stateDir,
                                          const std::string& adminUser = "admin",
                                          const std::string& adminPassword = "e2e-admin-pw");
  ~DevServer();  // stop()
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const DevServerInfo& info() const { return info_; }

  // SIGTERM, waits for the exit (SIGKILL after `grace`). Returns the waitpid status, -1 when it
  // was stopped already.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

  // One control call; returns the status and the parsed reply (null when it is not JSON).
  std::pair<int, json::Value> control(const std::string& method, const std::string& path,
                                      const std::string& body = "") const;
  // Polls a GET on the control port until `pred` holds or `timeout` passes.
  template <typename Pred>
  bool waitFor(const std::string& path, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return testing::eventually(
        [&] {
          auto [status, v] = control("GET", path);
          return status == 200 && pred(v);
        },
        timeout, std::chrono::milliseconds(50));
  }

  // Everything it wrote to standard output and error so far (for failure messages).
  std::string output() const;

 private:
  DevServer() = default;
  devserver::Child child_;
  std::thread drain_;
  DevServerInfo info_;
  struct Log;
  std::shared_ptr<Log> log_;
};

struct ProgramRun {
  int exitCode = -1;   // -1 when it did not end by itself in time or was killed by a signal
  std::string output;  // standard output and error together
};

// Runs a program to its end with extra environment variables (killed after `timeout`).
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::minutes(3));

}  // namespace ivra::e2e
