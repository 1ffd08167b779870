// Machine facts on Linux: logind (the inhibitor, PrepareForSleep), UPower (OnBattery) and
// NetworkManager (Metered) over the system bus with sd-bus, the power-supply class of sysfs when
// UPower does not answer, an rtnetlink subscription for address changes, and the boot-time clock
// against the monotonic one for a sleep that no signal announced.
#include "platform/posix/power_posix.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/posix/posix.h"
#include "platform/power.h"

namespace ivra::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// On their main objects UPower and NetworkManager name the interface like the service, so one
// constant serves as both; logind's interface differs and has its own.
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
// A bus that does not answer must not hold up a schedule pass.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// The boot-time clock runs on while the machine sleeps, the monotonic one does not.
constexpr std::int64_t kSleptNs = 60'000'000'000;
// A resume told by logind and seen on the clocks is one resume.
constexpr auto kResumeDebounce = std::chrono::minutes(2);

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Frees whatever sd-bus put in the error on every way out of a call. text() prefers the bus's own
// message; without one, `r` is a negative errno, so it is negated for the system text.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message != nullptr) return e.message;
    return posix::errnoText(-r);
  }
};

Result<Bus> openSystemBus() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return Error("no system bus: " + posix::errnoText(-r));
  Bus bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
  return bus;
}

// The property must have the D-Bus type 'u'; another type, a missing service and a timeout all
// come back as nullopt.
std::optional<std::uint32_t> uintProperty(sd_bus* bus, const char* service, const char* path,
                                          const char* iface, const char* name) {
  BusError err;
  std::uint32_t v = 0;
  if (sd_bus_get_property_trivial(bus, service, path, iface, name, &err.e, 'u', &v) < 0) {
    return std::nullopt;
  }
  return v;
}

std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A file that is missing or cannot be read gives an empty string, which equals none of the values
// the caller compares with.
std::string readLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// One thread does all the waiting and makes all the calls to onWake_, so lastResume_ needs no
// lock. The callback runs on that thread: it must not destroy the Watch, whose destructor joins
// it.
class Watch final : public WakeWatch {
 public:
  explicit Watch(std::function<void(Wake)> onWake)
      : onWake_(std::move(onWake)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without a way to stop it, no thread is started: the loops then keep their own pace.
    if (stop_.get() >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Watch() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    // Retried when a signal interrupts it: this write is what ends the thread's poll, and the join
    // below waits for that.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  static int onSleepSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    // sd-bus reads a D-Bus boolean into an int. PrepareForSleep carries true before the sleep and
    // false after it; starting at 1 keeps a failed read from counting as a resume.
    int going = 1;
    if (sd_bus_message_read(m, "b", &going) >= 0 && going == 0) {
      static_cast<Watch*>(self)->resumed();
    }
    return 0;
  }

  void resumed() {
    const auto now = std::chrono::steady_clock::now();
    // A dropped resume does not move lastResume_: after one at 0 s, one at 90 s is dropped and one
    // at 130 s is reported.
    if (lastResume_ && now - *lastResume_ < kResumeDebounce) return;
    lastResume_ = now;
    onWake_(Wake::kResume);
  }

  // Each source is optional: without the bus or the netlink socket the loop goes on with what is
  // left, down to the clocks alone.
  void run() {
    Bus bus;
    sd_bus_slot* slot = nullptr;
    if (auto opened = openSystemBus(); opened) {
      bus = std::move(*opened);
      if (sd_bus_match_signal(bus.get(), &slot, kLogind, kLogindPath, kLogindManager,
                              "PrepareForSleep", &Watch::onSleepSignal, this) < 0) {
        bus.reset();
      }
    }
    posix::Fd link(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (link.get() >= 0) {
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      if (::bind(link.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) link = {};
    }
    // Boot time minus monotonic time is the total time slept since boot; only its growth between
    // two passes matters.
    std::int64_t slept = clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC);
    for (;;) {
      if (bus) {
        // sd-bus may already hold messages it has read from the socket, for which poll would not
        // wake, so its queue is emptied before each wait.
        while (sd_bus_process(bus.get(), nullptr) > 0) {
        }
      }
      // poll skips entries with a negative descriptor, so a missing link or bus needs no case of
      // its own.
      pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {link.get(), POLLIN, 0}, {-1, 0, 0}};
      // Bounds the wait so that the clocks are compared even when no descriptor wakes the loop.
      int timeoutMs = 10'000;
      if (bus) {
        fds[2].fd = sd_bus_get_fd(bus.get());
        fds[2].events = static_cast<short>(sd_bus_get_events(bus.get()));
      }
      int n = ::poll(fds, 3, timeoutMs);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        char buf[8192];
        // The messages' content is not used: a burst of address changes is read until the socket
        // is empty and told as one wake.
        while (::recv(link.get(), buf, sizeof buf, 0) > 0) {
        }
        onWake_(Wake::kNetworkChange);
      }
      const std::int64_t nowSlept = clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC);
      // If the total goes from 100 s to 400 s, the growth of 300 s is a resume. A growth of 45 s
      // is not, and since `slept` is updated on each pass, short sleeps do not add up.
      if (nowSlept - slept > kSleptNs) resumed();
      slept = nowSlept;
    }
    // Released while `bus` is still open; the slot is null, which is allowed, when no match was
    // made.
    sd_bus_slot_unref(slot);
  }

  std::function<void(Wake)> onWake_;
  posix::Fd stop_;
  std::optional<std::chrono::steady_clock::time_point> lastResume_;
  std::thread thread_;
};

