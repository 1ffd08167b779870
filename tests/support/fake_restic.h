// A stand-in for the restic executable: a small shell script in a folder of its own that records
// how each run was called and answers as the test scripted it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ivra::testing {

class FakeRestic {
 public:
  // Writes the script as <dir>/<name> (0755) and keeps its records in <dir>/.<name>.d.
  // `dir` must exist. By default a run prints nothing and exits 0.
  explicit FakeRestic(const std::string& dir, const std::string& name = "restic");

  const std::string& path() const { return path_; }

  // What every later run writes and how it ends.
  void setStdout(const std::string& text) const;
  void setStderr(const std::string& text) const;
  void setExitCode(int code) const;
  // Prints "restic <version> compiled with go1.23.0 on linux/amd64" (a run with any argument).
  void setVersion(const std::string& version) const;
  // After recording and printing, the run blocks until it is killed.
  void setHang(bool hang) const;
  // After its output a backup run holds at each step in turn until the step is released
  // (release(1), release(2), ...), then prints the step's text. A released step holds no later run.
  void setSteps(const std::vector<std::string>& texts) const;
  void release(int step) const;

  // Of the last run: its arguments after the program name, and its environment as NAME=value.
  std::vector<std::string> argv() const;
  std::vector<std::string> env() const;
  // How many runs have started.
  int runs() const;
  // Waits until at least n runs have started (and recorded their call); false at the deadline.
  bool waitForRuns(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  std::string path_;
  std::string state_;
};

}  // namespace ivra::testing
