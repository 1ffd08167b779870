#include "platform/power.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/posix/power_posix.h"
#include "support/helpers.h"
#include "support/system_bus.h"
#include "support/temp_dir.h"

namespace ivra::platform {
namespace {

class PowerBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = testing::SystemBus::start(tmp_.path(), why);
    if (!bus_) GTEST_SKIP() << why;
  }
  testing::TempDir tmp_;
  std::unique_ptr<testing::SystemBus> bus_;
  std::shared_ptr<Machine> machine_ = thisMachine();
};

TEST_F(PowerBusTest, ReadsUPowerAndNetworkManager) {
  EXPECT_EQ(machine_->onBattery(), false);
  ASSERT_TRUE(bus_->onBattery(true));
  EXPECT_EQ(machine_->onBattery(), true);

  EXPECT_EQ(machine_->metered(), std::nullopt) << "no Metered property: unknown";
  const std::pair<unsigned, std::optional<bool>> cases[] = {
      {1, true}, {2, false}, {3, true}, {4, false}, {0, std::nullopt}};
  for (const auto& [nm, want] : cases) {
    SCOPED_TRACE(nm);
    ASSERT_TRUE(bus_->metered(nm));
    EXPECT_EQ(machine_->metered(), want);
  }
}

// The inhibitor is logind's for exactly as long as the request lives, with the job in its reason.
TEST_F(PowerBusTest, KeepAwakeHoldsALogindInhibitorUntilDestroyed) {
  ASSERT_TRUE(machine_->keepAwakeAvailable().ok());
  {
    auto request = machine_->keepAwake("ivra-agent: backup day (J1)");
    ASSERT_TRUE(request.ok()) << request.error().message();
    EXPECT_TRUE(request->held());
    EXPECT_EQ(bus_->inhibitors(),
              std::vector<std::string>{"sleep:idle|ivra-agent|ivra-agent: backup day (J1)|block"});
    KeepAwake moved = std::move(*request);
    EXPECT_FALSE(request->held());
    EXPECT_EQ(bus_->inhibitors().size(), 1u) << "a move keeps the one request";
  }
  EXPECT_TRUE(testing::eventually([&] { return bus_->inhibitors().empty(); }));
}

TEST_F(PowerBusTest, PrepareForSleepEndingIsAResume) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Wake> wakes;
  auto watch = machine_->watchWakes([&](Wake w) {
    std::lock_guard lock(mu);
    wakes.push_back(w);
    cv.notify_all();
  });
  // The watch subscribes on its own thread; a signal sent before that would be missed, so the
  // going-to-sleep signal is repeated until the subscription is certainly there.
  ASSERT_TRUE(bus_->prepareForSleep(true));
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (!bus_->prepareForSleep(false)) return false;
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(200), [&] {
          return std::find(wakes.begin(), wakes.end(), Wake::kResume) != wakes.end();
        });
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10)));
  watch.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(wakes.begin(), wakes.end(), Wake::kResume), 1)
      << "resumes within two minutes are one";
}

// Without a system bus: no keep-awake, unknown link cost, and a power source from sysfs.
TEST(PowerNoBus, SaysWhyAndRunsAsBefore) {
  testing::TempDir tmp;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + tmp.path() + "/none");
  auto machine = thisMachine();
  Status available = machine->keepAwakeAvailable();
  ASSERT_FALSE(available.ok());
  EXPECT_NE(available.error().message().find("no system bus"), std::string::npos);
  EXPECT_FALSE(machine->keepAwake("x").ok());
  EXPECT_EQ(machine->metered(), std::nullopt);
  EXPECT_EQ(machine->onBattery(), posix::onBatteryFromSupplies("/sys/class/power_supply"));
}

// Sets the loopback interface of the current network namespace up or down; up gives it its
// addresses, which rtnetlink announces.
bool loopback(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}

// An address that comes or goes is a network wake. Shown in a network namespace of its own (a
// child process of this test program), so the machine's own interfaces are never touched.
TEST(PowerNetlink, AnAddressChangeIsANetworkWake) {
  constexpr int kNoNamespace = 77;
  if (std::getenv("IVRA_POWER_NETNS_CHILD") != nullptr) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;
    auto watch = thisMachine()->watchWakes([&](Wake w) {
      std::lock_guard lock(mu);
      changed = changed || w == Wake::kNetworkChange;
      cv.notify_all();
    });
    // The watch subscribes on its own thread: the change is made again until it is seen.
    const bool seen = testing::eventually(
        [&] {
          if (!loopback(false) || !loopback(true)) return false;
          std::unique_lock lock(mu);
          return cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return changed; });
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    watch.reset();
    ::_exit(seen ? 0 : 1);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("IVRA_POWER_NETNS_CHILD", "1", 1);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=PowerNetlink.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ::execv(self.c_str(), argv);
    ::_exit(127);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == kNoNamespace) GTEST_SKIP() << "no network namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(PowerSupplies, OnBatteryOnlyWhenDischargingWithNothingOnline) {
  struct Supply {
    const char* name;
    const char* type;
    const char* status;  // batteries
    const char* online;  // others
  };
  struct Case {
    std::vector<Supply> supplies;
    std::optional<bool> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"AC", "Mains", "", "1"}}, std::nullopt},
      {{{"BAT0", "Battery", "Discharging", ""}}, true},
      {{{"BAT0", "Battery", "Discharging", ""}, {"AC", "Mains", "", "0"}}, true},
      {{{"BAT0", "Battery", "Discharging", ""}, {"AC", "Mains", "", "1"}}, false},
      {{{"BAT0", "Battery", "Discharging", ""}, {"usb", "USB", "", "1"}}, false},
      {{{"BAT0", "Battery", "Charging", ""}}, false},
      {{{"BAT0", "Battery", "Full", ""}, {"BAT1", "Battery", "Discharging", ""}}, false},
      {{{"BAT0", "Battery", "Not charging", ""}, {"AC", "Mains", "", "0"}}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    std::string trace;
    for (const auto& s : c.supplies) {
      trace += std::string(s.name) + ":" + s.status + s.online + " ";
      const std::string dir = tmp.path() + "/" + s.name;
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/type") << s.type << "\n";
      if (*s.status != '\0') std::ofstream(dir + "/status") << s.status << "\n";
      if (*s.online != '\0') std::ofstream(dir + "/online") << s.online << "\n";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(posix::onBatteryFromSupplies(tmp.path()), c.want);
  }
}

}  // namespace
}  // namespace ivra::platform
