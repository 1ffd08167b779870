/*
 * Accepts TLS connections on a loopback port and handles them one at a time on a background
 * thread. The constructor loads the certificates and listens before it starts that thread, which
 * records what it read and writes the fixed reply. The mutex guards the recorded requests, which
 * the test reads from its own thread, and an atomic flag ends the loop.
 */
#include "raw_tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace ivra::testing {
namespace {

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::string readRequest(SSL* ssl) {
  std::string in;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        std::string head = in.substr(0, headEnd);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("\r\ncontent-length:");
        // 17 is the length of the searched text, line break and colon included; stoul skips the
        // blank before the number.
        if (cl != std::string::npos) want = std::stoul(head.substr(cl + 17));
      }
    }
    // Tested before reading, since the body may have come with the head: a 40-byte head and length
    // 5 are complete at 45 bytes.
    if (headEnd != std::string::npos && in.size() >= headEnd + want) return in;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, n);
  }
}

}  // namespace

RawTlsServer::RawTlsServer(const TestPki& pki, std::string rawReply) : reply_(std::move(rawReply)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, pki.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, pki.caCert.c_str(), nullptr) != 1) {
    throw std::runtime_error("raw tls server: bad TLS material");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  BIO* acc = BIO_new_accept("127.0.0.1:0");
  accept_ = acc;
  BIO_set_bind_mode(acc, BIO_BIND_REUSEADDR);
  if (acc == nullptr || BIO_do_accept(acc) <= 0) {  // the first call binds and listens
    throw std::runtime_error("raw tls server: cannot listen");
  }
  // Port 0 let the system choose, so the real number is known only after the bind.
  port_ = std::stoi(BIO_get_accept_port(acc));
  thread_ = std::thread([this] { serve(); });
}

RawTlsServer::~RawTlsServer() {
  // Set before the wake-up connection, so that serve() sees it once accept returns.
  stopping_ = true;
  // Wake the blocking accept with a connection of our own.
  BIO* wake = BIO_new_connect(("127.0.0.1:" + std::to_string(port_)).c_str());
  if (wake != nullptr) {
    BIO_do_connect(wake);
    BIO_free_all(wake);
  }
  // The thread uses both objects freed below, so it must end first.
  if (thread_.joinable()) thread_.join();
  BIO_free_all(static_cast<BIO*>(accept_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> RawTlsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawTlsServer::serve() {
  BIO* acc = static_cast<BIO*>(accept_);
  while (!stopping_) {
    if (BIO_do_accept(acc) <= 0) break;
    // Detaches the connection from the listener, which stays usable for the next accept.
    BIO* conn = BIO_pop(acc);
    if (stopping_) {
      BIO_free_all(conn);
      break;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // The SSL now owns conn, so SSL_free releases it too.
    SSL_set_bio(ssl, conn, conn);
    if (SSL_accept(ssl) == 1) {
      std::string req = readRequest(ssl);
      {
        // Recorded before the reply, so a client holding its answer finds its request in
        // requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
}

}  // namespace ivra::testing
