// The service's life as the service manager sees it, independent of any operating system:
// `Execute` reads control requests from one queue and writes status reports to another, and the
// platform's glue (the Windows control dispatcher, or the POSIX signal watch) carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "service/queue.h"
#include "util/context.h"
#include "util/result.h"

namespace ivra::service {

// States with the numbers the Windows service control manager uses, so its glue passes them on
// unchanged.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Bits of ServiceStatus::Accepts (Windows SERVICE_ACCEPT_* values).
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// Control codes (Windows SERVICE_CONTROL_* values). Any other code is possible and ignored.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// One status report. Always of an own-process service with check-point and wait hint 0; the exit
// code is a Win32 exit code, never a service-specific one.
struct ServiceStatus {
  ServiceState State = ServiceState::kStopped;
  std::uint32_t Accepts = 0;
  std::uint32_t ExitCode = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// "start-pending", "running", "stop-pending" or "stopped", then the accepted controls and the exit
// code, e.g. "running accepts=stop,shutdown exit=0".
std::string describe(const ServiceStatus& status);

// One request from the service manager, with the status most recently reported (which an
// interrogation reports again).
struct ControlRequest {
  std::uint32_t Control = 0;
  std::uint32_t EventType = 0;
  std::uintptr_t EventData = 0;
  ServiceStatus CurrentStatus;
};

using RequestQueue = Queue<ControlRequest>;
using StatusQueue = Queue<ServiceStatus>;

// Loads the configuration; config::Load in the product.
using LoadFunc = std::function<Result<config::Config>()>;

// Runs the agent with its configuration until it ends, normally never. In the product this is the
// agent runtime's Run. A stop or shutdown cancels the context, and the agent then ends its work
// in order (restic interrupted, the job's end reported); the agent's result is dropped.
using RunFunc = std::function<Status(const config::Config&, Context)>;

struct ExecuteResult {
  bool ServiceSpecific = false;  // always false
  std::uint32_t ExitCode = 0;    // 0 stopped on request, 1 start failed or the agent ended

  bool operator==(const ExecuteResult&) const = default;
};

struct Handler {
  LoadFunc load;
  RunFunc run;
  // How long a stop waits for the agent to end its work: restic's interrupt grace, the clearing
  // of a stale lock and the end report of a running job (10 s each at most) fit inside, and the
  // service manager's own stop limit is longer.
  std::chrono::milliseconds stopWait{std::chrono::seconds(45)};

  // Reports start pending; loads the configuration (failure: reports stopped with exit code 0
  // and returns 1); starts `run` on a thread of its own; reports running, accepting stop and
  // shutdown; then, until one of them ends it: the agent's end reports stop pending and returns
  // 1, a stop or shutdown reports stop pending, cancels the agent's context, waits up to
  // stopWait for the agent to return and returns 0, an interrogation reports the status it
  // carries again, and any other control is ignored. An agent that outlasts stopWait is left
  // running on its thread. The start arguments are ignored.
  ExecuteResult Execute(const std::vector<std::string>& args, RequestQueue& requests,
                        StatusQueue& statuses) const;
};

// Runs Execute and then makes the final report: stopped, with the exit code Execute returned.
// This is what the platform glue does for every service start.
ExecuteResult serve(const Handler& h, const std::vector<std::string>& args, RequestQueue& requests,
                    StatusQueue& statuses);

}  // namespace ivra::service
