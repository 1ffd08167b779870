// What the agent needs to know of the machine it runs on, for machines that are not always on,
// on mains power and on one wired network: the power source, the cost of the link, a request that
// keeps the machine awake while a job runs, and word of a resume from sleep or a network change.
// Linux asks logind, UPower and NetworkManager over the system bus (the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, else the standard one) and falls back on /sys/class/power_supply;
// Windows uses power requests, the power status, the connectivity hint and the service's power
// events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/result.h"

namespace ivra::platform {

// A request that keeps the machine from going to sleep on its own (a sleep a person asks for
// still happens) for as long as it is held; destroying it, on whatever way out, withdraws it.
class KeepAwake {
 public:
  KeepAwake() = default;  // holds nothing
  explicit KeepAwake(std::function<void()> release) : release_(std::move(release)) {}
  KeepAwake(KeepAwake&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  KeepAwake& operator=(KeepAwake&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake() { reset(); }

  bool held() const { return static_cast<bool>(release_); }

 private:
  void reset() {
    if (release_) std::exchange(release_, {})();
  }
  std::function<void()> release_;
};

// What woke the loops.
enum class Wake { kResume, kNetworkChange };

// Stops telling of wake-ups when destroyed; returns once no further call is under way.
class WakeWatch {
 public:
  virtual ~WakeWatch() = default;
};

class Machine {
 public:
  virtual ~Machine() = default;

  // Whether the machine runs on battery; nothing when that cannot be told (no battery, nothing
  // to ask), which the agent takes as mains power.
  virtual std::optional<bool> onBattery() = 0;
  // Whether the link in use is metered (also a guess of yes); nothing when unknown.
  virtual std::optional<bool> metered() = 0;

  // Why no keep-awake request can be taken on this machine (no system bus, no logind); ok when
  // one can. Asked once at start, for the one line that says so.
  virtual Status keepAwakeAvailable() = 0;
  // A request naming `why` (the job), held until the value is destroyed.
  virtual Result<KeepAwake> keepAwake(const std::string& why) = 0;

  // Calls `onWake` from a thread of its own at each resume from sleep and each change of the
  // machine's network addresses, until the watch is destroyed.
  virtual std::unique_ptr<WakeWatch> watchWakes(std::function<void(Wake)> onWake) = 0;
};

// The machine the agent runs on.
std::shared_ptr<Machine> thisMachine();

// Tells every wake watch of this process that the machine resumed from sleep: the Windows
// service's handler calls it for the power event of a resume. Safe from any thread.
void noteResume();

}  // namespace ivra::platform
