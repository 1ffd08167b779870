// A bare TLS acceptor on 127.0.0.1 that keeps every byte a client got through to it, for tests
// that must show what did (or did not) reach the server at the socket level. Connections are
// served one at a time; the certificate can be swapped between connections, as a server
// restarted on the same port with another certificate would do.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ivra::testing {

class RawTlsServer {
 public:
  struct Connection {
    bool handshakeOk = false;
    std::string applicationBytes;     // everything read after a successful handshake
    size_t rawBytesAfterFailure = 0;  // TCP bytes that still arrived after a failed handshake
  };

  // Throws std::runtime_error when the certificate or key cannot be loaded or nothing binds.
  // maxTlsVersion (TLS1_2_VERSION ...) caps the protocol; 0 leaves OpenSSL's highest.
  RawTlsServer(const std::string& certPath, const std::string& keyPath, int maxTlsVersion = 0);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Used from the next connection on.
  void setCertificate(const std::string& certPath, const std::string& keyPath);
  // Written back, as it is, once a request (headers and Content-Length bytes of body) is read.
  void setReply(std::string httpResponse);

  std::vector<Connection> connections() const;
  // True once n connections have been served to the end.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void loop();
  Connection serve(int fd, SSL_CTX* ctx, const std::string& reply);

  int maxTlsVersion_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::string reply_;
  std::vector<Connection> done_;
};

}  // namespace ivra::testing
