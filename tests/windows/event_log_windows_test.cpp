// The Application event log: the message table that gives each event its text, the source that
// install registers and uninstall removes, and the records written. Registration and records
// change the machine, so those cases run only where IVRA_WINDOWS_SERVICE_TESTS=1 says it is a
// throw-away one (the Wine prefix of scripts/windows-test.sh).
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <iostream>
#include <optional>
#include <vector>

#include "helpers.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "service/service.h"

namespace ivra::platform {
namespace {

using win::narrow;
using win::widen;

constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ivra-agent";

struct Expected {
  EventId id;
  EventSeverity severity;
  const char* text;  // the message with "<t>" for the agent's text
};

// What a monitoring template and an administrator rely on, written out rather than derived.
const Expected kEvents[] = {
    {EventId::kStarted, EventSeverity::kInformation, "ivra-agent started: <t>"},
    {EventId::kStopped, EventSeverity::kInformation, "ivra-agent stopped: <t>"},
    {EventId::kBackupOk, EventSeverity::kInformation, "Backup succeeded: <t>"},
    {EventId::kBackupFailed, EventSeverity::kError, "Backup failed: <t>"},
    {EventId::kFilesUnread, EventSeverity::kWarning, "Backup could not read some files: <t>"},
    {EventId::kHookFailed, EventSeverity::kWarning, "After-backup hook failed: <t>"},
    {EventId::kBackupDeferred, EventSeverity::kInformation, "Backup deferred: <t>"},
    {EventId::kContactLost, EventSeverity::kWarning, "Contact with the write-server lost: <t>"},
    {EventId::kContactRestored, EventSeverity::kInformation,
     "Contact with the write-server restored: <t>"},
    {EventId::kCertificateExpiring, EventSeverity::kWarning, "A certificate expires soon: <t>"},
    {EventId::kCertificateExpired, EventSeverity::kError, "A certificate has expired: <t>"},
};

// Insertion markers and non-ASCII letters in the agent's text reach the record as they are.
const std::string kText = "day (job-7) \xc3\xbc %1 %2 100% \xe2\x80\x94 C:\\Users";

std::string withText(const char* pattern, const std::string& text) {
  std::string s = pattern;
  return s.replace(s.find("<t>"), 3, text);
}

// What Event Viewer does with a record: the message of its id from the message file, with the
// record's string put in.
Result<std::string> format(HMODULE module, EventId id, const std::string& text) {
  std::wstring arg = widen(text);
  DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(arg.c_str())};
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             module, static_cast<DWORD>(id), 0, reinterpret_cast<LPWSTR>(&buf), 0,
                             reinterpret_cast<va_list*>(args));
  if (n == 0) return win::lastError("format message " + std::to_string(static_cast<DWORD>(id)));
  std::string out = narrow(std::wstring_view(buf, n));
  ::LocalFree(buf);
  return out;
}

struct Module {
  explicit Module(const std::string& path)
      : h(::LoadLibraryExW(widen(path).c_str(), nullptr,
                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    if (h != nullptr) ::FreeLibrary(h);
  }
  HMODULE h;
};

void expectEveryEventFormats(HMODULE module, const std::string& where) {
  for (const Expected& e : kEvents) {
    auto text = format(module, e.id, kText);
    ASSERT_TRUE(text.ok()) << where << ": " << text.error().message();
    EXPECT_EQ(*text, withText(e.text, kText)) << where;
  }
}

TEST(WindowsEventLog, MessageTableGivesEachEventItsText) {
  expectEveryEventFormats(::GetModuleHandleW(nullptr), "this program");
  // The executable handed out carries the same table (scripts/windows-test.sh names it).
  std::string agent = getEnv("IVRA_AGENT_EXE");
  if (agent.empty()) {
    std::cout << "[ UNVERIFIED ] IVRA_AGENT_EXE is not set: ivra-agent.exe's table not read\n";
    return;
  }
  Module exe(agent);
  ASSERT_NE(exe.h, nullptr) << agent << ": " << win::message(::GetLastError());
  expectEveryEventFormats(exe.h, agent);
}

TEST(WindowsEventLog, SeverityOfEachEvent) {
  for (const Expected& e : kEvents) {
    EXPECT_EQ(severityOf(e.id), e.severity) << static_cast<DWORD>(e.id);
  }
}

class WindowsEventSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getEnv("IVRA_WINDOWS_SERVICE_TESTS") != "1") {
      GTEST_SKIP() << "registers the event source ivra-agent and writes to the Application log; "
                      "set IVRA_WINDOWS_SERVICE_TESTS=1 on a throw-away machine or Wine prefix";
    }
  }

  struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
  };

  // A value of the source's key; nullopt when the key or the value is missing.
  static std::optional<Value> value(const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    Value v;
    DWORD size = 0;
    LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      v.data.resize(size);
      rc = ::RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return v;
  }

  static bool keyExists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

  // The message file as Event Viewer finds it: the registered path with variables expanded.
  static std::string messageFile() {
    auto v = value(L"EventMessageFile");
    if (!v || v->data.size() < sizeof(wchar_t)) return {};
    std::wstring raw(reinterpret_cast<const wchar_t*>(v->data.data()),
                     v->data.size() / sizeof(wchar_t));
    raw.resize(wcsnlen(raw.c_str(), raw.size()));
    wchar_t expanded[MAX_PATH * 4] = {};
    ::ExpandEnvironmentStringsW(raw.c_str(), expanded, static_cast<DWORD>(std::size(expanded)));
    return narrow(expanded);
  }
};