class LinuxMachine final : public Machine {
 public:
  std::optional<bool> onBattery() override {
    if (auto bus = openSystemBus(); bus) {
      BusError err;
      int v = 0;
      if (sd_bus_get_property_trivial(bus->get(), kUPower, kUPowerPath, kUPower, "OnBattery",
                                      &err.e, 'b', &v) >= 0) {
        return v != 0;
      }
    }
    // Reached when there is no bus or UPower gave no answer.
    return posix::onBatteryFromSupplies("/sys/class/power_supply");
  }

  std::optional<bool> metered() override {
    auto bus = openSystemBus();
    if (!bus) return std::nullopt;
    // NMMetered: 1 yes, 2 no, 3 guessed yes, 4 guessed no, 0 unknown.
    auto m = uintProperty(bus->get(), kNM, kNMPath, kNM, "Metered");
    if (!m || *m == 0 || *m > 4) return std::nullopt;
    // NetworkManager's guesses count like its firm answers: 3 gives true, 4 gives false.
    return *m == 1 || *m == 3;
  }

  Status keepAwakeAvailable() override {
    auto bus = openSystemBus();
    if (!bus) return bus.error();
    BusError err;
    sd_bus_message* reply = nullptr;
    // Asks the bus itself who owns the name, so no inhibitor is taken just to find out.
    int r =
        sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &err.e, &reply, "s", kLogind);
    int has = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    // The reply stays null when the call failed; unref accepts that.
    sd_bus_message_unref(reply);
    if (r < 0) return Error("cannot ask the system bus for logind: " + err.text(r));
    if (has == 0) return Error("logind is not on the system bus");
    return OkStatus();
  }

  // logind holds the inhibitor for as long as a copy of the returned descriptor is open, so it
  // outlives this bus connection, which closes on return.
  Result<KeepAwake> keepAwake(const std::string& why) override {
    auto bus = openSystemBus();
    if (!bus) return bus.error();
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus->get(), kLogind, kLogindPath, kLogindManager, "Inhibit", &err.e,
                               &reply, "ssss", "sleep:idle", "ivra-agent", why.c_str(), "block");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply; the request lives as long as our own copy.
    int mine = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    sd_bus_message_unref(reply);
    if (r < 0) return Error("logind refused the inhibitor: " + err.text(r));
    if (mine < 0) return posix::errnoError(errno, "keep the inhibitor");
    return KeepAwake([mine] { ::close(mine); });
  }

  std::unique_ptr<WakeWatch> watchWakes(std::function<void(Wake)> onWake) override {
    return std::make_unique<Watch>(std::move(onWake));
  }
};

}  // namespace

namespace posix {

std::optional<bool> onBatteryFromSupplies(const std::string& root) {
  bool battery = false, discharging = false, online = false;
  std::error_code ec;
  // With `ec`, a root that cannot be opened gives an empty range, hence no battery and nullopt.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string type = readLine(entry.path() / "type");
    if (type == "Battery") {
      battery = true;
      const std::string status = readLine(entry.path() / "status");
      if (status == "Discharging") discharging = true;
      if (status == "Charging" || status == "Full") online = true;
    } else if (readLine(entry.path() / "online") == "1") {
      online = true;  // Mains, USB, ... supplying power
    }
  }
  if (!battery) return std::nullopt;
  // A discharging battery with a mains "online" of 0 gives true; with 1 it gives false, as does a
  // battery that is neither charging nor discharging.
  return discharging && !online;
}

}  // namespace posix

// The machine keeps no state, and each query opens its own bus connection, so separate instances
// do not affect each other.
std::shared_ptr<Machine> thisMachine() { return std::make_shared<LinuxMachine>(); }

// logind's PrepareForSleep and the clocks tell of a resume on Linux.
void noteResume() {}

}  // namespace ivra::platform
