// An in-process HTTPS server standing in for the write-server: real TLS on 127.0.0.1 with an
// ephemeral port, a client certificate from the test CA required, replies scripted per test,
// and every request recorded as received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_pki.h"

namespace httplib {
class SSLServer;
}

namespace ivra::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the request target exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string clientCN;  // common name of the client certificate, "" without one
  int remotePort = 0;    // tells connections apart

  bool hasHeader(const std::string& name) const;      // name compared without regard to case
  std::string header(const std::string& name) const;  // "" when absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Never answer: the handler waits until the server stops or releaseHung() is called.
  bool hang = false;
  // Send the status line, the headers (with the full Content-Length) and this many body
  // bytes, then stall until the server stops.
  std::optional<std::size_t> stallAfter;

  static Reply json(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply text(int code, std::string body = "") {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    r.contentType = "text/plain; charset=utf-8";
    return r;
  }
};

class FakeWriteServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Reply&)>;

  struct Options {
    std::string certPath;      // server certificate chain (PEM)
    std::string keyPath;       // its key
    std::string clientCaPath;  // client certificates must chain to this; "" accepts none
    bool requireClientCert = true;
  };

  // Serves with the PKI's server certificate and requires a client certificate of its CA.
  explicit FakeWriteServer(const TestPki& pki);
  explicit FakeWriteServer(const Options& options);
  ~FakeWriteServer();  // stop()
  FakeWriteServer(const FakeWriteServer&) = delete;
  FakeWriteServer& operator=(const FakeWriteServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;  // https://127.0.0.1:PORT, no trailing "/"

  // Scripts the answer to method + path (exact match on the decoded path); a later call for
  // the same pair replaces the earlier. Unscripted requests get 404.
  void on(const std::string& method, const std::string& path, Handler handler);
  // A fixed answer to method + path.
  void reply(const std::string& method, const std::string& path, Reply r);
  // One-shot answers, given in order to the next requests whatever their path, before any
  // handler is asked.
  void enqueue(Reply r);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest request(std::size_t index) const;  // throws when there is no such request
  std::size_t requestCount() const;
  // True once at least n requests have arrived; false when the timeout passed first.
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // TCP connections accepted so far (including ones whose TLS handshake failed).
  int connections() const { return connections_.load(); }

  // Lets every hung handler answer (with its reply's status and body).
  void releaseHung();
  // Stops accepting, lets waiting handlers go and joins every thread. Idempotent.
  void stop();

 private:
  void serve(const RecordedRequest& req, Reply& out);
  // Waits until the server stops, `until` passes or (with releasable) releaseHung() is called.
  void waitStoppable(std::optional<std::chrono::steady_clock::time_point> until, bool releasable);

  std::unique_ptr<httplib::SSLServer> svr_;
  std::thread listener_;
  int port_ = 0;
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::deque<Reply> queue_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ivra::testing
