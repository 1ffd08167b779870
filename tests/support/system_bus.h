// A private system bus for tests: a dbus-daemon of its own with python-dbusmock's logind, UPower
// and NetworkManager on it, named to this process by DBUS_SYSTEM_BUS_ADDRESS while it lives.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/helpers.h"

namespace ivra::testing {

class SystemBus {
 public:
  // Starts the bus with a socket in `dir` and the services; nothing (and `why`) when dbus-daemon
  // or python3-dbusmock is missing or a service does not come up.
  static std::unique_ptr<SystemBus> start(const std::string& dir, std::string& why);
  ~SystemBus();  // stops every process it started, by pid

  // The mock's controls (tests/support/system_bus_mock.py); false when the command failed.
  bool onBattery(bool yes);
  bool metered(unsigned nmMetered);  // 1 yes, 2 no, 3 guessed yes, 4 guessed no
  bool prepareForSleep(bool going);
  // logind's inhibitors, each "what|who|why|mode".
  std::vector<std::string> inhibitors();
  // How many times logind was asked for an inhibitor.
  int inhibitCalls() const;

  const std::string& address() const { return address_; }

 private:
  SystemBus() = default;
  std::optional<std::string> control(const std::vector<std::string>& args);

  std::string dir_, address_;
  std::vector<pid_t> pids_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace ivra::testing
