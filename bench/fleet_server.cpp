// A stand-in write-server for the fleet benchmark: mutual TLS on every loopback address of the
// fleet, one address per agent so that even a connection that never gets to TLS says which agent
// made it. It answers every poll with nothing to do, goes away for a while (connections dropped,
// new ones reset as soon as they are accepted) and comes back with its session keys, as a server
// restarted with its ticket keys kept would. At the end it prints what the fleet did.
//
//   ivra-fleet-server --cert C --key K --ca CA --agents N --port P --before S --outage S
//                     --after S [--logs DIR] [--csv FILE]
//
// Agent i (from 0) talks to 127.1.(i / 250).(i % 250 + 1). With --logs,
// DIR/<i>/Ivra/Agent/agent.log is read at the end for the lines written during the outage. One line
// "ready" on standard output once it listens; the report follows when the run is over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct Options {
  std::string cert, key, ca, logs, csv;
  int agents = 200;
  int port = 0;
  double before = 130, outage = 90, after = 180;
};

// The two handshake kinds are recorded only after SSL_accept succeeds, so a handshake that fails
// leaves no event. kOutageAttempt comes from the accept loop in main, before any TLS.
enum class Kind { kRequest, kFullHandshake, kResumedHandshake, kOutageAttempt };

struct Event {
  double t;  // seconds since the start
  int agent;
  Kind kind;
};

// Set once in main before the clock thread and the first connection thread exist, and only read
// afterwards, so it needs no lock.
Clock::time_point g_start;
std::atomic<bool> g_down{false};
// Guards g_events and g_live, which the accept loop, the clock thread and the connection threads
// share.
std::mutex g_mu;
std::vector<Event> g_events;
std::set<int> g_live;  // connections being served

double now() { return Seconds(Clock::now() - g_start).count(); }

// The time is taken before the lock, so waiting for the lock does not shift it. Events of
// different threads may therefore stand slightly out of time order in g_events.
void record(int agent, Kind kind) {
  const double t = now();
  std::lock_guard lock(g_mu);
  g_events.push_back({t, agent, kind});
}

int agentOf(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  const uint32_t a = ntohl(local.sin_addr.s_addr);
  const int hi = static_cast<int>((a >> 8) & 0xff), lo = static_cast<int>(a & 0xff);
  if ((a >> 16) != ((127u << 8) | 1u) || lo < 1 || lo > 250) return -1;
  return hi * 250 + lo - 1;
}

// Reads one request (headers and Content-Length bytes of body); false when the connection ends.
bool readRequest(SSL* ssl, std::string& buffer, std::string& path) {
  // The buffer is examined before each read, because bytes left from the previous read may already
  // hold the whole next request; reading first could then block for nothing.
  for (;;) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t body = 0;
      // The leading line break makes the name match only at the start of a header line. The
      // searched text is 17 characters long, hence the offset; strtoul skips the blank after the
      // colon and stops at the line's end. Without the header the body counts as empty.
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        body = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      }
      // The 4 is the blank line that ends the headers: with end at 60 and a body of 10 bytes, 74
      // bytes must have arrived.
      if (buffer.size() >= end + 4 + body) {
        const size_t sp = head.find(' ');
        // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so two characters from position 4 are
        // taken: "/a".
        path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        buffer.erase(0, end + 4 + body);
        return true;
      }
    }
    char chunk[4096];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Runs on a detached thread of its own and owns fd: no other code closes it once this has started.
void serve(SSL_CTX* ctx, int fd, int agent) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    record(agent, SSL_session_reused(ssl) ? Kind::kResumedHandshake : Kind::kFullHandshake);
    std::string buffer, path;
    // g_down is tested again after the read, since the thread may have been blocked there when the
    // outage began; a request that arrives by then is neither counted nor answered.
    while (!g_down && readRequest(ssl, buffer, path)) {
      if (g_down) break;
      record(agent, Kind::kRequest);
      std::string body = "{}";
      // rfind with position 0 tests only the start of the path, so a query string after it does
      // not matter.
      if (path.rfind("/_ivra/commands", 0) == 0) body = R"({"commands":[]})";
      if (path.rfind("/_ivra/schedule", 0) == 0) body = R"({"schedule":null,"backupPaths":[]})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
    }
  }
  // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately below. It
  // leaves g_live before the close: afterwards the kernel may give the same number to a new
  // connection, which the erase would then remove.
  SSL_free(ssl);
  {
    std::lock_guard lock(g_mu);
    g_live.erase(fd);
  }
  close(fd);
}

