#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/fs.h"
#include "platform/line_sink.h"
#include "platform/process.h"
#include "platform/windows/win32.h"
#include "platform/windows_cmdline.h"

namespace ivra::platform {
namespace {

using detail::LineSink;

using win::Handle;
using win::widen;

bool equalFold(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool lessFold(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The name of "NAME=value". The per-drive folders are kept as "=C:=C:\dir": their name starts
// with the "=".
std::wstring_view envName(std::wstring_view entry) {
  auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// The agent's environment without the overridden and removed names, then the overrides, sorted
// by name without regard to case as CreateProcessW expects.
std::wstring buildEnvBlock(const ProcessSpec& procSpec) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> dropped;
  for (const auto& kv : procSpec.env) dropped.push_back(widen(kv.first));
  for (const auto& n : procSpec.unsetEnv) dropped.push_back(widen(n));
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0';) {
      std::wstring_view entry(p);
      std::wstring_view name = envName(entry);
      if (std::none_of(dropped.begin(), dropped.end(),
                       [&](const std::wstring& d) { return equalFold(d, name); })) {
        entries.emplace_back(entry);
      }
      p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : procSpec.env)
    entries.push_back(widen(name) + L"=" + widen(value));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return lessFold(envName(a), envName(b));
                   });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';
  out += L'\0';
  return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// One end of a pipe that this process reads with overlapped I/O, so both output streams and
// the cancellation can be waited on together; the other end goes to the child.
struct InPipe {
  Handle read;
  Handle childWrite;
};

Result<InPipe> makeInPipe() {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  std::swprintf(name, std::size(name), L"\\\\.\\pipe\\ivra-%lu-%lu-%u",
                static_cast<unsigned long>(::GetCurrentProcessId()),
                static_cast<unsigned long>(::GetCurrentThreadId()), counter.fetch_add(1));
  InPipe p;
  // One instance, made here first: nobody else can serve or take this name.
  p.read.reset(::CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!p.read.valid()) return win::lastError("pipe");
  p.childWrite.reset(::CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.childWrite.valid()) return win::lastError("pipe");
  return p;
}

Result<Handle> openNul(DWORD access) {
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win::lastError("open NUL");
  return h;
}

// A stream read with one overlapped read in flight at a time.
class Reader {
 public:
  Reader(Handle pipe, std::function<void(std::string_view)> put)
      : pipe_(std::move(pipe)),
        put_(std::move(put)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { cancel(); }

  bool ok() const { return event_.valid(); }
  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Starts the next read; false once the stream has ended.
  bool start() {
    if (!open_ || pending_) return open_;
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    if (!::ReadFile(pipe_.get(), buf_.data(), static_cast<DWORD>(buf_.size()), nullptr, &ov_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      open_ = false;  // broken pipe: the writers are gone
      return false;
    }
    pending_ = true;
    return true;
  }

  // The read that the event signalled: hands its bytes on and starts the next one.
  void complete() {
    if (!pending_) return;
    DWORD n = 0;
    BOOL done = ::GetOverlappedResult(pipe_.get(), &ov_, &n, FALSE);
    if (!done && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    if (!done) {
      open_ = false;
      return;
    }
    if (n > 0) put_(std::string_view(buf_.data(), n));
    start();
  }

  // After the child was killed: what it wrote before, up to `limit` bytes, without waiting for
  // writers that may still hold the pipe.
  void drainAvailable(std::size_t limit) {
    std::size_t total = 0;
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &ov_);
      DWORD n = 0;
      if (::GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE) && n > 0) {
        put_(std::string_view(buf_.data(), n));
        total += n;
      }
      pending_ = false;
    }
    while (open_ && total < limit) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
      ov_ = OVERLAPPED{};
      ov_.hEvent = event_.get();
      DWORD n = 0;
      DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(buf_.size()));
      if (!::ReadFile(pipe_.get(), buf_.data(), want, nullptr, &ov_) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        break;
      }
      if (!::GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE) || n == 0) break;
      put_(std::string_view(buf_.data(), n));
      total += n;
    }
    open_ = false;
  }

 private:
  // A read in flight writes into buf_ and ov_: it must be over before they go.
  void cancel() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &ov_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_.get(), &ov_, &n, TRUE);
      pending_ = false;
    }
  }

  Handle pipe_;
  std::function<void(std::string_view)> put_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool open_ = true;
  std::vector<char> buf_ = std::vector<char>(65536);  // on the heap: two of these per call
};

