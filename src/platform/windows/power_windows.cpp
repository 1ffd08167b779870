// Machine facts on Windows: a power request per job (powercfg /requests names it), the power
// status, the connectivity hint of Windows 10 2004 and later (looked up at run time, so older
// releases run as on an unmetered link), address changes through NotifyIpInterfaceChange, and a
// resume from the service's power event or from the interrupt-time clocks.
#include "platform/power.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

using win::lastError;
using win::widen;

// NL_NETWORK_CONNECTIVITY_HINT as netioapi.h of recent SDKs declares it.
struct ConnectivityHint {
  int level;
  int cost;  // 0 unknown, 1 unrestricted, 2 fixed, 3 variable
  BOOLEAN approachingDataLimit;
  BOOLEAN overDataLimit;
  BOOLEAN roaming;
};
using GetHintFn = DWORD(WINAPI*)(ConnectivityHint*);
using NotifyFn = DWORD(WINAPI*)(ADDRESS_FAMILY, void(WINAPI*)(void*, void*, int), void*, BOOLEAN,
                                HANDLE*);
using CancelFn = DWORD(WINAPI*)(HANDLE);

// A function of iphlpapi.dll that this Windows may lack; nullptr then.
template <typename Fn>
Fn iphlpapi(const char* name) {
  HMODULE m = ::GetModuleHandleW(L"iphlpapi.dll");
  if (m == nullptr) m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(m, name)));
}

// Interrupt time runs on in sleep, unbiased interrupt time does not: their gap grows by the time
// slept.
std::int64_t sleptMs() {
  ULONGLONG unbiased = 0;
  ::QueryUnbiasedInterruptTime(&unbiased);
  return static_cast<std::int64_t>(::GetTickCount64()) -
         static_cast<std::int64_t>(unbiased / 10000);
}
constexpr std::int64_t kSleptMs = 60'000;
constexpr auto kResumeDebounce = std::chrono::minutes(2);

class Watch;
std::mutex gWatchesMu;
std::vector<Watch*> gWatches;

class Watch final : public WakeWatch {
 public:
  explicit Watch(std::function<void(Wake)> onWake) : onWake_(std::move(onWake)) {
    {
      std::lock_guard lock(gWatchesMu);
      gWatches.push_back(this);
    }
    if (auto notify = iphlpapi<NotifyFn>("NotifyIpInterfaceChange")) {
      if (notify(AF_UNSPEC, &Watch::onInterface, this, FALSE, &notify_) != NO_ERROR) {
        notify_ = nullptr;
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() override {
    if (notify_ != nullptr) {
      // Returns once no callback runs any more.
      if (auto cancel = iphlpapi<CancelFn>("CancelMibChangeNotify2")) {
        cancel(notify_);
      }
    }
    {
      std::lock_guard lock(gWatchesMu);
      gWatches.erase(std::find(gWatches.begin(), gWatches.end(), this));
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void resumed() {
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (lastResume_ && now - *lastResume_ < kResumeDebounce) return;
      lastResume_ = now;
    }
    onWake_(Wake::kResume);
  }

 private:
  static void WINAPI onInterface(void* self, void*, int) {
    static_cast<Watch*>(self)->onWake_(Wake::kNetworkChange);
  }

  void run() {
    std::int64_t slept = sleptMs();
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; })) {
      const std::int64_t now = sleptMs();
      const bool woke = now - slept > kSleptMs;
      slept = now;
      if (woke) {
        lock.unlock();
        resumed();
        lock.lock();
      }
    }
  }

  std::function<void(Wake)> onWake_;
  HANDLE notify_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastResume_;
  std::thread thread_;
};

class WindowsMachine final : public Machine {
 public:
  std::optional<bool> onBattery() override {
    SYSTEM_POWER_STATUS s{};
    if (!::GetSystemPowerStatus(&s)) return std::nullopt;
    if (s.ACLineStatus == 1) return false;
    // 128: no system battery; 255: unknown.
    if (s.ACLineStatus == 0 && s.BatteryFlag != 128 && s.BatteryFlag != 255) return true;
    return std::nullopt;
  }

  std::optional<bool> metered() override {
    static const auto getHint = iphlpapi<GetHintFn>("GetNetworkConnectivityHint");
    if (getHint == nullptr) return std::nullopt;  // before Windows 10 2004
    ConnectivityHint hint{};
    if (getHint(&hint) != NO_ERROR || hint.cost == 0) return std::nullopt;
    return hint.cost == 2 || hint.cost == 3 || hint.overDataLimit != 0 || hint.roaming != 0;
  }

  // A request made and closed unset: Wine, for one, has none.
  Status keepAwakeAvailable() override {
    auto request = create("ivra-agent");
    if (!request) return request.error();
    ::CloseHandle(*request);
    return OkStatus();
  }

  Result<KeepAwake> keepAwake(const std::string& why) override {
    auto created = create(why);
    if (!created) return created.error();
    HANDLE request = *created;
    if (!::PowerSetRequest(request, PowerRequestSystemRequired)) {
      Error e = lastError("set the power request");
      ::CloseHandle(request);
      return e;
    }
    return KeepAwake([request] {
      ::PowerClearRequest(request, PowerRequestSystemRequired);
      ::CloseHandle(request);
    });
  }

  std::unique_ptr<WakeWatch> watchWakes(std::function<void(Wake)> onWake) override {
    return std::make_unique<Watch>(std::move(onWake));
  }

 private:
  static Result<HANDLE> create(const std::string& why) {
    std::wstring reason = widen(why);
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    HANDLE request = ::PowerCreateRequest(&context);
    if (request == INVALID_HANDLE_VALUE || request == nullptr) {
      return lastError("create a power request");
    }
    return request;
  }
};

}  // namespace

std::shared_ptr<Machine> thisMachine() { return std::make_shared<WindowsMachine>(); }

void noteResume() {
  std::lock_guard lock(gWatchesMu);
  for (Watch* w : gWatches) w->resumed();
}

}  // namespace ivra::platform
