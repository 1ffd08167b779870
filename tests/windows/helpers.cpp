/*
 * Ties scratch folders and environment changes to object lifetimes, and starts child programs
 * under a deadline. Cleanup and tests share one polling loop, because the end of another process
 * can only be observed, not ordered.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/fs.h"

namespace ivra::wintest {

using platform::win::narrow;
using platform::win::widen;

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // n excludes the terminator. The path ends in a backslash, dropped so that the join below does
  // not double it.
  std::string root = narrow(std::wstring(base, n));
  if (!root.empty() && root.back() == '\\') root.pop_back();
  std::random_device rd;
  path_ = root + "\\ivra test \xC3\xA9 " + std::to_string(rd() % 1000000);
  // EXPECT, because ASSERT returns from its function and cannot be used in a constructor.
  EXPECT_TRUE(platform::makeDirs(path_, 0700).ok()) << path_;
}

// A service process that has reported its stop may still be ending, holding its program open
// (Wine then accepts the removal but leaves the file in place).
TempDir::~TempDir() {
  waitFor(
      [&] {
        (void)platform::removeTree(path_);
        // The lookup decides, not removeTree's result; after five seconds the folder is left
        // behind without a failure.
        auto st = platform::statNoFollow(path_);
        return st.ok() && !st->exists;
      },
      std::chrono::seconds(5));
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value)
    : name_(widen(name)) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name_.c_str(), buf, 32768);
  // A missing variable gives n = 0, so old_ stays empty and the destructor removes the variable
  // again.
  if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
  ::SetEnvironmentVariableW(name_.c_str(), value ? widen(*value).c_str() : nullptr);
}

// Nested changes of one name restore correctly because scopes unwind in reverse order.
ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

std::string selfPath() {
  auto p = platform::executablePath();
  return p ? *p : std::string();
}

Result<platform::ProcessOutcome> runRole(const std::string& role,
                                         const std::vector<std::string>& args,
                                         const platform::ProcessIO& io,
                                         std::chrono::milliseconds timeout,
                                         const std::string& program) {
  platform::ProcessSpec procSpec;
  procSpec.program = program.empty() ? selfPath() : program;
  // The role goes first, where the child's wmain looks for it.
  procSpec.args.push_back(role);
  procSpec.args.insert(procSpec.args.end(), args.begin(), args.end());
  return platform::runProcess(Context::background().withTimeout(timeout), procSpec, io);
}

bool underWine() {
  // Wine's ntdll exports this function and Windows' own does not.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last check counts a condition that came true during the final sleep, so done must
    // tolerate repeated calls.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void copyFile(const std::string& from, const std::string& to) {
  // A failed ASSERT leaves only this helper; the calling test runs on.
  ASSERT_TRUE(::CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE))
      << platform::win::message(::GetLastError());
}

}  // namespace ivra::wintest