// Ends and waits for a child that was not waited for, so no way out leaves it running.
class ChildGuard {
 public:
  explicit ChildGuard(HANDLE process) : process_(process) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (armed_) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }
  HANDLE get() const { return process_.get(); }
  void kill() {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
    armed_ = false;
  }
  DWORD exitCode() {
    ::WaitForSingleObject(process_.get(), INFINITE);
    armed_ = false;
    DWORD code = 1;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  Handle process_;
  bool armed_ = true;
};

DWORD waitMs(const Context& ctx) {
  auto dl = ctx.deadline();
  if (!dl) return INFINITE;
  auto left = *dl - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// Handles made inheritable for one child are inherited by any process created meanwhile with
// inheritance on; these are made inheritable, and given back, one child at a time.
std::mutex gSpawnMu;

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& procSpec,
                                  const ProcessIO& io) {
  if (Status s = ctx.err(); !s) return s.error();
  const std::string what = "start " + procSpec.program;
  // A command line cannot carry a NUL: the argument would arrive cut short.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(procSpec.program) || std::any_of(procSpec.args.begin(), procSpec.args.end(), hasNul)) {
    return Error(what + ": an argument holds a NUL character");
  }
  // The system would run a batch file through cmd.exe, which reads the quoted arguments again
  // by rules of its own: an argument could then become a command.
  if (endsWithFold(procSpec.program, ".bat") || endsWithFold(procSpec.program, ".cmd")) {
    return Error(what + ": batch files are not started with arguments");
  }

  auto out = makeInPipe();
  if (!out) return std::move(out).error();
  std::optional<InPipe> err;
  if (io.stderrMode == StderrMode::kCapture) {
    auto p = makeInPipe();
    if (!p) return std::move(p).error();
    err = std::move(*p);
  }
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return std::move(nulIn).error();
  Handle nulErr;
  if (io.stderrMode == StderrMode::kDiscard) {
    auto h = openNul(GENERIC_WRITE);
    if (!h) return std::move(h).error();
    nulErr = std::move(*h);
  }
  HANDLE childErr = io.stderrMode == StderrMode::kCapture ? err->childWrite.get()
                    : io.stderrMode == StderrMode::kMerge ? out->childWrite.get()
                                                          : nulErr.get();

  std::wstring wprogram = widen(procSpec.program);
  std::wstring cmdline = widen(windowsCommandLine(procSpec.program, procSpec.args));
  std::wstring env = buildEnvBlock(procSpec);

  // Only these handles reach the child, whatever else is inheritable in the process.
  std::vector<HANDLE> inherit = {nulIn->get(), out->childWrite.get()};
  if (childErr != out->childWrite.get()) inherit.push_back(childErr);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return win::lastError(what);
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::lastError(what);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn->get();
  si.StartupInfo.hStdOutput = out->childWrite.get();
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(gSpawnMu);
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    BOOL created = ::CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                    EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                    env.data(), nullptr, &si.StartupInfo, &pi);
    DWORD createErr = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!created) return win::error(what, createErr);
  }
  ::CloseHandle(pi.hThread);
  ChildGuard child(pi.hProcess);

  // Our copies of the child's ends must go, or the pipes never reach their end.
  out->childWrite.reset();
  if (err) err->childWrite.reset();
  nulIn->reset();
  nulErr.reset();

  ProcessOutcome outcome;
  LineSink lines(io, outcome);
  Reader outReader(std::move(out->read), [&](std::string_view d) { lines.feed(d); });
  std::optional<Reader> errReader;
  if (err)
    errReader.emplace(std::move(err->read), [&](std::string_view d) { outcome.err.append(d); });
  if (!outReader.ok() || (errReader && !errReader->ok())) return win::lastError("pipe");

  Handle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled.valid()) return win::lastError("event");
  HANDLE cancelEvent = cancelled.get();
  std::stop_callback onStop(ctx.token(), [cancelEvent] { ::SetEvent(cancelEvent); });

  outReader.start();
  if (errReader) errReader->start();
  while ((outReader.open() || (errReader && errReader->open())) && !ctx.done()) {
    HANDLE waits[3];
    Reader* owners[3] = {};
    DWORD n = 0;
    waits[n++] = cancelEvent;
    if (outReader.open()) {
      owners[n] = &outReader;
      waits[n++] = outReader.event();
    }
    if (errReader && errReader->open()) {
      owners[n] = &*errReader;
      waits[n++] = errReader->event();
    }
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, waitMs(ctx));
    if (r == WAIT_TIMEOUT || r == WAIT_OBJECT_0) continue;  // the loop condition sees why
    if (r < WAIT_OBJECT_0 + 1 || r >= WAIT_OBJECT_0 + n) break;
    owners[r - WAIT_OBJECT_0]->complete();
  }

  // Both streams ended: the child may still be running (it closed them, or they were given to a
  // grandchild), and cancellation still holds while it does.
  if (!ctx.done()) {
    HANDLE waits[2] = {child.get(), cancelEvent};
    for (;;) {
      DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, waitMs(ctx));
      if (r == WAIT_OBJECT_0 || ctx.done()) break;
      if (r == WAIT_FAILED) break;
    }
  }

  if (ctx.done()) {
    child.kill();
    outReader.drainAvailable(kMaxLine);
    if (errReader) errReader->drainAvailable(kMaxLine);
    lines.finish();
    outcome.canceled = true;
    outcome.exitCode = 1;
    return outcome;
  }
  lines.finish();
  outcome.exitCode = static_cast<int>(child.exitCode());
  return outcome;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::lastError("executable path");
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

