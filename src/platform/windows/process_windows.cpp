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

#include "platform/fs.h"
#include "platform/line_sink.h"
#include "platform/process.h"
#include "platform/process_driver.h"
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

using Clock = std::chrono::steady_clock;

// How long a wait may block: until `until` (none: no bound).
DWORD waitMs(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// Handles made inheritable for one child are inherited by any process created meanwhile with
// inheritance on; these are made inheritable, and given back, one child at a time.
std::mutex gSpawnMu;

// The agent's one job object, made at the first child. Every child is put in it before it runs,
// and the system kills what is in it when the last handle to it closes: when the agent ends, by
// a stop, a crash or a kill, so restic never outlives it holding the repository's lock and the
// password. The handle is not inheritable: a child holding it would keep the job open.
Result<HANDLE> agentJob() {
  struct Job {
    Handle handle;
    DWORD error = 0;
  };
  static const Job job = [] {
    Job j;
    j.handle.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!j.handle.valid()) {
      j.error = ::GetLastError();
      return j;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j.handle.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      j.error = ::GetLastError();
      j.handle.reset();
    }
    return j;
  }();
  if (!job.handle.valid()) return win::error("job object", job.error);
  return job.handle.get();
}

// Asks the child's process group (the child alone: it was started as a group of its own) to
// stop, as Ctrl+Break in its console would. Only through a console that the agent shares with
// it; false when there is none (the agent runs as a service, or the system refuses).
bool sendBreak(DWORD pid) { return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != FALSE; }

// Low I/O priority for a child, before it runs. The documented calls only lower the calling
// process's own I/O (and its working set with it, which slows a backup by orders of magnitude),
// so this is ntdll's process information call, the one a child's I/O priority is set through.
// Best effort: a system that refuses it leaves the child's I/O at normal priority.
void lowerIoPriority(HANDLE process) {
  using SetInfo = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG);
  constexpr ULONG kProcessIoPriority = 33;
  constexpr ULONG kIoPriorityLow = 1;
  static const auto set = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? SetInfo{}
                            : reinterpret_cast<SetInfo>(reinterpret_cast<void (*)()>(
                                  ::GetProcAddress(ntdll, "NtSetInformationProcess")));
  }();
  if (set == nullptr) return;
  ULONG level = kIoPriorityLow;
  (void)set(process, kProcessIoPriority, &level, sizeof level);
}

// A job of the child's own, nested in the agent's (the child is in that one already), that kills
// what is in it when its handle closes.
Result<Handle> makeOwnJob(HANDLE process) {
  Handle own(::CreateJobObjectW(nullptr, nullptr));
  if (!own.valid()) return win::lastError("create");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(own.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
      !::AssignProcessToJobObject(own.get(), process)) {
    return win::lastError("nest");
  }
  return own;
}

struct SetEventOnStop {
  HANDLE event;
  void operator()() const { ::SetEvent(event); }
};

// One child from start to end, in the steps every platform's runProcess takes: start() creates it
// with its pipes, inside the agent's job, pump() reads its output until it has ended or the
// context has, and finish() ends it if the context did and gives the outcome. The destructor
// ends and waits for a child that was not, so no way out leaves it running.
class Subprocess : detail::SubprocessBase {
 public:
  using SubprocessBase::SubprocessBase;
  ~Subprocess() {
    if (process_.valid() && !ended_) terminate();
  }

  Status start(const Context& ctx);
  void pump(const Context& ctx);
  ProcessOutcome finish(const Context& ctx);

 private:
  bool streamsOpen() const { return (out_ && out_->open()) || (err_ && err_->open()); }
  // Waits at most timeoutMs for output, for the child's end (with `exit`, or once both streams
  // have ended) and for the context's end (with `cancel`); reads what came. False when the wait
  // failed.
  bool waitOnce(DWORD timeoutMs, bool cancel, bool exit);
  void terminate();
  void interruptThenKill();

  std::optional<Reader> out_, err_;
  Handle process_;
  // With ProcessSpec::ownGroup: the child's own job, inside the agent's. Closing it (when this
  // object goes) kills what the child left running.
  Handle ownJob_;
  DWORD pid_ = 0;
  bool ended_ = false;
  Handle cancelled_;
  std::optional<Context::OnCancel> onStop_;
};

