// The service functions on Windows, through the service control manager (advapi32).
#include "platform/windows/win32.h"
// After windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/event_log.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/windows_cmdline.h"
#include "service/execute.h"
#include "service/service.h"

namespace ivra::service {
namespace {

using platform::win::error;
using platform::win::lastError;
using platform::win::narrow;
using platform::win::widen;

const std::wstring& serviceName() {
  static const std::wstring name = widen(kServiceName);
  return name;
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_;
};

// Longer than the longest stop of the agent (its stop wait, then the process's end): a service
// still stopping when the caller goes on would keep the old program running, or, deleted, be
// only marked for deletion.
std::chrono::milliseconds stopLimit() { return Handler{}.stopWait + std::chrono::seconds(15); }

// Whether the service has stopped within stopLimit(); a failing query counts as stopped (there
// is nothing more to learn by waiting).
bool waitStopped(SC_HANDLE service) {
  const auto deadline = std::chrono::steady_clock::now() + stopLimit();
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed) ||
        status.dwCurrentState == SERVICE_STOPPED) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(300);
  }
}

Result<ScHandle> openManager() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return lastError("open service manager");
  return scm;
}

bool stopAndWait(SC_HANDLE service) {
  SERVICE_STATUS ignored{};
  ::ControlService(service, SERVICE_CONTROL_STOP, &ignored);
  return waitStopped(service);
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

long RunningPid() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  ScHandle service(::OpenServiceW(scm.get(), serviceName().c_str(), SERVICE_QUERY_STATUS));
  if (!service) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed) ||
      status.dwCurrentState == SERVICE_STOPPED) {
    return 0;
  }
  return static_cast<long>(status.dwProcessId);
}

Status Install() {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  if (Status st = CheckServiceProgram(*exe); !st) return st;
  auto scm = openManager();
  if (!scm) return scm.error();
  if (Status s = platform::registerEventSource(*exe); !s.ok()) return s;
  const std::string what = "service " + std::string(kServiceName);

  std::wstring binaryPath = widen(platform::quoteWindowsArg(*exe) + " run");
  std::wstring display = widen(kDisplayName);
  bool created = false;
  // An existing service is changed in place: deleting it would leave it only marked for
  // deletion while anything still holds it open (a stop still under way, the Services console),
  // and the new one could not be created under its name.
  ScHandle service(::OpenServiceW(scm->get(), serviceName().c_str(), SERVICE_ALL_ACCESS));
  bool stopped = true;
  if (service) {
    stopped = stopAndWait(service.get());
    // No group and no dependencies (an empty list ends with two NULs), LocalSystem and its empty
    // password.
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_IGNORE, binaryPath.c_str(), L"", nullptr, L"\0",
                                L"LocalSystem", L"", display.c_str())) {
      return lastError("configure " + what);
    }
    // An automatic start that someone delayed is made immediate again; best effort, like the
    // recovery table below.
    SERVICE_DELAYED_AUTO_START_INFO immediate{FALSE};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &immediate);
  } else {
    service = ScHandle(
        ::CreateServiceW(scm->get(), serviceName().c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                         binaryPath.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", nullptr));
    if (!service) return lastError("create " + what);
    created = true;
  }

  std::wstring text = widen(kDescription);
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    Error e = lastError("describe " + what);
    if (created) ::DeleteService(service.get());
    return e;
  }

  // Restarts a process that died without reporting its stop; a reported stop is final.
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);

  if (!stopped) {
    return Error(what + " did not stop within " + seconds(stopLimit()) +
                 "; its new configuration takes effect when it next starts");
  }
  if (!::StartServiceW(service.get(), 0, nullptr)) return lastError("start " + what);
  return OkStatus();
}

Status Uninstall() {
  auto scm = openManager();
  if (!scm) return scm.error();
  // The event source goes last and whatever became of the service: a registry that refuses the
  // removal must not leave the service running, nor a failed deletion the source behind.
  Status removed = OkStatus();
  if (ScHandle service(::OpenServiceW(scm->get(), serviceName().c_str(), SERVICE_ALL_ACCESS));
      service) {
    (void)stopAndWait(service.get());
    if (!::DeleteService(service.get())) {
      DWORD err = ::GetLastError();
      // Already on its way out: what was asked for happens when the last handle closes.
      if (err != ERROR_SERVICE_MARKED_FOR_DELETE) {
        removed = error("delete service " + std::string(kServiceName), err);
      }
    }
  }
  Status source = platform::unregisterEventSource();
  if (!removed) return removed;
  return source;
}

