// A throw-away certificate authority and certificates, made with OpenSSL when a test runs.
//
// Client keys are RSA 2048 (PKCS #1 PEM), like the ones enrollment makes; authorities and
// servers use P-256 keys, which are quick to make. Keys are made once per process and handed
// out again to later TestPki instances; every authority gets a random name, so certificates of
// one instance never chain to the authority of another.
#pragma once

#include <string>
#include <vector>

namespace ivra::testing {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS #1 for RSA)
};

struct TestPki {
  std::string dir;

  std::string caCert, caKey;
  // For 127.0.0.1: IP SAN 127.0.0.1 and DNS SAN localhost.
  std::string serverCert, serverKey;
  // Client certificate signed by the CA; clientPem holds the certificate followed by the key.
  std::string clientCert, clientKey, clientPem;
  // An unrelated authority and a server certificate for 127.0.0.1 issued by it.
  std::string otherCaCert, otherCaKey;
  std::string otherServerCert, otherServerKey;
  // Issued by the real CA, but for "wrong.example" only.
  std::string wrongHostCert, wrongHostKey;

  // Writes a CA, the certificates above and their keys into `dir` (which must exist).
  // Throws std::runtime_error when OpenSSL fails.
  static TestPki create(const std::string& dir);

  // Issues another certificate from the CA into <dir>/<name>.crt and <dir>/<name>.key, for
  // server use (P-256 key) or client use (RSA key). Each SAN that parses as an IP address becomes
  // an IP entry, any other a DNS entry. Each call uses a key of its own.
  CertFiles issue(const std::string& name, const std::string& commonName, bool server,
                  const std::vector<std::string>& sans = {}) const;
  // The same without SANs, valid from now + notBefore to now + notAfter (in seconds; both may
  // lie in the past, for a certificate that has expired).
  CertFiles issueValid(const std::string& name, const std::string& commonName, bool server,
                       long notBefore, long notAfter) const;
};

}  // namespace ivra::testing
