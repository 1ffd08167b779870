// Registering, removing and running the agent as the machine's service "ivra-agent".
//
// One surface, one implementation per platform: the Windows service control manager (advapi32,
// under windows/) and systemd on Linux (under linux/). Both run the same `Handler` (execute.h),
// so the service's states, controls and exit codes are the same everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/execute.h"
#include "util/result.h"

namespace ivra::service {

inline constexpr std::string_view kServiceName = "ivra-agent";
inline constexpr std::string_view kDisplayName = "IVRA device agent";
inline constexpr std::string_view kDescription = "IVRA Kestle client agent.";

// Whether the executable at `exe` may become the service, which runs as root (LocalSystem on
// Windows) and is started later by the service manager without a check: the file and every
// folder up to the root must be such that only an administrator can change or replace them, and
// no folder on the way may let others make entries, sticky or not (platform::checkAdminOnly with
// TrustSpan::kLasting). The error says why and where to put the agent instead.
Status CheckServiceProgram(const std::string& exe);
// Whether the service may be handed the data directory `dir`: it and every folder above it
// that is there already must be such that only an administrator can change them, with no folder
// on the way that others may write, sticky or not (platform::checkAdminOnlyFolder with
// TrustSpan::kLasting). The error says why and to keep the default. Windows: always ok (the data
// directory is protected by its own access list, platform/acl.h).
Status CheckServiceDataDir(const std::string& dir);
// Both for what Install would register: the running executable and the data directory.
Status CheckServiceProgram();

// Registers the running executable as the automatically started service, its command line the
// executable's full path and "run", replacing (stopping first) a service of that name that is
// already there, and starts it. What CheckServiceProgram refuses (the executable or the data
// directory) is not registered, and nothing is changed. A failure to start leaves the service
// registered. Linux: writes /etc/systemd/system/ivra-agent.service, then systemctl daemon-reload,
// enable and restart; the data directory's root ($ProgramData) of the installing process goes into
// the unit.
Status Install();

// Stops and removes the service. Success also when there is no such service, and on Linux when
// there is no systemd at all.
Status Uninstall();

// The process id of the service while it runs; 0 when it does not run, there is no such service
// or no service manager, or the manager cannot be asked. Linux: systemctl's MainPID of the unit.
long RunningPid();
// Restarts the service when it is installed and running, so that it reads agent.json anew;
// true when it did. Not installed, not running, or no service manager at all: false, and
// nothing is done.
Result<bool> RestartIfRunning();

// Whether the service manager started this process as the service. Linux: the unit sets
// IVRA_AGENT_SERVICE=1 in the service's environment; nothing else is taken as a sign. Any doubt
// counts as no.
bool IsService();

struct Hooks {
  RunFunc run;    // the agent runtime's Run; required
  LoadFunc load;  // empty: config::Load
  // Sees every status report, the final one included, in order (tests and diagnostics).
  std::function<void(const ServiceStatus&)> onStatus;
};

// Serves the service manager for the life of the service: runs the `Handler` with the hooks, hands
// it every stop request and reports its statuses; returns once it has stopped. A stop cancels the
// agent's context and waits (Handler::stopWait) for the agent to end its work; an agent that
// outlasts the wait is still running then and ends with the process, so the caller should end
// the process promptly.
// Windows: control requests and statuses go through the control dispatcher, the exit code goes
// into the final report and the result is success unless the dispatcher cannot be reached.
// Linux: SIGTERM, SIGINT and SIGHUP are stop requests; since systemd learns the outcome only from
// the exit status, an exit code 1 of the handler comes back as an error saying why (the
// configuration could not be loaded, or the agent ended with its error).
Status RunService(const Hooks& hooks);

}  // namespace ivra::service
