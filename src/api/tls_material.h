// The TLS material of a Client, read once by New: the client key pair and the trusted roots.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "util/ossl.h"
#include "util/result.h"

namespace ivra::api::detail {

using ossl::PkeyPtr;
using ossl::X509Ptr;

// Immutable once loaded, so one instance serves every connection of every thread.
struct TlsMaterial {
  X509Ptr cert;                // the client certificate
  std::vector<X509Ptr> chain;  // certificates that followed it in its file
  PkeyPtr key;                 // its private key
  std::vector<X509Ptr> roots;  // the only certificates the server's chain may lead to
};

// The certificate (first of the PEM file) and the private key it must match.
Status loadKeyPair(const std::string& certPath, const std::string& keyPath, TlsMaterial& out);
// The same from PEM text; `certWhere` and `keyWhere` name the texts in errors.
Status parseKeyPair(const std::string& certPem, const std::string& certWhere,
                    const std::string& keyPem, const std::string& keyWhere, TlsMaterial& out);

// Every PEM block of type CERTIFICATE without PEM headers that parses; other blocks and
// damaged ones are skipped. Fails with "invalid CA certificate" when none is left.
Status parseRoots(const std::string& pem, TlsMaterial& out);

}  // namespace ivra::api::detail
