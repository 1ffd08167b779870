// Plain HTTP on 127.0.0.1 serving whatever a test puts under a path (404 elsewhere), for the
// restic download, whose trust store is the system's. Two paths misbehave on purpose: "/hang"
// never answers and "/stall" sends its head and three bytes of its body, then nothing more;
// both are let go when the server stops.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ivra::testing {

class PlainHttpServer {
 public:
  PlainHttpServer();
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Status 302 makes `body` the redirect's target; kChunked sends it with status 200 in chunks,
  // without a Content-Length.
  static constexpr int kChunked = -1;
  void put(const std::string& path, const std::string& body, int status = 200);
  int hits(const std::string& path);
  // True once `path` was asked for at least once; false when the timeout passed first.
  bool waitForHit(const std::string& path,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void hold(std::unique_lock<std::mutex>& lock);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace ivra::testing
