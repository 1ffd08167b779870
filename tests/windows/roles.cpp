#include "roles.h"

#include "platform/windows/win32.h"
// After windows.h.
#include <shellapi.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_lock.h"
#include "platform/program_args.h"
#include "service/service.h"

namespace ivra::wintest {
namespace {

using platform::win::narrow;
using platform::win::widen;

void writeOut(HANDLE h, std::string_view s) {
  while (!s.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr)) return;
    s.remove_prefix(n);
  }
}

void out(std::string_view s) { writeOut(::GetStdHandle(STD_OUTPUT_HANDLE), s); }

// Every argument after the role as the C runtime split it, then as CommandLineToArgvW splits
// the same line; each ends with a NUL, and a line "--" separates the two lists.
int echoArgs(int argc, wchar_t** argv) {
  std::string text;
  for (int i = 2; i < argc; ++i) text += narrow(argv[i]) + '\0';
  text += "\n--\n";
  int n = 0;
  wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 2; shell != nullptr && i < n; ++i) text += narrow(shell[i]) + '\0';
  if (shell != nullptr) ::LocalFree(shell);
  out(text);
  return 0;
}

// The arguments as the product's entry reads them (UTF-8 from the UTF-16 command line), each
// ending with a NUL.
int programArguments() {
  std::string text;
  for (const auto& a : platform::programArgs(0, nullptr)) text += a + '\0';
  out(text);
  return 0;
}

// Each variable whose name equals the argument without regard to case, one per line.
int printEnv(const std::wstring& name) {
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    auto eq = entry.find(L'=', 1);
    std::wstring_view n = entry.substr(0, eq);
    if (::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      out(narrow(entry) + "\n");
    }
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return 0;
}

int readStdin() {
  char buf[4096];
  DWORD n = 0;
  std::size_t total = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    total += n;
  }
  out("bytes=" + std::to_string(total) + "\n");
  return 0;
}

// Fills standard error first: a parent that read only standard output would wait forever.
int flood(std::size_t bytes) {
  std::string chunk(4096, 'e');
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (std::size_t done = 0; done < bytes; done += chunk.size()) writeOut(err, chunk);
  for (int i = 0; i < 1000; ++i) out("line " + std::to_string(i) + "\n");
  out("done");  // last line without a line feed
  return 0;
}

// Its own priority class (hexadecimal) and I/O priority, as the system reports them to it:
// "class 4000 io 1", or "io -" when the system does not tell.
int printPriority() {
  using QueryInfo = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kProcessIoPriority = 33;
  auto query = reinterpret_cast<QueryInfo>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  ULONG io = 0;
  bool known = query != nullptr &&
               query(::GetCurrentProcess(), kProcessIoPriority, &io, sizeof io, nullptr) >= 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "class %lx io %s\n", ::GetPriorityClass(::GetCurrentProcess()),
                known ? std::to_string(io).c_str() : "-");
  out(buf);
  return 0;
}

int hang() {
  out("pid " + std::to_string(::GetCurrentProcessId()) + "\n");
  ::Sleep(INFINITE);
  return 0;
}

// Takes the run lock on the file named and keeps it until killed.
int holdLock(const std::wstring& path) {
  auto lock = platform::takeProcessLock(narrow(path));
  if (!lock) return 3;
  out("locked\n");
  ::Sleep(INFINITE);
  return 0;
}

// Takes the run lock on the folder named, says so in the file `marker`, and keeps it until
// killed.
int holdFolderLock(const std::wstring& path, const std::wstring& marker) {
  auto lock = platform::takeFolderLock(narrow(path));
  if (!lock) return 3;
  if (!platform::writeFile(narrow(marker), "locked\n", 0644)) return 4;
  ::Sleep(INFINITE);
  return 0;
}

// Runs this program as "hang" through the product's runProcess and passes its lines on: the
// grandchild of the test, in this process's job.
int startHanging() {
  out("helper " + std::to_string(::GetCurrentProcessId()) + "\n");
  platform::ProcessSpec procSpec;
  procSpec.program = platform::executablePath().value();
  procSpec.args = {"hang"};
  platform::ProcessIO io;
  io.onLine = [](std::string_view l) { out(std::string(l) + "\n"); };
  auto r = platform::runProcess(Context::background(), procSpec, io);
  if (!r) out("error:" + r.error().message() + "\n");
  return r ? 0 : 1;
}

