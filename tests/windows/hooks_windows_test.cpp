// The administrator's hooks on Windows: a .cmd hook runs through cmd.exe with the job's
// variables, and a hook past its limit is ended with the processes it started (its own job
// object), while the agent's job lives on.
#include <gtest/gtest.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hooks.h"
#include "helpers.h"
#include "platform/fs.h"
#include "util/log.h"

namespace ivra::agent {
namespace {

namespace win = platform::win;

// Read and run for everyone, the rest for SYSTEM and Administrators, as in Program Files: the
// list a hook and its folders have on a machine set up as the README says.
const char* kFolderList = "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
const char* kFileList = "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";

void setList(const std::string& path, const char* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring text = win::widen(sddl);
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = win::widen(path);
  DWORD rc = ::SetNamedSecurityInfoW(
      w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}

// A data directory with a before-backup folder, limited as an administrator's.
struct HookDir {
  wintest::TempDir tmp;
  std::string data = tmp.file("Agent");
  std::string before = hookFolder(data, kBeforeBackup);
  HookDir() {
    EXPECT_TRUE(platform::makeDirs(before, 0755).ok());
    for (const std::string& d : {tmp.path(), data, data + "\\hooks", before}) {
      setList(d, kFolderList);
    }
  }
  void hook(const std::string& name, const std::string& text) const {
    const std::string path = before + "\\" + name;
    ASSERT_TRUE(platform::writeFile(path, text, 0755).ok());
    setList(path, kFileList);
  }
  std::vector<HookOutcome> run(std::chrono::milliseconds limit) const {
    HookOptions o;
    o.dataDir = data;
    o.stopGrace = std::chrono::seconds(1);
    return runHooks(kBeforeBackup, {"day", "J1", {"C:\\data"}}, o, [limit] {
      return HookBudget{Context::background(), limit, [] { return std::string("stopped"); }};
    });
  }
};

// The messages of the log while it lives.
class Lines {
 public:
  Lines() {
    log::setSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~Lines() { log::setSink(nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

bool processEnded(DWORD pid) {
  win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !h.valid() || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

TEST(WindowsHooks, ACmdHookRunsThroughCmdWithTheJobsVariables) {
  HookDir d;
  d.hook("10-note.cmd",
         "@echo off\r\necho %IVRA_HOOK% %IVRA_JOB_KIND% %IVRA_JOB_ID%\r\nexit /b 3\r\n");
  Lines logs;
  auto outcomes = d.run(std::chrono::seconds(60));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "before-backup hook 10-note.cmd failed: exit status 3");
  bool logged = false;
  for (const auto& l : logs.all()) {
    logged = logged ||
             l.find("before-backup hook 10-note.cmd: before-backup day J1") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.all());
}

TEST(WindowsHooks, PastItsLimitAHookEndsWithWhatItStarted) {
  HookDir d;
  // cmd.exe waits for this program in its "hang" role, which prints its pid and never ends.
  d.hook("10-slow.cmd", "@\"" + wintest::selfPath() + "\" hang\r\n");
  Lines logs;
  auto outcomes = d.run(std::chrono::seconds(5));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "before-backup hook 10-slow.cmd timed out after 5 s");
  DWORD pid = 0;
  const std::string said = "before-backup hook 10-slow.cmd: pid ";
  for (const auto& l : logs.all()) {
    if (auto at = l.find(said); at != std::string::npos) {
      pid = static_cast<DWORD>(std::stoul(l.substr(at + said.size())));
    }
  }
  ASSERT_NE(pid, 0u) << ::testing::PrintToString(logs.all());
  bool ended = wintest::waitFor([&] { return processEnded(pid); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the hook's child outlived it";
  if (!ended) {
    win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    ::TerminateProcess(h.get(), 1);
  }
}

TEST(WindowsHooks, APowerShellHookRunsWherePowerShellIs) {
  const std::string ps =
      platform::getEnv("SystemRoot") + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  auto found = platform::statNoFollow(ps);
  if (!found.ok() || !found->exists || wintest::underWine()) {
    // Wine's powershell.exe is a stub that runs no script and ends with 0.
    GTEST_SKIP() << "no Windows PowerShell here (" << ps << ")";
  }
  HookDir d;
  d.hook("20-ps.ps1", "Write-Output \"kind $env:IVRA_JOB_KIND\"\r\nexit 4\r\n");
  Lines logs;
  auto outcomes = d.run(std::chrono::seconds(120));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "before-backup hook 20-ps.ps1 failed: exit status 4");
}

}  // namespace
}  // namespace ivra::agent
