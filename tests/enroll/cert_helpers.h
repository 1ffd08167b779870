// Certificate chores of the enrollment tests, done with OpenSSL directly so that they never
// share code with what they check.
#pragma once

#include <string>

#include "support/test_pki.h"

namespace ivra::testing {

// SHA-256 over the DER of the (first) certificate in a PEM file, as lower-case hex.
std::string referenceFingerprint(const std::string& certPath);

// A self-signed certificate for 127.0.0.1 whose validity ended a day ago, as <dir>/<name>.crt
// and .key.
CertFiles makeExpiredSelfSigned(const std::string& dir, const std::string& name);

// Concatenates PEM files into one, in the order given.
std::string writeChain(const std::string& path, const std::string& first,
                       const std::string& second);

}  // namespace ivra::testing