std::atomic<bool> gBreak{false};

BOOL WINAPI onCtrl(DWORD type) {
  if (type != CTRL_BREAK_EVENT) return FALSE;
  gBreak = true;
  return TRUE;
}

// Cleans up and ends with 5 on Ctrl+Break, as restic does on an interrupt.
int trapBreak() {
  ::SetConsoleCtrlHandler(onCtrl, TRUE);
  out("ready\n");
  while (!gBreak) ::Sleep(10);
  out("cleaned up\n");
  return 5;
}

int readSecret() {
  auto r = platform::readLineNoEcho();
  out(r ? "ok:" + *r : "error:" + r.error().message());
  return r ? 0 : 1;
}

int installService() {
  Status s = service::Install();
  out(s ? "installed" : "error:" + s.error().message());
  return s ? 0 : 1;
}

// The service as the service control manager starts it, with agent.json beside the program. Its
// agent works until the service is stopped (and then takes 20 s to end when agent.json names
// the client "slow"), or ends at once when agent.json names the client "end"; every status report
// goes to service-status.log beside the program.
int runService() {
  if (!service::IsService()) {
    out("not started by the service control manager");
    return 3;
  }
  wchar_t self[MAX_PATH * 2] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring log = self;
  log = log.substr(0, log.find_last_of(L'\\') + 1) + L"service-status.log";
  service::Hooks hooks;
  hooks.run = [](const config::Config& cfg, Context ctx) -> Status {
    if (cfg.ClientID == "end") return Error("agent ended");
    // Works until a stop cancels its context, as the agent does; the stop waits for it. "slow"
    // takes 20 s to finish, as an agent ending a job does (it may take up to about 45 s).
    ctx.wait();
    if (cfg.ClientID == "slow") ::Sleep(20000);
    return OkStatus();
  };
  auto append = [log](const std::string& line) {
    if (FILE* f = ::_wfopen(log.c_str(), L"ab"); f != nullptr) {
      std::fputs((line + "\n").c_str(), f);
      std::fclose(f);
    }
  };
  hooks.onStatus = [append](const service::ServiceStatus& s) { append(service::describe(s)); };
  // agent.json beside the program: where the manager's services look for the data directory
  // differs between Windows and Wine, and a test must not touch a real installation's.
  std::wstring dir = log.substr(0, log.find_last_of(L'\\') + 1);
  hooks.load = [dir]() { return config::loadFrom(narrow(dir + L"agent.json")); };
  Status s = service::RunService(hooks);
  return s ? 0 : 1;
}

// Adds the certificate of a PEM file to the machine's trusted roots (the Root store of the local
// machine, where an administrator puts a CA the whole machine is to trust).
int addRootCA(const std::wstring& pemPath) {
  FILE* f = ::_wfopen(pemPath.c_str(), L"rb");
  if (f == nullptr) {
    out("cannot open the certificate file\n");
    return 1;
  }
  std::string pem;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
  std::fclose(f);
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    out("not a PEM certificate\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    out("cannot open the Root store\n");
    return 1;
  }
  BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  out(added ? "added to the Root store\n" : "could not add the certificate\n");
  return added ? 0 : 1;
}

}  // namespace

int runRole(int argc, wchar_t** argv) {
  if (argc < 2) return kNotARole;
  std::wstring role = argv[1];
  if (role == L"echo-args") return echoArgs(argc, argv);
  if (role == L"program-args") return programArguments();
  if (role == L"env" && argc > 2) return printEnv(argv[2]);
  if (role == L"stdin") return readStdin();
  if (role == L"flood" && argc > 2) return flood(std::stoul(argv[2]));
  if (role == L"exit" && argc > 2) return std::stoi(argv[2]);
  if (role == L"hang") return hang();
  if (role == L"priority") return printPriority();
  if (role == L"start-hanging") return startHanging();
  if (role == L"trap-break") return trapBreak();
  if (role == L"read-secret") return readSecret();
  if (role == L"svc-install") return installService();
  if (role == L"run") return runService();
  if (role == L"add-root-ca" && argc > 2) return addRootCA(argv[2]);
  if (role == L"hold-lock" && argc > 2) return holdLock(argv[2]);
  if (role == L"hold-folder-lock" && argc > 3) return holdFolderLock(argv[2], argv[3]);
  return kNotARole;
}

}  // namespace ivra::wintest
