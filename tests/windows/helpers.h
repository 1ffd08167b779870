// What the Windows tests share: a temporary folder whose path holds blanks, this program run in
// one of its roles (roles.cpp), and environment changes undone at the end of a test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/win32.h"

namespace ivra::wintest {

// A new folder under the user's temporary folder, named with a blank and a non-ASCII letter so
// every path built on it needs quoting and UTF-16; removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) a variable of this process until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A process description without environment changes.
inline platform::ProcessSpec procSpec(std::string program, std::vector<std::string> args) {
  platform::ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

// The full path of this test program.
std::string selfPath();

// Runs this program as `role` with the arguments (roles.cpp), waiting at most `timeout`.
Result<platform::ProcessOutcome> runRole(
    const std::string& role, const std::vector<std::string>& args,
    const platform::ProcessIO& io = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60), const std::string& program = "");

// Whether this runs under Wine (which implements some interfaces only in part).
bool underWine();

// Waits, checking every 20 ms, until `done` holds or `limit` has passed; returns done().
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Copies a file (overwriting).
void copyFile(const std::string& from, const std::string& to);

}  // namespace ivra::wintest
