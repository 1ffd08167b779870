#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/line_sink.h"
#include "platform/posix/posix.h"
#include "platform/process.h"
#include "platform/process_driver.h"

extern char** environ;

namespace ivra::platform {
namespace {

using detail::LineSink;
using posix::errnoError;
using posix::Fd;

struct Pipe {
  Fd read, write;
};

// A descriptor below 3 would collide with the child's standard streams while they are being set
// up (possible when the agent itself was started with one of them closed).
Status liftAbove2(Fd& fd) {
  if (fd.get() > 2) return OkStatus();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errnoError(errno, "pipe");
  fd = Fd(moved);
  return OkStatus();
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (Status s = liftAbove2(p.read); !s) return s.error();
  if (Status s = liftAbove2(p.write); !s) return s.error();
  // Only our end is non-blocking; the child's end stays an ordinary blocking pipe.
  if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) return errnoError(errno, "pipe");
  return p;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> buildEnv(const ProcessSpec& procSpec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(procSpec.env.begin(), procSpec.env.end(),
                                  [&](const auto& kv) { return equalFold(kv.first, name); }) ||
                      std::any_of(procSpec.unsetEnv.begin(), procSpec.unsetEnv.end(),
                                  [&](const auto& n) { return equalFold(n, name); });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : procSpec.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The spawn's file actions and attributes, destroyed however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Where a checked program (ProcessSpec::trusted) sits in the child, and the folder it is started
// through.
constexpr int kProgramFd = 3;
constexpr int kNameFolderFd = 4;

// A name to start a checked program by. Started through /proc/self/fd/3 alone, the child would
// show as "3" wherever the system names processes (ps, top, pgrep). So: a private folder (0700,
// the agent's own) holding one link, named as the program, to /proc/self/fd/3, the child's copy
// of the checked file. The child reaches the folder through its descriptor 4, so nothing put at
// the folder's path since is followed; the folder goes once the child has ended, since a
// script's interpreter opens the script by that name after the start.
class StartName {
 public:
  static Result<StartName> make(const std::string& program) {
    StartName n;
    std::string base = program.substr(program.find_last_of('/') + 1);
    n.name_ = base.empty() || base == "." || base == ".." ? "program" : base;
    std::string tmpl = "/tmp/ivra-agent-start-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return errnoError(errno, "start " + program);
    n.folder_ = tmpl;
    n.dir_ = Fd(::open(n.folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string target = "/proc/self/fd/" + std::to_string(kProgramFd);
    if (!n.dir_.valid() || ::symlinkat(target.c_str(), n.dir_.get(), n.name_.c_str()) != 0) {
      return errnoError(errno, "start " + program);
    }
    n.linked_ = true;
    return n;
  }
  StartName(StartName&& o) noexcept
      : dir_(std::move(o.dir_)),
        folder_(std::exchange(o.folder_, {})),
        name_(std::move(o.name_)),
        linked_(std::exchange(o.linked_, false)) {}
  StartName& operator=(StartName&&) = delete;
  ~StartName() {
    if (linked_) ::unlinkat(dir_.get(), name_.c_str(), 0);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  int dir() const { return dir_.get(); }
  // The path the child is started by, as the child resolves it.
  std::string path() const {
    return "/proc/self/fd/" + std::to_string(kNameFolderFd) + "/" + name_;
  }

 private:
  StartName() = default;
  Fd dir_;
  std::string folder_, name_;
  bool linked_ = false;
};

// Reads what is there now. Returns false at end of file or on an error (either ends the stream).
bool drain(int fd, const std::function<void(std::string_view)>& put, std::size_t limit) {
  static thread_local char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      put(std::string_view(buf, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      if (total >= limit) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

using Clock = std::chrono::steady_clock;

// How long a wait may block: until `until`, at most `step` (none: no bound).
int pollTimeoutMs(std::optional<Clock::time_point> until,
                  std::optional<std::chrono::milliseconds> step) {
  std::optional<long long> ms;
  if (until) {
    auto left = *until - Clock::now();
    ms = left <= Clock::duration::zero()
             ? 0
             : std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }
  if (step) ms = ms ? std::min<long long>(*ms, step->count()) : step->count();
  return ms ? static_cast<int>(std::min<long long>(*ms, INT_MAX)) : -1;
}

// Once both streams have ended the child may still be running (it closed them, or handed them to
// a grandchild that is gone). Its end is waited for on a pidfd, which the kernel makes readable
// the moment the child exits; only a kernel without pidfds (before 5.3) has the child looked at
// this often instead.
constexpr std::chrono::milliseconds kExitCheck{20};

// A descriptor that becomes readable when the child ends; invalid where the kernel has none.
Fd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

// The I/O priority classes and their encoding (linux/ioprio.h, not always installed).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kBackgroundNice = 19;    // the lowest; the scheduler still gives it a share
constexpr int kBackgroundIoLevel = 7;  // the lowest of the best-effort levels

// Lowers the calling thread (nice and I/O priority are the thread's own on Linux, and a process
// it starts inherits them) to the background: nice 19 and the lowest best-effort I/O level,
// never above what it has already. Each step is best effort: a kernel that refuses one leaves
// the child at the agent's.
void lowerThisThread() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && nice < kBackgroundNice) ::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
#ifdef SYS_ioprio_get
  long current = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  int cls = current < 0 ? 0 : static_cast<int>(current >> kIoprioClassShift);
  if (cls != kIoprioClassIdle) {
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
              (kIoprioClassBestEffort << kIoprioClassShift) | kBackgroundIoLevel);
  }
#endif
}

// Writes a byte to the wake pipe when the context ends, so the wait in pump() returns.
struct Waker {
  int fd;
  void operator()() const {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
};

// One child from start to end, in the steps every platform's runProcess takes: start() spawns it
// with its pipes, pump() reads its output until it has ended or the context has, and finish()
// ends it if the context did, reaps it and gives the outcome. The destructor kills and reaps a
// child that was not, so no way out leaves a running or zombie process behind.
class Subprocess : detail::SubprocessBase {
 public:
  using SubprocessBase::SubprocessBase;
  ~Subprocess() {
    if (running()) {
      sendSignal(SIGKILL);
      reap(true);
    }
    endGroup();
  }

  Status start(const Context& ctx);
  void pump(const Context& ctx);
  ProcessOutcome finish(const Context& ctx);

 private:
  bool running() const { return pid_ > 0 && !reaped_; }
  bool streamsOpen() const { return out_.valid() || err_.valid(); }
  // Waits for output (and, with `wake`, for the context's end) at most timeoutMs, and reads what
  // came. False when the wait itself failed.
  bool pollOnce(int timeoutMs, bool wake, bool exit = false);
  // Waits at most timeoutMs (-1: no bound) for the child's end, or for the context's with `wake`.
  void waitExit(int timeoutMs, bool wake);
  // Collects the child's exit status; without `block`, only when it has already ended.
  void reap(bool block);
  void interruptThenKill();
  Result<std::string> startPath(posix_spawn_file_actions_t* fa, Fd& program, Fd& folder);
  void setSignalsAndGroup(posix_spawnattr_t* attr) const;
  // The child, or with ProcessSpec::ownGroup its whole process group.
  void sendSignal(int sig) const { ::kill(spec_.ownGroup ? -pid_ : pid_, sig); }
  // Kills what the child left running in its own group; once, after the child has been reaped
  // (the group keeps its id while any member lives).
  void endGroup() {
    if (spec_.ownGroup && pid_ > 0 && reaped_ && !groupEnded_) ::kill(-pid_, SIGKILL);
    groupEnded_ = true;
  }
  // Reads what is left in both pipes without waiting, at most a line's bound from each: once
  // the child has ended, only a grandchild holding a pipe could still be writing.
  void drainLeft() {
    if (out_.valid()) {
      drain(
          out_.get(), [this](std::string_view d) { sink_.feed(d); }, kMaxLine);
    }
    if (err_.valid()) {
      drain(
          err_.get(), [this](std::string_view d) { sink_.feedErr(d); }, kMaxLine);
    }
  }

  Fd out_, err_;  // our ends of the child's standard output and standard error
  Fd pidfd_;      // readable once the child has ended
  Pipe wake_;
  std::optional<Context::OnCancel> onStop_;
  std::optional<StartName> startName_;  // kept until the child has been reaped
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool groupEnded_ = false;
  int status_ = 0;
};

// The checked program's descriptors for the child, every other descriptor above the standard
// streams closed, and the path the child is started by. `program` and `folder` hold the agent's
// copies of the descriptors until the child has been started.
Result<std::string> Subprocess::startPath(posix_spawn_file_actions_t* fa, Fd& program, Fd& folder) {
  // The checked program reaches the child as descriptor 3 and is started through it: the child
  // runs the file that was judged, and a script's interpreter opens it there. Lifted above 3
  // first, so that no standard stream set up before clobbers it and the dup2 below always makes
  // a copy without close-on-exec.
  if (spec_.trusted) {
    program = Fd(::fcntl(static_cast<int>(spec_.trusted->native()), F_DUPFD_CLOEXEC, 5));
    if (!program.valid()) return errnoError(errno, "start " + spec_.program);
    posix_spawn_file_actions_adddup2(fa, program.get(), kProgramFd);
    // Without a private folder (no writable /tmp) the child is started all the same, through
    // its descriptor alone, and shows as "3".
    if (auto name = StartName::make(spec_.program); name) {
      startName_.emplace(std::move(*name));
      folder = Fd(::fcntl(startName_->dir(), F_DUPFD_CLOEXEC, 5));
      if (!folder.valid()) return errnoError(errno, "start " + spec_.program);
      posix_spawn_file_actions_adddup2(fa, folder.get(), kNameFolderFd);
    }
  }
  // Only the standard streams reach the child (and a checked program's two descriptors).
  // Libraries in the agent (libcurl's sockets and wake-up pairs among them) open descriptors
  // without close-on-exec, and the child must not hold the agent's connections.
  posix_spawn_file_actions_addclosefrom_np(fa, startName_      ? kNameFolderFd + 1
                                               : spec_.trusted ? kProgramFd + 1
                                                               : 3);
  return startName_      ? startName_->path()
         : spec_.trusted ? "/proc/self/fd/" + std::to_string(kProgramFd)
                         : spec_.program;
}

void Subprocess::setSignalsAndGroup(posix_spawnattr_t* attr) const {
  // The child starts with no blocked signals and default dispositions, whatever the agent (or
  // a library in it) ignores, such as SIGPIPE.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec_.ownGroup) {
    posix_spawnattr_setpgroup(attr, 0);  // a group led by the child, with its pid as id
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attr, flags);
}

Status Subprocess::start(const Context& ctx) {
  auto out = makePipe();
  if (!out) return std::move(out).error();
  std::optional<Pipe> err;
  if (io_.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    err = std::move(*p);
  }
  auto wake = makePipe();
  if (!wake) return std::move(wake).error();
  if (::fcntl(wake->write.get(), F_SETFL, O_NONBLOCK) != 0) return errnoError(errno, "pipe");
  wake_ = std::move(*wake);

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa, out->write.get(), 1);
  switch (io_.stderrMode) {
    case StderrMode::kCapture:
      posix_spawn_file_actions_adddup2(fa, err->write.get(), 2);
      break;
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(fa, out->write.get(), 2);
      break;
    case StderrMode::kDiscard:
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  Fd program, folder;
  auto start = startPath(fa, program, folder);
  if (!start) return std::move(start).error();
  setSignalsAndGroup(&setup.attr);

  std::vector<std::string> argStrings;
  argStrings.reserve(spec_.args.size() + 1);
  argStrings.push_back(spec_.program);
  argStrings.insert(argStrings.end(), spec_.args.begin(), spec_.args.end());
  std::vector<std::string> envStrings = buildEnv(spec_);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  auto spawn = [&] {
    return ::posix_spawn(&pid_, start->c_str(), fa, &setup.attr, argv.data(), envp.data());
  };
  int rc = 0;
  if (spec_.priority == Priority::kBackground) {
    // Started from a thread of its own that lowers itself first: the child then runs at the
    // background priority from its first instruction, with every thread it starts, and the
    // agent's own threads keep theirs (raising a priority again would need privileges).
    try {
      std::thread([&] {
        lowerThisThread();
        rc = spawn();
      }).join();
    } catch (const std::system_error& e) {
      return Error("start " + spec_.program + ": " + e.what());
    }
  } else {
    rc = spawn();
  }
  if (rc != 0) {
    pid_ = -1;
    return errnoError(rc, "start " + spec_.program);
  }
  // Our copies of the child's ends must go, or the pipes never reach end of file.
  out->write.reset();
  if (err) err->write.reset();
  out_ = std::move(out->read);
  if (err) err_ = std::move(err->read);
  pidfd_ = openPidfd(pid_);
  onStop_.emplace(ctx, Waker{wake_.write.get()});
  return OkStatus();
}

bool Subprocess::pollOnce(int timeoutMs, bool wake, bool exit) {
  pollfd fds[4];
  nfds_t n = 0;
  if (wake) fds[n++] = {wake_.read.get(), POLLIN, 0};
  if (exit) fds[n++] = {pidfd_.get(), POLLIN, 0};
  int outIdx = -1, errIdx = -1;
  if (out_.valid()) {
    outIdx = static_cast<int>(n);
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (err_.valid()) {
    errIdx = static_cast<int>(n);
    fds[n++] = {err_.get(), POLLIN, 0};
  }
  int r = ::poll(fds, n, timeoutMs);
  if (r < 0) return errno == EINTR;
  auto putOut = [this](std::string_view d) { sink_.feed(d); };
  auto putErr = [this](std::string_view d) { sink_.feedErr(d); };
  if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(out_.get(), putOut, SIZE_MAX)) {
    out_.reset();
  }
  if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(err_.get(), putErr, SIZE_MAX)) {
    err_.reset();
  }
  return true;
}

void Subprocess::reap(bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return;  // still running
    if (errno != EINTR) break;
  }
  reaped_ = true;
}

void Subprocess::waitExit(int timeoutMs, bool wake) {
  if (pidfd_.valid()) {
    pollOnce(timeoutMs, wake, true);
    return;
  }
  int step = static_cast<int>(kExitCheck.count());
  pollOnce(timeoutMs < 0 ? step : std::min(timeoutMs, step), wake);
}

void Subprocess::pump(const Context& ctx) {
  while (!ctx.done()) {
    std::optional<Clock::time_point> until;
    if (auto dl = ctx.deadline()) until = *dl;
    if (streamsOpen()) {
      // The child's end is watched beside its output: a child that has ended is done even when
      // a process it started still holds the pipes.
      if (!pollOnce(pollTimeoutMs(until, std::nullopt), true, pidfd_.valid())) {
        return;  // cannot wait on the pipes any more: the child is still reaped in finish()
      }
      if (!pidfd_.valid()) continue;
      reap(false);
      if (!reaped_) continue;
      // What the child wrote is in the pipes already; only a grandchild could add more.
      drainLeft();
      return;
    }
    reap(false);
    if (reaped_) return;
    waitExit(pollTimeoutMs(until, std::nullopt), true);
  }
}

void Subprocess::interruptThenKill() {
  if (spec_.interruptGrace > std::chrono::milliseconds::zero()) {
    sendSignal(SIGINT);
    auto until = Clock::now() + spec_.interruptGrace;
    // Its last words (restic's note that it removed its lock) are read as they come.
    for (reap(false); !reaped_ && Clock::now() < until; reap(false)) {
      if (streamsOpen()) {
        // Whichever comes first: more output, or the end (a pidfd wait also returns on output).
        if (!pollOnce(
                pollTimeoutMs(until, pidfd_.valid() ? std::nullopt : std::optional(kExitCheck)),
                false, pidfd_.valid())) {
          break;
        }
      } else {
        waitExit(pollTimeoutMs(until, std::nullopt), false);
      }
    }
  }
  if (!reaped_) {
    sendSignal(SIGKILL);
    reap(true);
  }
}

ProcessOutcome Subprocess::finish(const Context& ctx) {
  onStop_.reset();
  if (ctx.done() && !reaped_) {
    interruptThenKill();
  } else if (!reaped_) {
    reap(true);  // pump() could not wait any more
  }
  endGroup();
  if (ctx.done()) {
    // What the child wrote before it died is still worth having (a restore's last words);
    // bounded, since a grandchild may still hold the pipe and keep writing.
    drainLeft();
    return sink_.finishCanceled();
  }
  if (WIFSIGNALED(status_)) return sink_.finishExited(-1, WTERMSIG(status_));
  return sink_.finishExited(WIFEXITED(status_) ? WEXITSTATUS(status_) : 1);
}

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& procSpec,
                                  const ProcessIO& io) {
  return detail::driveProcess<Subprocess>(ctx, procSpec, io);
}

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errnoError(errno, "readlink /proc/self/exe");
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return Error("readlink /proc/self/exe: path too long");
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Error("lookup " + name + ": not an executable file", ErrorKind::kNotFound);
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv != nullptr ? pathEnv : "";
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would mean the current folder (or one below it): a program
    // dropped there must never be picked up in place of the real one.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error("lookup " + name + ": executable file not found in PATH", ErrorKind::kNotFound);
}

Status makeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return errnoError(errno, "chmod " + path);
  return OkStatus();
}

std::string systemErrorText(long code) {
  if (code <= 0 || code > INT_MAX) return "error " + std::to_string(code);
  return posix::errnoText(static_cast<int>(code));
}

}  // namespace ivra::platform
