// A bare TLS server that answers every request with bytes given by the test, exactly as given,
// for replies no HTTP library would write (an odd status line, a broken reply). Each
// connection carries one request and is closed after the answer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace ivra::testing {

class RawTlsServer {
 public:
  // Serves the PKI's server certificate and requires a client certificate of its CA.
  RawTlsServer(const TestPki& pki, std::string rawReply);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Each request as received: head and body.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string reply_;
  void* ctx_ = nullptr;     // SSL_CTX
  void* accept_ = nullptr;  // BIO
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ivra::testing
