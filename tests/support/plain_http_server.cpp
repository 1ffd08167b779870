#include "plain_http_server.h"

#include <algorithm>
#include <memory>

namespace ivra::testing {

PlainHttpServer::PlainHttpServer() {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    ++hits_[req.path];
    cv_.notify_all();
    if (req.path == "/hang") {
      hold(lock);
      return;
    }
    if (req.path == "/stall") {
      res.set_content_provider(100, "text/plain",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("abc", 3);
                                 std::unique_lock held(mu_);
                                 hold(held);
                                 return false;
                               });
      return;
    }
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    } else if (it->second.first == 302) {
      res.set_redirect(it->second.second);
    } else if (it->second.first == kChunked) {
      // Sent in chunks without a length, so a client learns the size only as the body arrives.
      auto body = std::make_shared<std::string>(it->second.second);
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min<size_t>(body->size() - offset, 16384);
                                         return sink.write(body->data() + offset, n);
                                       });
    } else {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    }
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so the destructor could wait forever.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

PlainHttpServer::~PlainHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

void PlainHttpServer::hold(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return stopping_; });
}

void PlainHttpServer::put(const std::string& path, const std::string& body, int status) {
  std::lock_guard lock(mu_);
  routes_[path] = {status, body};
}

int PlainHttpServer::hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

bool PlainHttpServer::waitForHit(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hits_[path] > 0; });
}

}  // namespace ivra::testing
