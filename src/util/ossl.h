// Owning pointers for OpenSSL objects, one deleter for every kind the program and its tools use.
// Header only: whoever includes it links OpenSSL.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace ivra::ossl {

struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free>;

using BioPtr = Ptr<BIO>;
using PkeyPtr = Ptr<EVP_PKEY>;
using X509Ptr = Ptr<X509>;
using ReqPtr = Ptr<X509_REQ>;

// "what: <OpenSSL's reason>" for the latest error of this thread's queue (or just `what` when it
// is empty); the queue is emptied for the next caller.
inline std::string errorText(const std::string& what) {
  std::string msg = what;
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// What has been written to a memory BIO.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace ivra::ossl