bool isFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> pathExtensions() {
  std::string list = getEnv("PATHEXT");
  std::vector<std::string> exts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t semi = list.find(';', start);
    std::string e =
        list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!e.empty()) {
      if (e.front() != '.') e.insert(e.begin(), '.');
      std::transform(e.begin(), e.end(), e.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      exts.push_back(e);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// The name as it stands when it has an ending of its own, then with each ending of PATHEXT.
std::optional<std::string> withExtensions(const std::string& base,
                                          const std::vector<std::string>& exts) {
  auto sep = base.find_last_of("\\/:");
  auto dot = base.find_last_of('.');
  bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (hasExt && isFile(base)) return base;
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return std::nullopt;
}

bool isAbsoluteDir(std::string_view d) {
  return (d.size() >= 3 && std::isalpha(static_cast<unsigned char>(d[0])) && d[1] == ':' &&
          (d[2] == '\\' || d[2] == '/')) ||
         d.rfind("\\\\", 0) == 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  const std::vector<std::string> exts = pathExtensions();
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (auto found = withExtensions(name, exts)) return *found;
    return Error("lookup " + name + ": not an executable file", ErrorKind::kNotFound);
  }
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t semi = path.find(';', start);
    std::string dir =
        path.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // A relative entry would mean the current folder or one below it: a program dropped there
    // must never be taken for the real one.
    if (isAbsoluteDir(dir)) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (auto found = withExtensions(dir + name, exts)) return *found;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return Error("lookup " + name + ": executable file not found in %PATH%", ErrorKind::kNotFound);
}

Status makeExecutable(const std::string& /*path*/) { return OkStatus(); }

}  // namespace ivra::platform