// Shuts the connections down without closing them: a blocked SSL_read returns and its own thread
// does the cleanup. Holding the lock keeps these threads from closing a descriptor during the
// walk.
void dropAll() {
  std::lock_guard lock(g_mu);
  for (int fd : g_live) shutdown(fd, SHUT_RDWR);
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 3, 10 gives
// 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Lines of an agent.log stamped within [from, to] (UTC wall clock, whole seconds).
int linesWithin(const std::string& path, std::time_t from, std::time_t to) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::tm tm{};
    // A stamp takes 19 characters. Lines without one, such as the continuation of a longer
    // message, are not counted.
    if (line.size() < 19 || !strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm)) continue;
    const std::time_t t = timegm(&tm);
    if (t >= from && t <= to) ++n;
  }
  return n;
}

struct Stat {
  double min = 0, med = 0, max = 0;
};
Stat statOf(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

void report(const Options& o, std::time_t outageFromWall, std::time_t outageToWall) {
  std::vector<Event> ev;
  {
    // Connection threads may still be recording, so the figures are worked out from a copy.
    std::lock_guard lock(g_mu);
    ev = g_events;
  }
  const int n = o.agents;
  const double steadyFrom = 20, steadyTo = o.before;
  const double outTo = o.before + o.outage;
  // A recovery time of -1 marks an agent that has made no request since the outage.
  std::vector<double> reqPerMin(n), handshakes(n), attempts(n), logLines(n), recover(n, -1);
  // Bins of 100 ms. The extra one takes a partial last tenth: with 100.05 s before the outage the
  // width is 800.5 bins, and index 800 must exist.
  std::vector<double> bins(static_cast<size_t>((steadyTo - steadyFrom) * 10) + 1, 0);
  std::map<int, int> reconnectsPerSecond, reconnectsPer100ms;
  std::vector<bool> reconnected(n, false);
  int reconnects = 0, resumedReconnects = 0, fullTotal = 0, resumedTotal = 0;
  for (const Event& e : ev) {
    if (e.agent < 0 || e.agent >= n) continue;
    const bool handshake = e.kind == Kind::kFullHandshake || e.kind == Kind::kResumedHandshake;
    if (handshake) {
      handshakes[e.agent] += 1;
      (e.kind == Kind::kResumedHandshake ? resumedTotal : fullTotal) += 1;
    }
    if (e.kind == Kind::kRequest && e.t >= steadyFrom && e.t < steadyTo) {
      // Each request adds its share of a rate: over the default window of 110 s, 55 requests come
      // to 30 a minute.
      reqPerMin[e.agent] += 60.0 / (steadyTo - steadyFrom);
      bins[static_cast<size_t>((e.t - steadyFrom) * 10)] += 1;
    }
    if (e.kind == Kind::kOutageAttempt) attempts[e.agent] += 1;
    if (e.t >= outTo) {
      if (handshake) {
        // The casts round down: a handshake 2.35 s after the outage falls in second 2 and in tenth
        // 23. Every handshake counts here, so an agent that connects twice counts twice.
        ++reconnectsPerSecond[static_cast<int>(e.t - outTo)];
        ++reconnectsPer100ms[static_cast<int>((e.t - outTo) * 10)];
        // Only an agent's first handshake after the outage decides whether its reconnect was
        // resumed.
        if (!reconnected[e.agent]) {
          reconnected[e.agent] = true;
          ++reconnects;
          if (e.kind == Kind::kResumedHandshake) ++resumedReconnects;
        }
      }
      if (e.kind == Kind::kRequest && recover[e.agent] < 0) recover[e.agent] = e.t - outTo;
    }
  }
  if (!o.logs.empty()) {
    for (int i = 0; i < n; ++i) {
      logLines[i] = linesWithin(o.logs + "/" + std::to_string(i) + "/Ivra/Agent/agent.log",
                                outageFromWall, outageToWall);
    }
  }
  const double mean = std::accumulate(bins.begin(), bins.end(), 0.0) / bins.size();
  const double busiest = *std::max_element(bins.begin(), bins.end());
  int maxSecond = 0, max100 = 0;
  for (auto& [s, c] : reconnectsPerSecond) maxSecond = std::max(maxSecond, c);
  for (auto& [s, c] : reconnectsPer100ms) max100 = std::max(max100, c);
  std::vector<double> recovered;
  int notBack = 0;
  // push_back returns void, so the other branch is cast to void to give both the same type.
  for (double r : recover) (r < 0 ? (void)++notBack : recovered.push_back(r));

  auto row = [](const char* name, const std::vector<double>& v, const char* unit) {
    Stat s = statOf(v);
    std::printf("  %-32s min %8.2f  median %8.2f  max %8.2f %s\n", name, s.min, s.med, s.max, unit);
  };
  std::printf("fleet of %d agents: %.0f s served, %.0f s away, %.0f s served again\n", n, o.before,
              o.outage, o.after);
  std::printf("per agent:\n");
  row("requests a minute (steady)", reqPerMin, "");
  row("TLS handshakes (whole run)", handshakes, "");
  row("attempts during the outage", attempts, "");
  if (!o.logs.empty()) row("log lines during the outage", logLines, "");
  row("time to recover", recovered, "s");
  std::printf("fleet:\n");
  std::printf("  requests a minute (steady)       %.1f\n",
              std::accumulate(reqPerMin.begin(), reqPerMin.end(), 0.0));
  std::printf("  handshakes                       %d full, %d resumed\n", fullTotal, resumedTotal);
  std::printf("  busiest 100 ms against the mean  %.1fx (%.0f requests, mean %.2f)\n",
              mean > 0 ? busiest / mean : 0, busiest, mean);
  std::printf("  attempts during the outage       %.0f (%.1f per agent)\n",
              std::accumulate(attempts.begin(), attempts.end(), 0.0),
              std::accumulate(attempts.begin(), attempts.end(), 0.0) / n);
  if (!o.logs.empty()) {
    std::printf("  log lines during the outage      %.0f\n",
                std::accumulate(logLines.begin(), logLines.end(), 0.0));
  }
  std::printf("  time to recover                  median %.1f s, slowest %.1f s, %d not back\n",
              median(recovered),
              recovered.empty() ? 0 : *std::max_element(recovered.begin(), recovered.end()),
              notBack);
  std::printf("  most reconnect handshakes in 1 s %d (%.0f %% of the fleet); in 100 ms: %d\n",
              maxSecond, 100.0 * maxSecond / n, max100);
  std::printf("  reconnects resumed               %d of %d (%.0f %%)\n", resumedReconnects,
              reconnects, reconnects ? 100.0 * resumedReconnects / reconnects : 0);
  // Needed here because main ends with _Exit, which does not promise to flush the stream.
  std::fflush(stdout);

  if (!o.csv.empty()) {
    std::FILE* f = std::fopen(o.csv.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f,
                   "agent,requests_per_min,handshakes,outage_attempts,outage_log_lines,"
                   "recover_s\n");
      // An agent that did not come back has -1.00 in the last column, and the log lines are 0 when
      // --logs was not given.
      for (int i = 0; i < n; ++i) {
        std::fprintf(f, "%d,%.2f,%.0f,%.0f,%.0f,%.2f\n", i, reqPerMin[i], handshakes[i],
                     attempts[i], logLines[i], recover[i]);
      }
      std::fclose(f);
    }
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--cert")
      o.cert = v;
    else if (k == "--key")
      o.key = v;
    else if (k == "--ca")
      o.ca = v;
    else if (k == "--logs")
      o.logs = v;
    else if (k == "--csv")
      o.csv = v;
    else if (k == "--agents")
      o.agents = std::atoi(v.c_str());
    else if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--before")
      o.before = std::atof(v.c_str());
    else if (k == "--outage")
      o.outage = std::atof(v.c_str());
    else if (k == "--after")
      o.after = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Writing to a connection the peer has closed would otherwise kill the process; now the write
  // fails and serve() ends that connection alone.
  signal(SIGPIPE, SIG_IGN);
  // This one context lives through the outage and holds the ticket keys, which is what lets agents
  // resume afterwards the sessions they got before it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  // SSL_VERIFY_PEER alone would still admit a client that sends no certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  static const unsigned char kSessionContext[] = "ivra-fleet-server";
  // OpenSSL needs this context to resume sessions when client certificates are verified; without
  // it, resumption attempts fail. The terminating zero is left out.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.x address of the loopback
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  g_start = Clock::now();
  std::printf("ready\n");
  std::fflush(stdout);

  std::time_t outageFromWall = 0, outageToWall = 0;
  // g_down is set before dropAll(), so a thread woken by the shutdown finds it set and does not
  // serve on. The wall times are taken at the same moments, to match the agents' log stamps.
  std::thread clock([&] {
    std::this_thread::sleep_until(g_start + Seconds(o.before));
    outageFromWall = std::time(nullptr);
    g_down = true;
    dropAll();
    std::this_thread::sleep_until(g_start + Seconds(o.before + o.outage));
    outageToWall = std::time(nullptr);
    g_down = false;
  });

  const auto end = g_start + Seconds(o.before + o.outage + o.after);
  while (Clock::now() < end) {
    pollfd p{lfd, POLLIN, 0};
    // The timeout bounds how late the loop notices the end of the run when nobody connects.
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int agent = agentOf(fd);
    if (g_down) {
      // Away: the connection is reset at once, before any TLS, as a host whose server is gone.
      record(agent, Kind::kOutageAttempt);
      // Lingering for zero seconds makes close() send a reset in place of the normal end of a
      // connection.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      // Inserted before the thread starts; otherwise a short connection could be erased first and
      // then stay in the set after its close.
      std::lock_guard lock(g_mu);
      g_live.insert(fd);
    }
    std::thread(serve, ctx, fd, agent).detach();
  }
  // The join ensures that both wall times are written before report() uses them.
  clock.join();
  report(o, outageFromWall, outageToWall);
  // _Exit also skips the destructors of the globals, which detached threads may still be using.
  std::_Exit(0);  // connection threads still blocked in reads go with the process
}
