// Small helpers the tests of several subsystems share.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::testing {

// The whole file as bytes; empty when it cannot be read.
std::string readText(const std::string& path);

// The lines of a text without their line feeds (a last line without one included).
std::vector<std::string> splitLines(std::string_view s);

// Splits NUL-terminated records (as a child process writes its arguments or environment).
std::vector<std::string> splitNul(std::string_view s);

// Checks `pred` every `step` until it holds; false when `limit` passes first. The bounded wait for
// conditions nothing signals (a file a child writes, another process's state); where the code
// under test notifies a condition variable, wait on that instead.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2));

// A TCP port on 127.0.0.1 that nothing listens on (just released by the system, so connecting to
// it is refused at once).
int closedPort();

// Sets (or, given nullptr, unsets) an environment variable and puts the old state back at the end
// of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace ivra::testing
