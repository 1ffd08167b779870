#include "forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace ivra::devserver {
namespace {

// rclone answers big writes only once they are on disk; a loopback peer never needs longer.
constexpr time_t kUpstreamTimeoutSeconds = 300;
// A request body without a length is gathered before it goes on; this bounds it.
constexpr size_t kMaxUnsizedBody = size_t{256} << 20;
constexpr size_t kMaxHead = size_t{64} << 10;

struct Conn {
  int fd = -1;
  std::string pending;                     // body bytes that came with the reply head
  std::optional<std::uint64_t> remaining;  // unread body bytes, when the length is known
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (equalFold(name, n)) return true;
  }
  return false;
}

// Headers that belong to one connection, or that this hop sets itself.
bool skipRequestHeader(std::string_view name) {
  return oneOf(name, {"Connection", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "TE",
                      "Trailer", "Transfer-Encoding", "Upgrade", "Host", "Authorization",
                      "Content-Length", "Expect", "Accept-Encoding",
                      // cpp-httplib files the peer's addresses among the headers
                      "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"});
}

bool skipReplyHeader(std::string_view name) {
  return oneOf(name, {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection", "TE",
                      "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Content-Type"});
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kUpstreamTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The head and the body go out in separate writes; without this the body would wait for the
  // peer's delayed acknowledgement of the head (some 40 ms a request).
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string encodePath(const std::string& decoded) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string queryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q);
}

void fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(message + "\n", "text/plain");
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace

void forward(const Upstream& up, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
  auto conn = std::make_shared<Conn>();
  conn->fd = connectLoopback(up.port);
  if (conn->fd < 0) return fail(res, 502, "repository server unreachable");

  const bool sized = req.has_header("Content-Length");
  std::string gathered;
  const bool unsized =
      !sized && reader != nullptr &&
      req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  if (unsized) {
    bool ok = (*reader)([&](const char* data, size_t n) {
      if (gathered.size() + n > kMaxUnsizedBody) return false;
      gathered.append(data, n);
      return true;
    });
    if (!ok) return fail(res, 413, "request body too large");
  }

  std::string head = req.method + " " + encodePath(req.path) + queryOf(req.target) +
                     " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(up.port) +
                     "\r\nAuthorization: " + up.authorization + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (!skipRequestHeader(name)) head += name + ": " + value + "\r\n";
  }
  if (sized) {
    head += "Content-Length: " + req.get_header_value("Content-Length") + "\r\n";
  } else if (unsized) {
    head += "Content-Length: " + std::to_string(gathered.size()) + "\r\n";
  }
  head += "\r\n";
  if (!sendAll(conn->fd, head.data(), head.size())) {
    return fail(res, 502, "repository server closed the connection");
  }
  if (sized && reader != nullptr) {
    bool ok = (*reader)([&](const char* data, size_t n) { return sendAll(conn->fd, data, n); });
    if (!ok) return fail(res, 502, "request body could not be passed on");
  } else if (unsized && !sendAll(conn->fd, gathered.data(), gathered.size())) {
    return fail(res, 502, "request body could not be passed on");
  }

  // The reply head, and whatever part of the body came with it.
  std::string in;
  size_t end;
  for (;;) {
    end = in.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (in.size() > kMaxHead) return fail(res, 502, "repository server reply head too long");
    char buf[8192];
    ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(res, 502, "repository server sent no reply");
    in.append(buf, static_cast<size_t>(n));
  }
  std::string_view headText(in.data(), end);
  conn->pending = in.substr(end + 4);

  auto lineEnd = headText.find("\r\n");
  std::string_view statusLine = headText.substr(0, lineEnd);
  auto sp = statusLine.find(' ');
  int status = 0;
  if (sp != std::string_view::npos)
    status = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  if (status < 100 || status > 599) return fail(res, 502, "repository server reply unreadable");

  std::string contentType;
  std::optional<std::uint64_t> contentLength;
  std::string contentLengthText;
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : headText.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (equalFold(name, "Content-Type")) contentType = value;
    if (equalFold(name, "Content-Length")) {
      contentLengthText = value;
      contentLength = std::strtoull(value.c_str(), nullptr, 10);
    }
    if (!skipReplyHeader(name)) res.set_header(name, value);
  }
  res.status = status;

  if (req.method == "HEAD") {
    if (!contentLengthText.empty()) res.set_header("Content-Length", contentLengthText);
    return;
  }
  bool noBody =
      status / 100 == 1 || status == 204 || status == 304 || (contentLength && *contentLength == 0);
  if (noBody) return;
  conn->remaining = contentLength;
  if (contentType.empty()) contentType = "application/octet-stream";
  // Always passed on in chunks: the server library would otherwise cut a length-bound body
  // once more by the request's Range header, which rclone has already applied.
  res.set_chunked_content_provider(contentType, [conn](size_t, httplib::DataSink& sink) {
    auto emit = [&](const char* data, size_t n) {
      if (conn->remaining) {
        n = static_cast<size_t>(std::min<std::uint64_t>(n, *conn->remaining));
        *conn->remaining -= n;
      }
      if (n > 0 && !sink.write(data, n)) return false;
      if (conn->remaining && *conn->remaining == 0) sink.done();
      return true;
    };
    if (!conn->pending.empty()) {
      std::string first = std::move(conn->pending);
      conn->pending.clear();
      return emit(first.data(), first.size());
    }
    if (conn->remaining && *conn->remaining == 0) {
      sink.done();
      return true;
    }
    char buf[65536];
    ssize_t n;
    do {
      n = ::recv(conn->fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) {
      if (conn->remaining) return false;  // cut short: the client must not take it as whole
      sink.done();
      return true;
    }
    return emit(buf, static_cast<size_t>(n));
  });
}

}  // namespace ivra::devserver