Result<bool> RestartIfRunning() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(::OpenServiceW(scm.get(), serviceName().c_str(),
                                  SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_START));
  if (!service) return false;  // not installed, or not ours to restart: nothing to do
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed) ||
      status.dwCurrentState != SERVICE_RUNNING) {
    return false;
  }
  const std::string what = "service " + std::string(kServiceName);
  if (!stopAndWait(service.get())) {
    return Error(what + " did not stop within " + seconds(stopLimit()));
  }
  if (!::StartServiceW(service.get(), 0, nullptr)) return lastError("start " + what);
  return true;
}

bool IsService() {
  // The service control manager starts a service's process itself, so its parent is
  // services.exe; a console start has the shell (or another program) as its parent.
  platform::win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  if (parent == 0) return false;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) parentName = entry.szExeFile;
  }
  return ::CompareStringOrdinal(parentName.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

namespace {

// What the dispatcher's callbacks share. They take no pointer of ours but the handler's context,
// so the service's main function finds it here; it is never freed while the process may still
// call back.
struct Glue {
  Hooks hooks;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  RequestQueue requests;
  std::mutex mu;
  ServiceStatus last;
};

std::mutex gGlueMu;
std::shared_ptr<Glue> gGlue;

void send(Glue& g, const ServiceStatus& s) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(s.State);
  // Power events are taken while running: a resume from sleep hastens the agent's next contact.
  status.dwControlsAccepted =
      s.Accepts | (s.State == ServiceState::kRunning ? SERVICE_ACCEPT_POWEREVENT : 0);
  status.dwWin32ExitCode = s.ExitCode;
  ::SetServiceStatus(g.statusHandle, &status);
}

// Every report is remembered (an interrogation repeats it) and shown to the hook. A stop
// reported before the final one is held back from the manager: once it hears "stopped" it may end
// the process, and the exit code of the final report would never arrive.
void report(Glue& g, const ServiceStatus& s, bool final) {
  {
    std::lock_guard lock(g.mu);
    g.last = s;
  }
  if (g.hooks.onStatus) g.hooks.onStatus(s);
  if (s.State != ServiceState::kStopped || final) send(g, s);
}

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  if (control == SERVICE_CONTROL_POWEREVENT) {
    if (eventType == PBT_APMRESUMEAUTOMATIC) platform::noteResume();
    return NO_ERROR;
  }
  auto* g = static_cast<Glue*>(context);
  ServiceStatus current;
  {
    std::lock_guard lock(g->mu);
    current = g->last;
  }
  g->requests.push({control, eventType, reinterpret_cast<std::uintptr_t>(eventData), current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  std::shared_ptr<Glue> g;
  {
    std::lock_guard lock(gGlueMu);
    g = gGlue;
  }
  if (!g) return;
  g->statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName().c_str(), controlHandler, g.get());
  if (g->statusHandle == nullptr) return;  // no way to report anything

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));

  Handler h;
  h.load = g->hooks.load ? g->hooks.load : LoadFunc(config::Load);
  h.run = g->hooks.run;

  StatusQueue statuses;
  Context reporterStop = Context::background();
  std::thread reporter([&, stop = reporterStop] {
    while (std::optional<ServiceStatus> s = statuses.pop(stop)) report(*g, *s, false);
  });
  ExecuteResult result = h.Execute(args, g->requests, statuses);
  reporterStop.cancel();  // it reports what is queued before it ends
  reporter.join();
  // The last thing this process tells the manager; nothing of ours may run after it.
  report(*g, {ServiceState::kStopped, 0, result.ExitCode}, true);
}

}  // namespace

Status RunService(const Hooks& hooks) {
  auto g = std::make_shared<Glue>();
  g->hooks = hooks;
  {
    std::lock_guard lock(gGlueMu);
    gGlue = g;
  }
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return lastError("connect to service dispatcher");
  return OkStatus();
}

}  // namespace ivra::service
