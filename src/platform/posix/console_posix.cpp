#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"

namespace ivra::platform {
namespace {

std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(r[0]));
  return r;
}

// Puts the terminal's saved mode back however the read ends.
class EchoOff {
 public:
  explicit EchoOff(const termios& saved) : saved_(saved) {}
  // TCSANOW: anything typed after the line stays for the next reader.
  ~EchoOff() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_;
};

}  // namespace

Result<std::string> readLineNoEcho(const std::function<void()>& prompt) {
  auto showPrompt = [&] {
    if (prompt) prompt();
  };
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    int err = errno;
    showPrompt();
    return Error(reason(err));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  // TCSANOW rather than TCSAFLUSH: a line typed ahead of the prompt is the answer, not noise.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    int err = errno;
    showPrompt();
    return Error(reason(err));
  }
  EchoOff restore(saved);
  showPrompt();

  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(reason(errno));
    }
    if (n == 0) {
      if (line.empty()) return Error("unexpected end of input");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    line += c;
  }
  return line;
}

}  // namespace ivra::platform