TEST_F(WindowsEventSource, InstallRegistersTheExecutableAndUninstallRemovesIt) {
  ASSERT_TRUE(service::Uninstall().ok());
  EXPECT_FALSE(keyExists());

  // The service's own executable, in a folder with a blank and a non-ASCII letter.
  wintest::TempDir dir;
  std::string exe = dir.file("ivra agent.exe");
  wintest::copyFile(wintest::selfPath(), exe);
  auto r = wintest::runRole("svc-install", {}, {}, std::chrono::seconds(60), exe);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "installed");

  auto file = value(L"EventMessageFile");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(messageFile(), exe);
  auto types = value(L"TypesSupported");
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->type, static_cast<DWORD>(REG_DWORD));
  DWORD typesValue = 0;
  std::memcpy(&typesValue, types->data.data(), sizeof typesValue);
  EXPECT_EQ(typesValue, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                           EVENTLOG_INFORMATION_TYPE));
  {
    Module registered(messageFile());
    ASSERT_NE(registered.h, nullptr) << win::message(::GetLastError());
    expectEveryEventFormats(registered.h, "the registered message file");
  }

  // The service started without agent.json has stopped by itself; removal takes the source too.
  Status removed = service::Uninstall();
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(keyExists());
  Status again = unregisterEventSource();
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(WindowsEventSource, RegisteringAgainNamesTheNewExecutable) {
  ASSERT_TRUE(registerEventSource("C:\\old place\\ivra-agent.exe").ok());
  Status s = registerEventSource(wintest::selfPath());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(messageFile(), wintest::selfPath());
  ASSERT_TRUE(unregisterEventSource().ok());
  EXPECT_FALSE(keyExists());
}

// The newest record of the Application log, where the system lets it be read back.
struct Record {
  std::string source, text;
  DWORD id = 0;
  WORD type = 0;
};
std::optional<Record> newestRecord() {
  HANDLE log = ::OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return std::nullopt;
  std::vector<BYTE> buf(0x80000);
  DWORD read = 0, needed = 0;
  BOOL ok = ::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                            buf.data(), static_cast<DWORD>(buf.size()), &read, &needed);
  ::CloseEventLog(log);
  if (!ok || read < sizeof(EVENTLOGRECORD)) return std::nullopt;
  const auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf.data());
  Record r;
  r.source = narrow(reinterpret_cast<const wchar_t*>(buf.data() + sizeof(EVENTLOGRECORD)));
  r.id = rec->EventID;
  r.type = rec->EventType;
  if (rec->NumStrings > 0) {
    r.text = narrow(reinterpret_cast<const wchar_t*>(buf.data() + rec->StringOffset));
  }
  return r;
}

TEST_F(WindowsEventSource, WritesEachEventWithItsSeverity) {
  ASSERT_TRUE(registerEventSource(wintest::selfPath()).ok());
  std::vector<std::string> unverified;
  // A long restic error cut to what a record holds rather than refused, and an empty text.
  std::string longText(40000, 'x');
  longText += "\xc3\xbc";
  std::string cut = std::string(31838, 'x') + "\xe2\x80\xa6";
  struct Case {
    EventId id;
    std::string text, recorded;
  };
  std::vector<Case> cases;
  for (const Expected& e : kEvents) cases.push_back({e.id, kText, kText});
  cases.push_back({EventId::kBackupFailed, longText, cut});
  // Never half of a character that takes two UTF-16 units.
  cases.push_back({EventId::kBackupFailed, std::string(31837, 'x') + "\xf0\x9f\x98\x80" + longText,
                   std::string(31837, 'x') + "\xe2\x80\xa6"});
  cases.push_back({EventId::kStopped, "", ""});

  for (const Case& c : cases) {
    EventSeverity severity = severityOf(c.id);
    Status s = reportEvent(c.id, severity, c.text);
    ASSERT_TRUE(s.ok()) << static_cast<DWORD>(c.id) << ": " << s.error().message();
    auto rec = newestRecord();
    if (!rec) {
      if (wintest::underWine()) {
        if (unverified.empty()) {
          unverified.push_back("Wine keeps no event log, so the records are not read back");
        }
        continue;
      }
      FAIL() << "the Application log cannot be read: " << win::message(::GetLastError());
    }
    EXPECT_EQ(rec->source, "ivra-agent");
    EXPECT_EQ(rec->id, static_cast<DWORD>(c.id));
    WORD type = severity == EventSeverity::kError     ? EVENTLOG_ERROR_TYPE
                : severity == EventSeverity::kWarning ? EVENTLOG_WARNING_TYPE
                                                      : EVENTLOG_INFORMATION_TYPE;
    EXPECT_EQ(rec->type, type);
    EXPECT_EQ(rec->text, c.recorded);
  }
  writeEvent(EventId::kStarted, EventSeverity::kInformation, kText);
  ASSERT_TRUE(unregisterEventSource().ok());
  for (const auto& u : unverified) std::cout << "[ UNVERIFIED ] " << u << "\n";
}

}  // namespace
}  // namespace ivra::platform
