// What health reads of a recorded agent process on Windows: alive while it runs, not once it has
// ended (also while a handle still holds the ended process), and never a journal.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "platform/self.h"
#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

TEST(WindowsSelf, ARecordedPidIsAliveOnlyWhileItsProcessRuns) {
  EXPECT_EQ(currentPid(), static_cast<std::int64_t>(::GetCurrentProcessId()));
  EXPECT_TRUE(processAlive(currentPid()));
  EXPECT_FALSE(stderrIsJournal());
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-4}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(processAlive(bad)) << bad;
  }

  std::wstring cmd = L"\"" + win::widen(wintest::selfPath()) + L"\" echo-args";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  const auto pid = static_cast<std::int64_t>(pi.dwProcessId);
  EXPECT_TRUE(processAlive(pid));
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  EXPECT_FALSE(processAlive(pid)) << "ended, its object still held";
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_FALSE(processAlive(pid)) << "ended and gone";
}

}  // namespace
}  // namespace ivra::platform
