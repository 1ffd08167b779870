// The dev server's own certificate authority: it signs the server certificate for 127.0.0.1 and
// localhost, and the client certificates handed out at enrollment.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "util/ossl.h"
#include "util/result.h"

namespace ivra::devserver {

using ossl::PkeyPtr;
using ossl::X509Ptr;

struct IssuedCert {
  std::string certPem;
  std::string serial;  // lower-case hexadecimal
};

class Pki {
 public:
  // Loads ca.crt/ca.key and server.crt/server.key from `dir`, making whichever is missing (a new
  // CA also means a new server certificate). Keys are written with mode 0600.
  static Result<Pki> loadOrCreate(const std::string& dir);

  const std::string& caPem() const { return caPem_; }
  const std::string& caCertPath() const { return caCertPath_; }
  const std::string& serverCertPath() const { return serverCertPath_; }
  const std::string& serverKeyPath() const { return serverKeyPath_; }
  // SHA-256 of the server certificate's DER bytes, 64 lower-case hexadecimal digits.
  const std::string& serverFingerprint() const { return fingerprint_; }

  // Checks the request's signature and key, and issues a client certificate for its key with
  // the subject CN=commonName.
  Result<IssuedCert> signClientCsr(const std::string& csrPem, const std::string& commonName) const;

  // Sets up a TLS server context: TLS 1.2 or later, the server certificate, and a client
  // certificate asked for (not required) and verified against the CA when one is presented.
  bool configureServer(SSL_CTX& ctx) const;

 private:
  X509Ptr ca_;
  PkeyPtr caKey_;
  std::string caPem_;
  std::string caCertPath_, serverCertPath_, serverKeyPath_;
  std::string fingerprint_;
};

// Serial number of a certificate as lower-case hexadecimal.
std::string serialHex(const X509* cert);
// SHA-256 of the DER form, lower-case hexadecimal.
std::string certFingerprint(X509* cert);

}  // namespace ivra::devserver
