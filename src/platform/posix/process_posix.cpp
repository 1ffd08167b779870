#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <stop_token>

#include "platform/line_sink.h"
#include "platform/process.h"

extern char** environ;

namespace ivra::platform {
namespace {

using detail::LineSink;

std::string reasonText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + reasonText(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// A descriptor below 3 would collide with the child's standard streams while they are being set
// up (possible when the agent itself was started with one of them closed).
Status liftAbove2(Fd& fd) {
  if (fd.get() > 2) return OkStatus();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return sysError("pipe", errno);
  fd = Fd(moved);
  return OkStatus();
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (Status s = liftAbove2(p.read); !s) return s.error();
  if (Status s = liftAbove2(p.write); !s) return s.error();
  // Only our end is non-blocking; the child's end stays an ordinary blocking pipe.
  if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) return sysError("pipe", errno);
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

// Kills and reaps a child that was not waited for, so no way out of runProcess leaves a
// running or zombie process behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void kill() const { ::kill(pid_, SIGKILL); }
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0) {
      if (errno != EINTR) break;
    }
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_;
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

int pollTimeoutMs(const Context& ctx) {
  auto dl = ctx.deadline();
  if (!dl) return -1;
  auto left = *dl - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessSpec& procSpec,
                                  const ProcessIO& io) {
  // Starting a child for a context that has already ended would only mean killing it at once.
  if (Status s = ctx.err(); !s) return s.error();
  auto out = makePipe();
  if (!out) return std::move(out).error();
  std::optional<Pipe> err;
  if (io.stderrMode == StderrMode::kCapture) {
    auto p = makePipe();
    if (!p) return std::move(p).error();
    err = std::move(*p);
  }
  auto wake = makePipe();
  if (!wake) return std::move(wake).error();
  if (::fcntl(wake->write.get(), F_SETFL, O_NONBLOCK) != 0) return sysError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  switch (io.stderrMode) {
    case StderrMode::kCapture:
      posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
      break;
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(&fa, out->write.get(), 2);
      break;
    case StderrMode::kDiscard:
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  // The child starts with no blocked signals and default dispositions, whatever the agent (or
  // a library in it) ignores, such as SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings;
  argStrings.reserve(procSpec.args.size() + 1);
  argStrings.push_back(procSpec.program);
  argStrings.insert(argStrings.end(), procSpec.args.begin(), procSpec.args.end());
  std::vector<std::string> envStrings = buildEnv(procSpec);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, procSpec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return sysError("start " + procSpec.program, rc);
  ChildGuard child(pid);

  // Our copies of the child's ends must go, or the pipes never reach end of file.
  out->write.reset();
  if (err) err->write.reset();

  ProcessOutcome outcome;
  LineSink lines(io, outcome);
  auto putOut = [&](std::string_view d) { lines.feed(d); };
  auto putErr = [&](std::string_view d) { outcome.err.append(d); };

  int wakeFd = wake->write.get();
  std::stop_callback onStop(ctx.token(), [wakeFd] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &b, 1);
  });

  Fd& outFd = out->read;
  Fd* errFd = err ? &err->read : nullptr;
  while ((outFd.valid() || (errFd && errFd->valid())) && !ctx.done()) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake->read.get(), POLLIN, 0};
    int outIdx = -1, errIdx = -1;
    if (outFd.valid()) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outFd.get(), POLLIN, 0};
    }
    if (errFd && errFd->valid()) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errFd->get(), POLLIN, 0};
    }
    int r = ::poll(fds, n, pollTimeoutMs(ctx));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait on the pipes any more; the child is still reaped below
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(outFd.get(), putOut, SIZE_MAX)) {
      outFd.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(errFd->get(), putErr, SIZE_MAX)) {
      errFd->reset();
    }
  }

  if (ctx.done()) {
    child.kill();
    child.wait();
    // What the child wrote before it died is still worth having (a restore's last words);
    // bounded, since a grandchild may still hold the pipe and keep writing.
    if (outFd.valid()) drain(outFd.get(), putOut, kMaxLine);
    if (errFd && errFd->valid()) drain(errFd->get(), putErr, kMaxLine);
    lines.finish();
    outcome.canceled = true;
    outcome.exitCode = 1;
    return outcome;
  }
  lines.finish();
  int st = child.wait();
  if (WIFEXITED(st)) {
    outcome.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    outcome.exitCode = -1;
    outcome.signal = WTERMSIG(st);
  }
  return outcome;
}

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return sysError("readlink /proc/self/exe", errno);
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
  if (::chmod(path.c_str(), 0755) != 0) return sysError("chmod " + path, errno);
  return OkStatus();
}

}  // namespace ivra::platform
