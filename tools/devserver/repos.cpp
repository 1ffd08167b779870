/*
 * Runs rclone as a local REST server for restic data and creates repositories on it with `restic
 * init`. start finds both programs, makes a password for this run and waits until rclone's output
 * names its port; from then on a thread copies that output to standard error. ensure depends on
 * the port, password and restic path that start sets.
 */
#include "repos.h"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/fs.h"
#include "store.h"

namespace ivra::devserver {
namespace {

using Clock = std::chrono::steady_clock;

std::string base64(const std::string& in) {
  // Four characters for each three bytes begun, plus the null that EVP_EncodeBlock appends but
  // does not count: 42 bytes give 56 characters in a buffer of 57.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void replaceAll(std::string& s, const std::string& what, const std::string& with) {
  // An empty text is found at every position, so the loop would go on inserting without end.
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

Repos::~Repos() { stop(); }

Status Repos::start(const Options& options) {
  options_ = options;
  auto rclone = findProgram(options.rclone);
  if (!rclone.ok()) return Error::wrap("rclone", std::move(rclone).error());
  auto restic = findProgram(options.restic);
  if (!restic.ok()) return Error::wrap("restic", std::move(restic).error());
  resticPath_ = *restic;
  if (auto s = platform::makeDirs(options.dataDir, 0700); !s.ok()) return s;
  if (auto s = platform::setMode(options.dataDir, 0700); !s.ok()) return s;

  user_ = "devserver";
  pass_ = randomHex(16);
  authorization_ = "Basic " + base64(user_ + ":" + pass_);

  ChildSpec procSpec;
  // Port 0 lets the system choose a free port, which is why the loop below has to read it from the
  // output.
  procSpec.argv = {*rclone, "serve", "restic", "--addr", "127.0.0.1:0", "--config", options.configFile};
  if (options.verbose) procSpec.argv.push_back("-v");
  procSpec.argv.push_back(options.dataDir);
  // Credentials through the environment keep them out of the process list.
  procSpec.env = {{"RCLONE_USER", user_}, {"RCLONE_PASS", pass_}};
  auto child = Child::start(procSpec);
  if (!child.ok()) return std::move(child).error();
  child_ = std::move(*child);

  // rclone names the address it listens on once it serves.
  static constexpr std::string_view kServing = "Serving restic REST API on http://127.0.0.1:";
  std::string seen;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (port_ == 0) {
    pollfd p{child_.outputFd(), POLLIN, 0};
    // Polling for the time left, not a fixed span, keeps interrupted calls and unrelated output
    // from stretching the 30 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(child_.outputFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The line can arrive in pieces, so the text is collected and the port taken once the slash
    // after it is there: a read that ends in "43" must not pass for port 43127.
    seen.append(buf, static_cast<size_t>(n));
    if (auto at = seen.find(kServing); at != std::string::npos) {
      auto digits = at + kServing.size();
      auto slash = seen.find('/', digits);
      if (slash != std::string::npos)
        port_ = std::atoi(seen.substr(digits, slash - digits).c_str());
    }
  }
  if (port_ == 0) {
    child_.stop();
    return Error("rclone did not start serving: " + seen);
  }
  std::fputs(seen.c_str(), stderr);
  int fd = child_.outputFd();
  // Without a reader rclone would block once its output pipe is full. The thread ends when the
  // output closes.
  drain_ = std::thread([fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
  });
  return OkStatus();
}

void Repos::stop() {
  // The signal must come before the join: the thread returns when rclone's output ends, so joining
  // it with rclone still running would wait.
  child_.terminate();
  if (drain_.joinable()) drain_.join();
  child_.stop();
}

Status Repos::ensure(const std::string& path, const std::string& password) {
  // Held through the whole init, up to 120 seconds, so that two requests for the same new
  // repository do not both run it; the second finds the config file.
  std::lock_guard lock(initMu_);
  auto config = platform::statNoFollow(options_.dataDir + path + "/config");
  if (config.ok() && config->exists) return OkStatus();
  ChildSpec procSpec;
  procSpec.argv = {resticPath_, "init", "--no-cache"};
  procSpec.env = {{"RESTIC_REPOSITORY", "rest:http://" + user_ + ":" + pass_ +
                                        "@127.0.0.1:" + std::to_string(port_) + path + "/"},
              {"RESTIC_PASSWORD", password},
              {"RESTIC_PASSWORD_FILE", ""},
              {"RESTIC_PASSWORD_COMMAND", ""},
              {"RESTIC_REPOSITORY_FILE", ""}};
  auto out = runChild(procSpec, std::chrono::seconds(120));
  if (!out.ok()) {
    std::string text = out.error().message();
    // The repository URL given to restic contains pass_, and its messages may quote that URL.
    replaceAll(text, pass_, "***");
    replaceAll(text, password, "***");
    return Error("restic init " + path + ": " + text);
  }
  return OkStatus();
}

}  // namespace ivra::devserver
