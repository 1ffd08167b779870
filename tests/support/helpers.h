// Small helpers the tests of several subsystems share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ivra::testing {

// The whole file as bytes; empty when it cannot be read.
std::string readText(const std::string& path);

// Splits NUL-terminated records (as a child process writes its arguments or environment).
std::vector<std::string> splitNul(std::string_view s);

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
