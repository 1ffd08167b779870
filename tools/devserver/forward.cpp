#include "forward.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_split.h>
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
#include <vector>

#include "util/percent.h"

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

bool oneOf(absl::string_view name, std::initializer_list<absl::string_view> names) {
  for (auto n : names) {
    if (absl::EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// Headers that belong to one connection, or that this hop sets itself.
bool skipRequestHeader(absl::string_view name) {
  return oneOf(name, {"Connection", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "TE",
                      "Trailer", "Transfer-Encoding", "Upgrade", "Host", "Authorization",
                      "Content-Length", "Expect", "Accept-Encoding",
                      // cpp-httplib files the peer's addresses among the headers
                      "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"});
}

bool skipReplyHeader(absl::string_view name) {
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

std::string encodePath(const std::string& decoded) { return percentEncode(decoded, "/-._~"); }

std::string queryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q);
}

void fail(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(message + "\n", "text/plain");
}

// Sends the request line, the headers that pass this hop and the body. On failure `res` holds
// the answer for the client and false comes back.
bool sendRequest(Conn& conn, const Upstream& up, const httplib::Request& req,
                 const httplib::ContentReader* reader, httplib::Response& res) {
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
    if (!ok) {
      fail(res, 413, "request body too large");
      return false;
    }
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
  if (!sendAll(conn.fd, head.data(), head.size())) {
    fail(res, 502, "repository server closed the connection");
    return false;
  }
  if (sized && reader != nullptr) {
    bool ok = (*reader)([&](const char* data, size_t n) { return sendAll(conn.fd, data, n); });
    if (!ok) {
      fail(res, 502, "request body could not be passed on");
      return false;
    }
  } else if (unsized && !sendAll(conn.fd, gathered.data(), gathered.size())) {
    fail(res, 502, "request body could not be passed on");
    return false;
  }
  return true;
}

struct ReplyHead {
  int status = 0;
  std::string contentType;
  std::optional<std::uint64_t> contentLength;
  std::string contentLengthText;  // as received
};

// Reads the reply head, keeping whatever part of the body came with it in conn.pending, and sets
// the headers that pass this hop on `res`. On failure `res` holds the answer for the client.
std::optional<ReplyHead> readReplyHead(Conn& conn, httplib::Response& res) {
  std::string in;
  size_t end;
  for (;;) {
    end = in.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (in.size() > kMaxHead) {
      fail(res, 502, "repository server reply head too long");
      return std::nullopt;
    }
    char buf[8192];
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(res, 502, "repository server sent no reply");
      return std::nullopt;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  absl::string_view headText(in.data(), end);
  conn.pending = in.substr(end + 4);

  std::vector<absl::string_view> lines = absl::StrSplit(headText, "\r\n");
  absl::string_view statusLine = lines.front();
  ReplyHead head;
  if (auto sp = statusLine.find(' '); sp != absl::string_view::npos) {
    head.status = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  }
  if (head.status < 100 || head.status > 599) {
    fail(res, 502, "repository server reply unreadable");
    return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == absl::string_view::npos) continue;
    std::string name(absl::StripAsciiWhitespace(lines[i].substr(0, colon)));
    std::string value(absl::StripAsciiWhitespace(lines[i].substr(colon + 1)));
    if (absl::EqualsIgnoreCase(name, "Content-Type")) head.contentType = value;
    if (absl::EqualsIgnoreCase(name, "Content-Length")) {
      head.contentLengthText = value;
      head.contentLength = std::strtoull(value.c_str(), nullptr, 10);
    }
    if (!skipReplyHeader(name)) res.set_header(name, value);
  }
  return head;
}

// Passes the reply body on in pieces as the client reads it.
void streamBody(std::shared_ptr<Conn> conn, std::string contentType, httplib::Response& res) {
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

}  // namespace

std::uint64_t forward(const Upstream& up, const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
  auto conn = std::make_shared<Conn>();
  conn->fd = connectLoopback(up.port);
  if (conn->fd < 0) {
    fail(res, 502, "repository server unreachable");
    return 0;
  }
  if (!sendRequest(*conn, up, req, reader, res)) return 0;
  std::optional<ReplyHead> head = readReplyHead(*conn, res);
  if (!head) return 0;
  res.status = head->status;

  if (req.method == "HEAD") {
    if (!head->contentLengthText.empty()) res.set_header("Content-Length", head->contentLengthText);
    return 0;
  }
  bool noBody = head->status / 100 == 1 || head->status == 204 || head->status == 304 ||
                (head->contentLength && *head->contentLength == 0);
  if (noBody) return 0;
  conn->remaining = head->contentLength;
  const std::uint64_t announced = head->contentLength.value_or(0);
  streamBody(std::move(conn), std::move(head->contentType), res);
  return announced;
}

}  // namespace ivra::devserver
