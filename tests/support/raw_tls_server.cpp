#include "raw_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ivra::testing {
namespace {

std::shared_ptr<SSL_CTX> makeContext(const std::string& certPath, const std::string& keyPath,
                                     int maxVersion, const std::string& clientCaPath,
                                     bool resumable) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("raw tls server: cannot load " + certPath);
  }
  if (!clientCaPath.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), clientCaPath.c_str(), nullptr) != 1) {
      throw std::runtime_error("raw tls server: cannot load " + clientCaPath);
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Sessions may be resumed, as a server of the kind clients meet in the field allows; with
  // client certificates OpenSSL asks for a context id before it resumes one, and without it
  // answers every offered session with an internal-error alert.
  static const unsigned char kSessionContext[] = "raw-tls-test";
  if (resumable) {
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

// Length of a complete request (headers plus Content-Length bytes of body), or 0 while more is
// needed.
size_t requestLength(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = bytes.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t body = 0;
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    body = std::stoul(head.substr(at + 17));
  }
  size_t total = end + 4 + body;
  return bytes.size() >= total ? total : 0;
}

}  // namespace

RawTlsServer::RawTlsServer(const std::string& certPath, const std::string& keyPath,
                           int maxTlsVersion, std::string clientCaPath)
    : maxTlsVersion_(maxTlsVersion),
      clientCaPath_(std::move(clientCaPath)),
      ctx_(makeContext(certPath, keyPath, maxTlsVersion, clientCaPath_, true)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    throw std::runtime_error("raw tls server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RawTlsServer::~RawTlsServer() {
  char b = 1;
  (void)!write(wakeFds_[1], &b, 1);
  thread_.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void RawTlsServer::setCertificate(const std::string& certPath, const std::string& keyPath,
                                  bool resumable) {
  auto ctx = makeContext(certPath, keyPath, maxTlsVersion_, clientCaPath_, resumable);
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

void RawTlsServer::setReply(std::string httpResponse) {
  std::lock_guard lock(mu_);
  reply_ = std::move(httpResponse);
}

std::vector<RawTlsServer::Connection> RawTlsServer::connections() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::vector<std::string> RawTlsServer::requests() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : done_) {
    if (c.handshakeOk) out.push_back(c.applicationBytes);
  }
  return out;
}

bool RawTlsServer::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_.size() >= n; });
}

void RawTlsServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that neither talks nor hangs up cannot hold the server for long.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::shared_ptr<SSL_CTX> ctx;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
      reply = reply_;
    }
    Connection c = serve(fd, ctx.get(), reply);
    close(fd);
    std::lock_guard lock(mu_);
    done_.push_back(std::move(c));
    cv_.notify_all();
  }
}

RawTlsServer::Connection RawTlsServer::serve(int fd, SSL_CTX* ctx, const std::string& reply) {
  Connection c;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  char buf[4096];
  if (SSL_accept(ssl.get()) != 1) {
    // Whatever the client still sends after the failed handshake is counted too: no request
    // may hide in it, encrypted or not.
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      c.rawBytesAfterFailure += static_cast<size_t>(n);
    }
    return c;
  }
  c.handshakeOk = true;
  c.resumed = SSL_session_reused(ssl.get()) == 1;
  while (requestLength(c.applicationBytes) == 0) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    c.applicationBytes.append(buf, static_cast<size_t>(n));
  }
  if (!reply.empty()) SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(ssl.get());
  return c;
}

}  // namespace ivra::testing
