// The service "ivra-agent" through the real service control manager: registration read back,
// replacement of a running service, the states and exit codes of a service that the manager
// starts, and removal. These install a real service, so they run only where
// IVRA_WINDOWS_SERVICE_TESTS=1 says the machine is a throw-away one (the Wine prefix of
// scripts/windows-test.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "config/config.h"
#include "helpers.h"
#include "platform/fs.h"
#include "service/service.h"

namespace ivra::service {
namespace {

using platform::win::narrow;
using platform::win::widen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns one handle of the service control manager and closes it on destruction. Copying is deleted
// because two owners would close the same handle twice; open() can still return one by value,
// since the result is built in place. These handles report failure as null, so null is the only
// empty state.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// A copy of the service's registration that outlives the query buffers. The defaults stay when the
// service cannot be opened or queried, so a failed read shows up as an empty binaryPath.
struct Registration {
  std::string binaryPath, account, displayName, description;
  DWORD type = 0, start = 0, errorControl = 0;
  bool hasDependencies = false, hasGroup = false;
};

// Splits a log into its non-empty lines: "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool processEnded(DWORD pid, std::chrono::milliseconds limit) {
  platform::win::Handle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  // A process id that can no longer be opened counts as ended, because the process may be gone
  // before this call.
  if (!h.valid()) return true;
  return ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// Each test that is not skipped begins with no ivra-agent registered. The service is a copy of
// this program in a temporary directory, started with the role "run"; it reads agent.json and
// writes service-status.log beside itself. Tests can therefore compare the manager's view, from
// status(), with the service's own record, from statusLog().
class WindowsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::getEnv("IVRA_WINDOWS_SERVICE_TESTS") != "1") {
      GTEST_SKIP() << "installs the real service ivra-agent; set IVRA_WINDOWS_SERVICE_TESTS=1 on a "
                      "throw-away machine or Wine prefix";
    }
    scm_ = std::make_unique<ScHandle>(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!*scm_) GTEST_SKIP() << "no administrator rights on the service control manager";
    // Clears what an earlier, interrupted run may have left; Uninstall also succeeds when there is
    // no service.
    ASSERT_TRUE(Uninstall().ok());
    // Windows drops a deleted service only when its last handle closes, and until then the name
    // cannot be registered again.
    ASSERT_TRUE(waitGone());
  }

  void TearDown() override {
    // TearDown also runs after a skip: scm_ is unset when the variable was missing, and holds a
    // null handle when the manager refused access.
    if (!scm_ || !*scm_) return;
    EXPECT_TRUE(Uninstall().ok());
  }

  // agent.json for the test service in `dir`, with a client id that tells its agent what to do.
  static void writeConfig(const wintest::TempDir& dir, const std::string& clientID) {
    config::Config c;
    c.ClientID = clientID;
    Status s = config::saveTo(c, dir.file("agent.json"));
    // A fatal assertion leaves only this function, which is why it returns void; the calling test
    // goes on.
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // Copies this program into `dir` and has the copy install itself.
  std::string install(const wintest::TempDir& dir) {
    // The blank in the file name makes the registered command line depend on its quotes.
    std::string exe = dir.file("ivra agent.exe");
    wintest::copyFile(wintest::selfPath(), exe);
    // The copy must run the role itself, because the tests expect the path of the copy, not of
    // this program, in the registration.
    auto r = wintest::runRole("svc-install", {}, {}, std::chrono::seconds(60), exe);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // EXPECT_TRUE does not stop the function, so the output is read only when there is a result.
    if (r.ok()) {
      EXPECT_EQ(r->out, "installed");
    }
    return exe;
  }

  // Gives an empty handle when the service does not exist, which waitGone() relies on. Keep the
  // result short-lived: an open handle delays the removal of a deleted service.
  ScHandle open(DWORD access = SERVICE_ALL_ACCESS) {
    return ScHandle(::OpenServiceW(scm_->get(), L"ivra-agent", access));
  }

  SERVICE_STATUS_PROCESS status() {
    // Stays zero when the service cannot be read. Zero is no valid service state (SERVICE_STOPPED
    // is 1), so waitState() keeps polling.
    SERVICE_STATUS_PROCESS st{};
    ScHandle h = open(SERVICE_QUERY_STATUS);
    DWORD needed = 0;
    if (h) {
      ::QueryServiceStatusEx(h.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                             sizeof st, &needed);
    }
    return st;
  }

  // Polling can miss a short-lived state, so the order of states is checked through statusLog()
  // instead.
  bool waitState(DWORD state, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wintest::waitFor([&] { return status().dwCurrentState == state; }, limit);
  }

  // For failure messages: what the manager and the service's own log say.
  std::string seen(const wintest::TempDir& dir) {
    SERVICE_STATUS_PROCESS st = status();
    return "state " + std::to_string(st.dwCurrentState) + ", exit code " +
           std::to_string(st.dwWin32ExitCode) + ", log " + ::testing::PrintToString(statusLog(dir));
  }

  bool waitGone() {
    // Each poll closes its handle before the next, so the waiting does not itself keep the deleted
    // service alive.
    return wintest::waitFor([&] { return !open(SERVICE_QUERY_STATUS); }, std::chrono::seconds(30));
  }

  // The test service's own record of every status it reported.
  static std::vector<std::string> statusLog(const wintest::TempDir& dir) {
    auto text = platform::readFile(dir.file("service-status.log"));
    // Before the first report there is no file; the empty list lets waitLog() poll on.
    return text ? lines(*text) : std::vector<std::string>{};
  }

  static bool waitLog(const wintest::TempDir& dir, std::size_t count) {
    return wintest::waitFor([&] { return statusLog(dir).size() >= count; },
                            std::chrono::seconds(30));
  }

  Registration registration() {
    Registration r;
    ScHandle h = open(SERVICE_QUERY_CONFIG);
    if (!h) return r;
    // The first call has no buffer and fails on purpose; it only stores the needed size.
    DWORD needed = 0;
    ::QueryServiceConfigW(h.get(), nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    // The string pointers in this structure point into buf, so the texts are copied out before buf
    // goes away.
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(h.get(), cfg, needed, &needed)) return r;
    r.binaryPath = narrow(cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"");
    r.account = narrow(cfg->lpServiceStartName ? cfg->lpServiceStartName : L"");
    r.displayName = narrow(cfg->lpDisplayName ? cfg->lpDisplayName : L"");
    r.type = cfg->dwServiceType;
    r.start = cfg->dwStartType;
    r.errorControl = cfg->dwErrorControl;
    // Dependencies are a list of strings closed by an empty one, so a NUL in first place means
    // there are none.
    r.hasDependencies = cfg->lpDependencies != nullptr && cfg->lpDependencies[0] != L'\0';
    r.hasGroup = cfg->lpLoadOrderGroup != nullptr && cfg->lpLoadOrderGroup[0] != L'\0';
    needed = 0;
    ::QueryServiceConfig2W(h.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    // At least the size of the structure, even if the size query left needed at zero, so that the
    // cast below stays within the buffer.
    std::vector<BYTE> dbuf(std::max<DWORD>(needed, sizeof(SERVICE_DESCRIPTIONW)));
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (::QueryServiceConfig2W(h.get(), SERVICE_CONFIG_DESCRIPTION, dbuf.data(),
                               static_cast<DWORD>(dbuf.size()), &needed) &&
        desc->lpDescription != nullptr) {
      r.description = narrow(desc->lpDescription);
    }
    return r;
  }

  std::unique_ptr<ScHandle> scm_;
};

TEST_F(WindowsService, InstallFromAFolderWithBlanksThenRunAndStop) {
  wintest::TempDir dir;
  writeConfig(dir, "wait");
  std::string exe = install(dir);

  Registration reg = registration();
  // For a copy at C:\t\ivra agent.exe this is "C:\t\ivra agent.exe" run, with the quotes around
  // the path only. The word after it selects runService() in the copy.
  EXPECT_EQ(reg.binaryPath, "\"" + exe + "\" run");
  EXPECT_EQ(reg.displayName, "IVRA device agent");
  EXPECT_EQ(reg.description, "IVRA Kestle client agent.");
  EXPECT_EQ(reg.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(reg.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(reg.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(reg.account, "LocalSystem");
  EXPECT_FALSE(reg.hasDependencies);
  EXPECT_FALSE(reg.hasGroup);

  std::vector<std::string> unverified;
  {
    ScHandle h = open(SERVICE_QUERY_CONFIG);
    DWORD needed = 0;
    ::QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    std::vector<BYTE> buf(std::max<DWORD>(needed, sizeof(SERVICE_FAILURE_ACTIONSW)));
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    bool read = ::QueryServiceConfig2W(h.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                                       static_cast<DWORD>(buf.size()), &needed);
    // Under Wine a missing table is only noted and printed at the end; on Windows it fails the
    // assertions below.
    if ((!read || fa->cActions == 0) && wintest::underWine()) {
      unverified.push_back("Wine keeps no failure actions, so the recovery table is not read back");
    } else {
      ASSERT_TRUE(read) << platform::win::message(::GetLastError());
      EXPECT_EQ(fa->dwResetPeriod, 86400u);
      ASSERT_EQ(fa->cActions, 3u);
      // Milliseconds, so restarts after 10, 30 and 60 seconds; the reset period above is in
      // seconds, one day.
      const DWORD delays[3] = {10000, 30000, 60000};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
      }
      EXPECT_TRUE(fa->lpRebootMsg == nullptr || fa->lpRebootMsg[0] == L'\0');
      EXPECT_TRUE(fa->lpCommand == nullptr || fa->lpCommand[0] == L'\0');
    }
  }

  // Nothing here starts the service, so this also proves that installing does.
  ASSERT_TRUE(waitState(SERVICE_RUNNING)) << seen(dir);
  // Taken while the service runs, because the manager reports no process id once it has stopped.
  DWORD pid = status().dwProcessId;
  EXPECT_NE(pid, 0u);

  // An interrogation repeats the status; a control of no meaning to the agent changes nothing.
  ScHandle h = open();
  SERVICE_STATUS st{};
  EXPECT_TRUE(::ControlService(h.get(), SERVICE_CONTROL_INTERROGATE, &st))
      << platform::win::message(::GetLastError());
  ::ControlService(h.get(), 200, &st);
  EXPECT_TRUE(::ControlService(h.get(), SERVICE_CONTROL_INTERROGATE, &st));
  // Four lines are start-pending, running and one repeat for each of the two interrogations.
  // Control 200 must add none.
  ASSERT_TRUE(waitLog(dir, 4)) << ::testing::PrintToString(statusLog(dir));
  EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(::ControlService(h.get(), SERVICE_CONTROL_STOP, &st))
      << platform::win::message(::GetLastError());
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  EXPECT_EQ(status().dwWin32ExitCode, 0u);
  EXPECT_EQ(status().dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(processEnded(pid, std::chrono::seconds(30)));
  // The exact list catches what polling cannot: an extra report for control 200, or a skipped
  // stop-pending.
  EXPECT_THAT(
      statusLog(dir),
      ElementsAre("start-pending accepts=none exit=0", "running accepts=stop,shutdown exit=0",
                  "running accepts=stop,shutdown exit=0", "running accepts=stop,shutdown exit=0",
                  "stop-pending accepts=none exit=0", "stopped accepts=none exit=0"));
  for (const auto& u : unverified) std::cout << "[ UNVERIFIED ] " << u << "\n";
}

TEST_F(WindowsService, InstallReplacesARunningService) {
  // Separate directories give each copy its own log, so the old service's last reports stay
  // readable after the replacement.
  wintest::TempDir first, second;
  writeConfig(first, "wait");
  writeConfig(second, "wait");
  install(first);
  ASSERT_TRUE(waitState(SERVICE_RUNNING)) << seen(first);
  DWORD oldPid = status().dwProcessId;

  std::string exe = install(second);
  EXPECT_EQ(registration().binaryPath, "\"" + exe + "\" run");
  ASSERT_TRUE(waitState(SERVICE_RUNNING));
  // The state alone could still be that of the old service; a new process id shows that the second
  // copy is running.
  EXPECT_NE(status().dwProcessId, oldPid);
  EXPECT_TRUE(processEnded(oldPid, std::chrono::seconds(30)));
  // The old service was asked to stop and did so in order.
  auto old = statusLog(first);
  // Must be fatal, since the next line indexes the second entry from the end.
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(old[old.size() - 2], "stop-pending accepts=none exit=0");
  EXPECT_EQ(old.back(), "stopped accepts=none exit=0");
}

// Installing again over a service whose agent takes long to stop (a job ending): the old one is
// waited for until it has stopped, and the service is changed in place, not deleted and made
// anew (a deleted service still stopping is only marked for deletion, and the new one cannot be
// created under its name).
TEST_F(WindowsService, InstallWaitsForASlowStopAndChangesTheServiceInPlace) {
  wintest::TempDir first, second;
  writeConfig(first, "slow");
  writeConfig(second, "wait");
  install(first);
  ASSERT_TRUE(waitState(SERVICE_RUNNING)) << seen(first);
  DWORD oldPid = status().dwProcessId;
  // Settings install does not make, which only a change in place keeps, and one it makes again.
  std::vector<std::string> unverified;
  {
    ScHandle h = open();
    ASSERT_TRUE(h);
    SERVICE_PRESHUTDOWN_INFO preshutdown{123456};
    if (!::ChangeServiceConfig2W(h.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
      unverified.push_back("the manager keeps no pre-shutdown time: " +
                           platform::win::message(::GetLastError()));
    }
    ASSERT_TRUE(::ChangeServiceConfigW(h.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr))
        << platform::win::message(::GetLastError());
  }

  const auto started = std::chrono::steady_clock::now();
  std::string exe = install(second);
  const auto took = std::chrono::steady_clock::now() - started;
  // The old agent had ended before install went on.
  EXPECT_TRUE(processEnded(oldPid, std::chrono::milliseconds(0))) << "the old service still runs";
  EXPECT_GE(took, std::chrono::seconds(19)) << "install did not wait for the stop";
  Registration r = registration();
  EXPECT_EQ(r.binaryPath, "\"" + exe + "\" run");
  EXPECT_EQ(r.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.account, "LocalSystem");
  EXPECT_EQ(r.displayName, "IVRA device agent");
  EXPECT_EQ(r.description, "IVRA Kestle client agent.");
  EXPECT_FALSE(r.hasDependencies);
  EXPECT_FALSE(r.hasGroup);
  if (unverified.empty()) {
    ScHandle h = open(SERVICE_QUERY_CONFIG);
    SERVICE_PRESHUTDOWN_INFO kept{};
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfig2W(h.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                       reinterpret_cast<LPBYTE>(&kept), sizeof kept, &needed));
    EXPECT_EQ(kept.dwPreshutdownTimeout, 123456u) << "the service was made anew";
  }
  ASSERT_TRUE(waitState(SERVICE_RUNNING)) << seen(second);
  EXPECT_NE(status().dwProcessId, oldPid);
  auto old = statusLog(first);
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(old.back(), "stopped accepts=none exit=0");
  for (const auto& u : unverified) std::cout << "[ UNVERIFIED ] " << u << "\n";
}

TEST_F(WindowsService, MissingConfigurationStopsWithExitCode1) {
  wintest::TempDir dir;
  // No writeConfig() before this, so the service finds no agent.json and stops without ever
  // reporting running.
  install(dir);
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  // Waits for the third line, the one that carries the exit code.
  ASSERT_TRUE(waitLog(dir, 3));
  EXPECT_EQ(status().dwWin32ExitCode, 1u);
  EXPECT_EQ(status().dwServiceSpecificExitCode, 0u);
  // The stop without an exit code is held back from the manager: it would end the process
  // before the final report.
  EXPECT_THAT(statusLog(dir),
              ElementsAre("start-pending accepts=none exit=0", "stopped accepts=none exit=0",
                          "stopped accepts=none exit=1"));
}

TEST_F(WindowsService, AgentThatEndsStopsTheServiceWithExitCode1) {
  wintest::TempDir dir;
  writeConfig(dir, "end");
  install(dir);
  // Waits on the log, not on SERVICE_RUNNING, because this agent returns its error at once and the
  // running state may pass between two polls.
  ASSERT_TRUE(waitLog(dir, 4)) << seen(dir);
  ASSERT_TRUE(waitState(SERVICE_STOPPED)) << seen(dir);
  EXPECT_EQ(status().dwWin32ExitCode, 1u);
  EXPECT_THAT(
      statusLog(dir),
      ElementsAre("start-pending accepts=none exit=0", "running accepts=stop,shutdown exit=0",
                  "stop-pending accepts=none exit=0", "stopped accepts=none exit=1"));
}

TEST_F(WindowsService, UninstallStopsAndRemovesAndMayRunTwice) {
  wintest::TempDir dir;
  writeConfig(dir, "wait");
  install(dir);
  ASSERT_TRUE(waitState(SERVICE_RUNNING)) << seen(dir);
  DWORD pid = status().dwProcessId;

  Status first = Uninstall();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(waitGone());
  EXPECT_TRUE(processEnded(pid, std::chrono::seconds(30)));
  // With the service already gone this must still succeed; SetUp() and TearDown() depend on it.
  Status second = Uninstall();
  EXPECT_TRUE(second.ok()) << second.error().message();
}

// Outside the fixture because it registers nothing, so it needs neither the variable nor
// administrator rights.
TEST(WindowsServiceConsole, NotAServiceFromAConsole) {
  EXPECT_FALSE(IsService());
  auto r = wintest::runRole("run", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // runService() returns 3 only for this case; a service run that fails returns 1.
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "not started by the service control manager");
}

}  // namespace
}  // namespace ivra::service
