// The restic repositories: `rclone serve restic` as a child on a loopback port, reachable only
// with credentials made at start, holding its data in the state folder.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "child.h"
#include "util/result.h"

namespace ivra::devserver {

class Repos {
 public:
  struct Options {
    std::string dataDir;
    std::string configFile;         // rclone's own, so a person's rclone remotes play no part
    std::string rclone = "rclone";  // looked up on PATH
    std::string restic = "restic";
    bool verbose = false;  // pass rclone's lines through to standard error
  };

  Repos() = default;
  ~Repos();  // stop()
  Repos(const Repos&) = delete;
  Repos& operator=(const Repos&) = delete;

  // Starts rclone and waits until it serves.
  Status start(const Options& options);
  // Stops rclone (SIGTERM, then SIGKILL) and reaps it. Idempotent.
  void stop();

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // The Authorization header value rclone expects.
  const std::string& authorization() const { return authorization_; }

  // Creates the repository at `path` (such as /c1/st1/main) with `password` unless it exists.
  Status ensure(const std::string& path, const std::string& password);

 private:
  Options options_;
  std::string resticPath_;
  Child child_;
  std::thread drain_;
  int port_ = 0;
  std::string user_, pass_, authorization_;
  std::mutex initMu_;
};

}  // namespace ivra::devserver
