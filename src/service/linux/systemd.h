// The systemd side of the service on Linux: the unit file and the systemctl steps around it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace ivra::service {

// Set by the unit in the service's environment; IsService looks for exactly "1".
inline constexpr const char* kServiceEnvVar = "IVRA_AGENT_SERVICE";
inline constexpr const char* kUnitName = "ivra-agent.service";
inline constexpr const char* kUnitDir = "/etc/systemd/system";

struct SystemdOptions {
  std::string unitDir = kUnitDir;
  // The systemctl program; empty: "systemctl" looked up on PATH.
  std::string systemctl;
  // Further variables the unit sets for the service, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The text of ivra-agent.service for an executable at the absolute path `exePath`. The path and
// the values are quoted and escaped so that systemd reads back exactly these bytes (blanks,
// quotes, backslashes, "%" specifiers and "$" variables all stay literal). A relative path, a
// control character (a line break would start a directive of its own) or an invalid variable
// name is an error.
Result<std::string> unitText(const std::string& exePath,
                             const std::vector<std::pair<std::string, std::string>>& environment);

// Writes the unit (0644, replacing an older one as a whole), then systemctl daemon-reload,
// enable and restart, so that a service already running is stopped and started with the new unit.
// Without systemctl nothing is written. The first failure is returned; one after the unit was
// written leaves it in place.
Status installUnit(const std::string& exePath, const SystemdOptions& options);

// When the unit exists: systemctl stop and disable (both best effort, as is removing a leftover
// multi-user.target.wants link), removal of the unit file (its failure is returned), then a best
// effort daemon-reload. No unit, or no systemd: success.
Status uninstallUnit(const SystemdOptions& options);

// The unit's main process id as `systemctl show` tells it; 0 when the unit does not run, there
// is no systemd, or its answer is not a number.
long runningPid(const SystemdOptions& options);
// When the unit is active (systemctl is-active): systemctl restart, and true. Not active, no
// unit or no systemd: false.
Result<bool> restartUnitIfActive(const SystemdOptions& options);

// The decision of IsService on the value of kServiceEnvVar.
bool isServiceMarker(const std::string& value);

}  // namespace ivra::service
