// A bare TLS acceptor on 127.0.0.1 that keeps every byte a client got through to it and answers
// each request with bytes given by the test, exactly as given: for tests that must show what did
// (or did not) reach the server at the socket level, and for replies no HTTP library would write
// (an odd status line, a broken reply). Connections are served one at a time, one request each;
// the certificate can be swapped between connections, as a server restarted on the same port
// with another certificate would do.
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
    bool resumed = false;             // the handshake resumed an earlier TLS session
    std::string applicationBytes;     // everything read after a successful handshake
    size_t rawBytesAfterFailure = 0;  // TCP bytes that still arrived after a failed handshake
  };

  // Throws std::runtime_error when the certificate or key cannot be loaded or nothing binds.
  // maxTlsVersion (TLS1_2_VERSION ...) caps the protocol; 0 leaves OpenSSL's highest. With a
  // clientCaPath, clients must present a certificate of that authority.
  RawTlsServer(const std::string& certPath, const std::string& keyPath, int maxTlsVersion = 0,
               std::string clientCaPath = "");
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Used from the next connection on. A server that is not resumable refuses every session a
  // client offers (with client certificates and no session context, as OpenSSL does).
  void setCertificate(const std::string& certPath, const std::string& keyPath,
                      bool resumable = true);
  // Written back, as it is, once a request (headers and Content-Length bytes of body) is read.
  void setReply(std::string httpResponse);

  std::vector<Connection> connections() const;
  // The bytes of each request that got through a handshake, in order.
  std::vector<std::string> requests() const;
  // True once n connections have been served to the end.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void loop();
  Connection serve(int fd, SSL_CTX* ctx, const std::string& reply);

  int maxTlsVersion_ = 0;
  std::string clientCaPath_;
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
