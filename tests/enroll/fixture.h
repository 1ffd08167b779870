// What the enrollment tests against a live server share: a test PKI in a private folder, HTTPS
// servers on 127.0.0.1 that present a chosen certificate and ask for none back, and a few
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fake_write_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "util/timing.h"

namespace ivra::testing {

class EnrollServerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TestPki pki = TestPki::create(tmp.path());

  static std::unique_ptr<FakeWriteServer> serve(const std::string& certPath,
                                                const std::string& keyPath) {
    return std::make_unique<FakeWriteServer>(
        FakeWriteServer::Options{certPath, keyPath, /*clientCaPath=*/"", false});
  }

  // Limits short enough for tests that wait for them to pass.
  static Timing shortLimits() {
    Timing t;
    t.identityLimit = std::chrono::milliseconds(300);
    t.enrollLimit = std::chrono::milliseconds(300);
    return t;
  }
};

// A plain-HTTP server on 127.0.0.1, serving from the moment the constructor returns.
class PlainHttpServer {
 public:
  PlainHttpServer() = default;
  ~PlainHttpServer() {
    svr.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Call after adding the handlers to `svr`.
  void start() {
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("plain http server: cannot bind");
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor needs it running.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!svr.is_running()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("not listening");
      std::this_thread::yield();
    }
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
inline int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace ivra::testing
