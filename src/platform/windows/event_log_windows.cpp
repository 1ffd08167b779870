// The Application event log: the source "ivra-agent" in the registry, whose message file is the
// executable itself (its message table comes from event_messages.mc), and one record per event.
#include "platform/event_log.h"

#include "platform/windows/win32.h"

namespace ivra::platform {
namespace {

using win::error;
using win::widen;

constexpr wchar_t kSourceName[] = L"ivra-agent";
constexpr wchar_t kSourcesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The longest insertion string a record takes; a longer one makes the whole report fail.
constexpr std::size_t kMaxInsertion = 31839;

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

WORD eventType(EventSeverity severity) {
  switch (severity) {
    case EventSeverity::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventSeverity::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventSeverity::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// Cut to what one record holds, never between the two halves of a surrogate pair.
std::wstring insertion(std::string_view text) {
  std::wstring w = widen(text);
  if (w.size() <= kMaxInsertion) return w;
  std::size_t keep = kMaxInsertion - 1;
  if (keep > 0 && w[keep - 1] >= 0xD800 && w[keep - 1] <= 0xDBFF) --keep;
  w.resize(keep);
  w.push_back(L'\u2026');
  return w;
}

}  // namespace

Status registerEventSource(const std::string& exe) {
  const std::string what = "register event source ivra-agent";
  std::wstring keyPath = std::wstring(kSourcesKey) + L"\\" + kSourceName;
  RegKey key;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(),
                                 nullptr);
  if (rc != ERROR_SUCCESS) return error(what, static_cast<DWORD>(rc));

  // REG_EXPAND_SZ is what Event Viewer expects of a message file's path.
  std::wstring file = widen(exe);
  rc = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return error(what, static_cast<DWORD>(rc));
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS) return error(what, static_cast<DWORD>(rc));
  return OkStatus();
}

Status unregisterEventSource() {
  RegKey sources;
  LSTATUS rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourcesKey, 0, KEY_READ | DELETE | KEY_SET_VALUE,
                      sources.out());
  if (rc == ERROR_SUCCESS) rc = ::RegDeleteTreeW(sources.get(), kSourceName);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return OkStatus();
  return error("unregister event source ivra-agent", static_cast<DWORD>(rc));
}

Status reportEvent(EventId id, EventSeverity severity, std::string_view text) {
  // Opened for each event: they are few, and a handle kept open would outlive an uninstall.
  HANDLE log = ::RegisterEventSourceW(nullptr, kSourceName);
  if (log == nullptr) return win::lastError("open event log");
  std::wstring s = insertion(text);
  LPCWSTR strings[1] = {s.c_str()};
  BOOL ok = ::ReportEventW(log, eventType(severity), 0, static_cast<DWORD>(id), nullptr, 1, 0,
                           strings, nullptr);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::DeregisterEventSource(log);
  if (!ok) return error("write event " + std::to_string(static_cast<std::uint32_t>(id)), err);
  return OkStatus();
}

void writeEvent(EventId id, EventSeverity severity, std::string_view text) {
  (void)reportEvent(id, severity, text);
}

}  // namespace ivra::platform
