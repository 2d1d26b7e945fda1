// Tests only: throwaway self-signed EC P-256 certificates and a TLS context
// that accepts any peer, made with OpenSSL directly.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvale::net::testing {

// The certificate and key are freed by their OpenSSL free functions when the last shared_ptr goes.
// der holds the certificate's DER encoding.
struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<uint8_t> der;
};

inline TestCert MakeTestCert(const std::string& cn = "quorvale") {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  if (!out.key || !x) throw std::runtime_error("cannot make key");
  // The version field is zero-based, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The certificate is valid from one hour ago, to absorb clock differences, for 365 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so the certificate is
  // self-signed.
  X509_set_issuer_name(x, name);
  if (X509_sign(x, out.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
  // i2d_X509 with a null output only measures the length; the second call writes and advances p.
  int len = i2d_X509(x, nullptr);
  out.der.resize(static_cast<size_t>(len));
  uint8_t* p = out.der.data();
  i2d_X509(x, &p);
  return out;
}

// A context that offers `cert` (or none) and accepts any peer certificate.
inline std::shared_ptr<SSL_CTX> MakeTestContext(const TestCert* cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (cert != nullptr) {
    SSL_CTX_use_certificate(ctx.get(), cert->cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), cert->key.get());
  }
  // SSL_VERIFY_PEER still asks the peer for a certificate, so servers request client ones, while
  // the callback returning 1 accepts any chain.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // These modes let SSL_write_ex report partial progress and accept a retry from a different
  // buffer address, as a caller advancing through its data does.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace quorvale::net::testing
