// Child processes of the dev server: rclone for the whole run, restic for a moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace ivra::devserver {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is a path; never searched on PATH
  // Added to (or replacing) the dev server's own environment. Values may be secrets.
  std::vector<std::pair<std::string, std::string>> env;
};

// A running child whose standard output and error share one pipe. The child gets SIGTERM if the
// dev server dies without stopping it, so nothing outlives an unclean end.
class Child {
 public:
  static Result<Child> start(const ChildSpec& procSpec);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // stop()

  pid_t pid() const { return pid_; }
  // The read end of the output pipe (-1 once closed). Owned by the Child.
  int outputFd() const { return out_; }

  // Reads whatever output arrives until the child closes the pipe or `deadline` passes.
  // Returns false on timeout.
  bool readAll(std::string& into, std::chrono::steady_clock::time_point deadline);

  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it. Returns the exit
  // status as waitpid gives it, or -1 when there was no child. Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Like stop(), but leaves the output pipe open for a reader that is still draining it.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the child to end by itself until `deadline`, then stops it. Returns the
  // waitpid status.
  int wait(std::chrono::steady_clock::time_point deadline);

 private:
  void closeOutput();
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a child to its end (killed when `timeout` passes). On success returns its output; an exit
// status other than 0 is an error whose message carries the tail of the output.
Result<std::string> runChild(const ChildSpec& procSpec, std::chrono::milliseconds timeout);

// The first executable file called `name` in the absolute folders of PATH.
Result<std::string> findProgram(const std::string& name);

}  // namespace ivra::devserver
