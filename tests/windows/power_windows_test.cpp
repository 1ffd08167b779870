// The machine facts on Windows as far as Wine implements them: the power request is created, set
// and cleared; the power status and the connectivity hint are read (the hint is looked up at run
// time, and a Windows without it reads as an unmetered link); the service's resume event reaches
// every wake watch. What only a real machine shows is listed in docs/windows.md.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/power.h"
#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine has no power requests: the agent says so once at start and its jobs run as before.
TEST(WindowsPower, PowerRequestIsHeldUntilDestroyed) {
  auto machine = thisMachine();
  if (underWine()) {
    Status available = machine->keepAwakeAvailable();
    ASSERT_FALSE(available.ok());
    EXPECT_EQ(available.error().message(), "create a power request: call not implemented");
    EXPECT_FALSE(machine->keepAwake("ivra-agent: backup day (J1)").ok());
    GTEST_SKIP() << "Wine implements no power requests";
  }
  ASSERT_TRUE(machine->keepAwakeAvailable().ok());
  auto request = machine->keepAwake("ivra-agent: backup day (J1)");
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_TRUE(request->held());
  KeepAwake moved = std::move(*request);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(request->held());
}

TEST(WindowsPower, PowerStatusAndConnectivityHintAreRead) {
  auto machine = thisMachine();
  SYSTEM_POWER_STATUS s{};
  ASSERT_TRUE(::GetSystemPowerStatus(&s));
  // On mains power (what Wine reports) the machine is not on battery; without a battery and
  // without a known line status it cannot tell.
  const std::optional<bool> battery = machine->onBattery();
  if (s.ACLineStatus == 1) {
    EXPECT_EQ(battery, false);
  }
  if (s.BatteryFlag == 128 && s.ACLineStatus != 1) {
    EXPECT_EQ(battery, std::nullopt);
  }
  const bool hasHint =
      ::GetProcAddress(::GetModuleHandleW(L"iphlpapi.dll") ? ::GetModuleHandleW(L"iphlpapi.dll")
                                                           : ::LoadLibraryW(L"iphlpapi.dll"),
                       "GetNetworkConnectivityHint") != nullptr;
  if (!hasHint) {
    EXPECT_EQ(machine->metered(), std::nullopt);
  }
  RecordProperty("onBattery", battery ? (*battery ? "yes" : "no") : "unknown");
  RecordProperty("connectivityHint", hasHint ? "present" : "absent");
}

TEST(WindowsPower, ResumeEventReachesEveryWatchOnce) {
  auto machine = thisMachine();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Wake> a, b;
  auto record = [&](std::vector<Wake>& into) {
    return [&mu, &cv, &into](Wake w) {
      std::lock_guard lock(mu);
      if (w == Wake::kResume) into.push_back(w);
      cv.notify_all();
    };
  };
  auto first = machine->watchWakes(record(a));
  auto second = machine->watchWakes(record(b));
  noteResume();
  noteResume();  // the same resume, told twice
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return a.size() == 1 && b.size() == 1; }));
  }
  second.reset();
  first.reset();
  noteResume();  // no watch left: nothing to tell, nothing to crash
  std::lock_guard lock(mu);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
}

}  // namespace
}  // namespace ivra::platform
