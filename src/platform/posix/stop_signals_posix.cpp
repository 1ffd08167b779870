#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/posix.h"
#include "platform/stop_signals.h"

namespace ivra::platform {
namespace {

// SIGHUP too: a console run whose terminal goes away (a logout, a closed window) stops in order
// rather than dying with restic left behind.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the watch's pipe; the handler may only do async-signal-safe work, so it
// passes the signal's number on as one byte and nothing more.
std::atomic<int> gWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Tells the watch's thread to end; no signal has this number.
constexpr unsigned char kQuit = 0;

extern "C" void onSignal(int sig) {
  int savedErrno = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    // A full pipe already holds stop requests enough; the byte may be dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void restoreActions(const struct sigaction* previous, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace

struct StopSignalWatch::Impl {
  posix::Fd readFd;
  posix::Fd writeFd;
  struct sigaction previous[std::size(kSignals)] = {};
  sigset_t callerMask{};
  std::function<void(int)> onStop;
  std::thread thread;

  void loop() {
    sigset_t set = stopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(readFd.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kQuit) return;
      onStop(byte);
    }
  }
};

StopSignalWatch::StopSignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignalWatch>> StopSignalWatch::start(
    std::function<void(int signal)> onStop) {
  auto impl = std::make_unique<Impl>();
  impl->onStop = std::move(onStop);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return posix::errnoError(errno, "pipe");
  impl->readFd.reset(fds[0]);
  impl->writeFd.reset(fds[1]);
  if (::fcntl(impl->writeFd.get(), F_SETFL, O_NONBLOCK) != 0)
    return posix::errnoError(errno, "pipe");

  int expected = -1;
  if (!gWriteFd.compare_exchange_strong(expected, impl->writeFd.get())) {
    return Error("stop signals are already being watched");
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the watch's read must come back with EINTR after a signal, since a handler
  // may be run late, when the interrupted call returns (as under ThreadSanitizer); the signals
  // reach no other thread of ours.
  action.sa_flags = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &impl->previous[i]) != 0) {
      int err = errno;
      restoreActions(impl->previous, i);
      gWriteFd.store(-1);
      return posix::errnoError(err, "sigaction");
    }
  }
  // The signals are blocked here, so every thread started from now on inherits the block and
  // they reach the watch's thread alone, which waits for them in a read. A thread busy elsewhere
  // may be somewhere a handler is unwelcome (and a thread still starting up may not take one).
  sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &impl->callerMask);

  try {
    impl->thread = std::thread([p = impl.get()] { p->loop(); });
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &impl->callerMask, nullptr);
    restoreActions(impl->previous, std::size(kSignals));
    gWriteFd.store(-1);
    return Error(std::string("start signal watch: ") + e.what());
  }
  return std::unique_ptr<StopSignalWatch>(new StopSignalWatch(std::move(impl)));
}

StopSignalWatch::~StopSignalWatch() {
  restoreActions(impl_->previous, std::size(kSignals));
  gWriteFd.store(-1);
  // The quit byte goes behind any signal bytes still in the pipe; should the pipe be full, the
  // thread is draining it and room comes.
  for (;;) {
    unsigned char quit = kQuit;
    ssize_t n = ::write(impl_->writeFd.get(), &quit, 1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    std::this_thread::yield();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  ::pthread_sigmask(SIG_SETMASK, &impl_->callerMask, nullptr);
}

}  // namespace ivra::platform