Status Subprocess::start(const Context& ctx) {
  const std::string what = "start " + spec_.program;
  // A command line cannot carry a NUL: the argument would arrive cut short.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(spec_.program) || std::any_of(spec_.args.begin(), spec_.args.end(), hasNul)) {
    return Error(what + ": an argument holds a NUL character");
  }
  // The system would run a batch file through cmd.exe, which reads the quoted arguments again
  // by rules of its own: an argument could then become a command.
  // A checked program is started by the full path its held handle keeps in place.
  const std::string& startAt = spec_.trusted ? spec_.trusted->startPath() : spec_.program;
  if (endsWithFold(startAt, ".bat") || endsWithFold(startAt, ".cmd")) {
    return Error(what + ": batch files are not started with arguments");
  }
  auto job = agentJob();
  if (!job) return Error::wrap(what, std::move(job).error());

  auto out = makeInPipe();
  if (!out) return std::move(out).error();
  std::optional<InPipe> err;
  if (io_.stderrMode == StderrMode::kCapture) {
    auto p = makeInPipe();
    if (!p) return std::move(p).error();
    err = std::move(*p);
  }
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return std::move(nulIn).error();
  Handle nulErr;
  if (io_.stderrMode == StderrMode::kDiscard) {
    auto h = openNul(GENERIC_WRITE);
    if (!h) return std::move(h).error();
    nulErr = std::move(*h);
  }
  HANDLE childErr = io_.stderrMode == StderrMode::kCapture ? err->childWrite.get()
                    : io_.stderrMode == StderrMode::kMerge ? out->childWrite.get()
                                                           : nulErr.get();

  std::wstring wprogram = widen(startAt);
  std::wstring cmdline = widen(windowsCommandLine(spec_.program, spec_.args));
  std::wstring env = buildEnvBlock(spec_);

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

  // Suspended until it is in the job, so nothing it starts can escape the job. A group of its
  // own where it will be asked to stop, so the Ctrl+Break reaches the child and not the agent.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (spec_.interruptGrace > std::chrono::milliseconds::zero()) flags |= CREATE_NEW_PROCESS_GROUP;
  // Below normal, not idle: a machine that is busy all day must still see its backup end.
  if (spec_.priority == Priority::kBackground) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(gSpawnMu);
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    BOOL created = ::CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                    env.data(), nullptr, &si.StartupInfo, &pi);
    DWORD createErr = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!created) return win::error(what, createErr);
  }
  Handle thread(pi.hThread);
  process_.reset(pi.hProcess);
  pid_ = pi.dwProcessId;
  if (!::AssignProcessToJobObject(*job, process_.get())) {
    Error e = win::lastError(what + ": job object");
    terminate();
    return e;
  }
  if (spec_.ownGroup) {
    auto own = makeOwnJob(process_.get());
    if (!own) {
      terminate();
      return Error::wrap(what + ": job object", std::move(own).error());
    }
    ownJob_ = std::move(*own);
  }
  if (spec_.priority == Priority::kBackground) {
    // Set again on the handle: not every system takes the class from the creation flags.
    ::SetPriorityClass(process_.get(), BELOW_NORMAL_PRIORITY_CLASS);
    lowerIoPriority(process_.get());
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error e = win::lastError(what);
    terminate();
    return e;
  }

  // Our copies of the child's ends must go, or the pipes never reach their end.
  out->childWrite.reset();
  if (err) err->childWrite.reset();
  nulIn->reset();
  nulErr.reset();

  out_.emplace(std::move(out->read), [this](std::string_view d) { sink_.feed(d); });
  if (err) err_.emplace(std::move(err->read), [this](std::string_view d) { sink_.feedErr(d); });
  if (!out_->ok() || (err_ && !err_->ok())) return win::lastError("pipe");

  cancelled_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled_.valid()) return win::lastError("event");
  onStop_.emplace(ctx, SetEventOnStop{cancelled_.get()});
  out_->start();
  if (err_) err_->start();
  return OkStatus();
}

bool Subprocess::waitOnce(DWORD timeoutMs, bool cancel, bool exit) {
  HANDLE waits[4];
  Reader* owners[4] = {};
  DWORD n = 0;
  if (cancel) waits[n++] = cancelled_.get();
  if (out_ && out_->open()) {
    owners[n] = &*out_;
    waits[n++] = out_->event();
  }
  if (err_ && err_->open()) {
    owners[n] = &*err_;
    waits[n++] = err_->event();
  }
  // Once both streams have ended the child may still be running (it closed them, or they were
  // given to a grandchild): then its own end is waited for.
  if (exit || !streamsOpen()) waits[n++] = process_.get();
  DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, timeoutMs);
  if (r == WAIT_TIMEOUT) return true;
  if (r >= WAIT_OBJECT_0 + n) return false;
  DWORD i = r - WAIT_OBJECT_0;
  if (owners[i] != nullptr) {
    owners[i]->complete();
  } else if (waits[i] == process_.get()) {
    ended_ = true;
  }
  return true;
}

void Subprocess::pump(const Context& ctx) {
  while (!ended_ && !ctx.done()) {
    std::optional<Clock::time_point> until;
    if (auto dl = ctx.deadline()) until = *dl;
    if (!waitOnce(waitMs(until), true, false)) return;  // finish() still waits for the child
  }
}

void Subprocess::terminate() {
  if (ownJob_.valid()) ::TerminateJobObject(ownJob_.get(), 1);
  ::TerminateProcess(process_.get(), 1);
  ::WaitForSingleObject(process_.get(), INFINITE);
  ended_ = true;
}

void Subprocess::interruptThenKill() {
  if (spec_.interruptGrace > std::chrono::milliseconds::zero() && sendBreak(pid_)) {
    auto until = Clock::now() + spec_.interruptGrace;
    // Its last words are read as they come.
    while (!ended_ && Clock::now() < until) {
      if (!waitOnce(waitMs(until), false, true)) break;
    }
  }
  if (!ended_) terminate();
}

ProcessOutcome Subprocess::finish(const Context& ctx) {
  onStop_.reset();
  if (ctx.done()) {
    if (!ended_) interruptThenKill();
    out_->drainAvailable(kMaxLine);
    if (err_) err_->drainAvailable(kMaxLine);
    return sink_.finishCanceled();
  }
  ::WaitForSingleObject(process_.get(), INFINITE);  // pump() could not wait any more
  ended_ = true;
  DWORD code = 1;
  ::GetExitCodeProcess(process_.get(), &code);
  return sink_.finishExited(static_cast<int>(code));
}

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& procSpec,
                                  const ProcessIO& io) {
  return detail::driveProcess<Subprocess>(ctx, procSpec, io);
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

std::string systemErrorText(long code) {
  if (code <= 0) return "error " + std::to_string(code);
  return win::message(static_cast<DWORD>(code));
}

}  // namespace ivra::platform
