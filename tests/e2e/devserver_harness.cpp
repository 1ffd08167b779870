/*
 * Starts the dev server as a child process, waits for the JSON line that says it is ready, and
 * then gives tests its addresses, control calls and captured output. While starting, the calling
 * thread reads the pipe itself. After that a drain thread takes over and shares the mutex-guarded
 * log with output(). Stopping runs the other way: end the child, join the drain thread, release
 * the child. runProgram is separate and runs one command to its end under a single deadline.
 */
#include "devserver_harness.h"

#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "platform/fs.h"

namespace ivra::e2e {

struct DevServer::Log {
  std::mutex mu;
  std::string text;
};

std::string devServerPath() { return IVRA_DEVSERVER_PATH; }

std::unique_ptr<DevServer> DevServer::start(const std::string& stateDir,
                                            const std::string& adminUser,
                                            const std::string& adminPassword) {
  std::unique_ptr<DevServer> s(new DevServer());
  s->log_ = std::make_shared<Log>();
  devserver::ChildSpec procSpec;
  // Port 0 lets the system pick free ports, so the real numbers are known only from the ready
  // line.
  procSpec.argv = {devServerPath(), "--state", stateDir, "--port", "0", "--control-port", "0"};
  procSpec.env = {{"IVRA_DEVSERVER_ADMIN_USER", adminUser},
              {"IVRA_DEVSERVER_ADMIN_PASSWORD", adminPassword}};
  auto child = devserver::Child::start(procSpec);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  s->child_ = std::move(*child);

  // Standard output and error share the pipe: the ready line is the one JSON object.
  int fd = s->child_.outputFd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string buffer;
  json::Value ready;
  while (ready.is_null()) {
    std::string chunk;
    // readAll stops at the deadline; step in short slices so a line is seen when it arrives.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    s->child_.readAll(chunk, slice);
    buffer += chunk;
    // One chunk may hold several lines or half of one. Complete lines are cut off the front, and
    // an unfinished tail waits in buffer for the next slice.
    for (size_t nl; ready.is_null() && (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      s->log_->text += line + "\n";
      if (!line.empty() && line[0] == '{') {
        auto v = json::decodeWhole(line);
        if (v.ok() && v->is_object() && v->value("ready", false)) ready = *v;
      }
    }
    if (ready.is_null() &&
        (s->child_.outputFd() < 0 || std::chrono::steady_clock::now() >= deadline)) {
      s->stop();
      throw std::runtime_error("ivra-devserver did not become ready:\n" + s->log_->text + buffer);
    }
  }
  // Bytes that arrived behind the ready line belong to the log too. No lock is needed yet, as the
  // drain thread starts further down.
  s->log_->text += buffer;

  DevServerInfo& i = s->info_;
  i.url = ready.value("url", "");
  i.port = ready.value("port", 0);
  i.controlUrl = ready.value("controlUrl", "");
  i.controlPort = ready.value("controlPort", 0);
  i.caCertPath = ready.value("caCert", "");
  i.fingerprint = ready.value("fingerprint", "");
  i.stateDir = ready.value("stateDir", "");
  i.pid = ready.value("pid", -1);
  i.rclonePid = ready.value("rclonePid", -1);
  i.adminUser = adminUser;
  i.adminPassword = adminPassword;
  auto token = platform::readFile(ready.value("controlTokenFile", ""));
  if (!token.ok()) throw std::runtime_error("control token: " + token.error().message());
  i.controlToken = *token;

  // Keep reading, or the dev server would block once the pipe is full.
  s->drain_ = std::thread([fd, log = s->log_] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(log->mu);
      // The size is tested before appending, so the text can pass 4 MiB by at most 4095 bytes.
      // Later output is still read, but dropped.
      if (log->text.size() < (size_t{4} << 20)) log->text.append(buf, static_cast<size_t>(n));
    }
  });
  return s;
}

DevServer::~DevServer() { stop(); }

int DevServer::stop(std::chrono::milliseconds grace) {
  if (child_.pid() < 0 && !drain_.joinable()) return -1;
  int status = child_.terminate(grace);
  // The drain thread returns only at end of file or on a read error, so joining it before
  // terminating the child could wait forever.
  if (drain_.joinable()) drain_.join();
  child_.stop();
  return status;
}

std::string DevServer::output() const {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

std::pair<int, json::Value> DevServer::control(const std::string& method, const std::string& path,
                                               const std::string& body) const {
  httplib::Client cli("127.0.0.1", info_.controlPort);
  cli.set_read_timeout(30);
  httplib::Headers headers = {{"Authorization", "Bearer " + info_.controlToken}};
  httplib::Result r = method == "GET"    ? cli.Get(path.c_str(), headers)
                      : method == "POST" ? cli.Post(path.c_str(), headers, body, "application/json")
                                         : cli.Delete(path.c_str(), headers);
  // Status -1 means that no HTTP reply came at all, which keeps it apart from an error status sent
  // by the server.
  if (!r) return {-1, json::Value()};
  auto v = json::decodeFirst(r->body);
  return {r->status, v.ok() ? *v : json::Value()};
}

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::milliseconds timeout) {
  ProgramRun run;
  auto child = devserver::Child::start(devserver::ChildSpec{argv, env});
  if (!child.ok()) {
    run.output = child.error().message();
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = child->readAll(run.output, deadline);
  int status = child->wait(deadline);
  // An exit code is stored only if the output ended in time and the program exited normally;
  // otherwise the initial -1 stays.
  if (ended && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace ivra::e2e
