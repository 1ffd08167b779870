// What the enrollment tests against a live server share: a test PKI in a private folder, HTTPS
// servers on 127.0.0.1 that present a chosen certificate and ask for none back, and a few
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fake_write_server.h"
#include "support/helpers.h"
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
    if (!eventually([&] { return svr.is_running(); }, std::chrono::seconds(10),
                    std::chrono::milliseconds(1))) {
      throw std::runtime_error("not listening");
    }
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};


}  // namespace ivra::testing
