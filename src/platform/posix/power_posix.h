// The parts of the Linux machine facts that read files, apart for their tests.
#pragma once

#include <optional>
#include <string>

namespace ivra::platform::posix {

// The power source as the kernel's power-supply class under `root` (/sys/class/power_supply)
// tells it: on battery when a battery is discharging and no mains or USB supply is online; off
// battery when a supply is online or a battery charges; nothing without a battery.
std::optional<bool> onBatteryFromSupplies(const std::string& root);

}  // namespace ivra::platform::posix
