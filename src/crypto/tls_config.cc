#include "crypto/tls_config.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

namespace quorvale::crypto {
namespace {

// Identity is the certificate digest, checked by the caller: accept any
// certificate, or none.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kProto[] =
      "\x07"
      "bep/1.0";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProto, sizeof kProto - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // The protocol is not checked: a client offering something else still
  // gets a connection, just without a selected protocol.
  return SSL_TLSEXT_ERR_NOACK;
}

base::Error OpenSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return base::Error(std::string("tls config: ") + what +
                     (reason ? std::string(": ") + reason : ""));
}

}  // namespace

base::Result<TLSConfig> NewTLSConfig(const Certificate& certificate) {
  if (!certificate.cert || !certificate.key) return base::Fail("tls config: no certificate");
  TLSConfig ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(OpenSSLError("create context"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(c, kTLS12Ciphers) != 1) {
    return base::Fail(OpenSSLError("TLS 1.2 suites"));
  }
  if (SSL_CTX_set_ciphersuites(c, kTLS13Ciphers) != 1) {
    return base::Fail(OpenSSLError("TLS 1.3 suites"));
  }
  if (SSL_CTX_use_certificate(c, certificate.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, certificate.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return base::Fail(OpenSSLError("certificate"));
  }
  // As server: ask for a client certificate, require none, check nothing.
  // As client: take whatever the server presents.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAny);
  static const unsigned char kALPN[] =
      "\x07"
      "bep/1.0";
  if (SSL_CTX_set_alpn_protos(c, kALPN, sizeof kALPN - 1) != 0) {
    return base::Fail(OpenSSLError("ALPN"));
  }
  SSL_CTX_set_alpn_select_cb(c, SelectALPN, nullptr);
  // Our suite order wins; no renegotiation, no resumption state to keep.
  SSL_CTX_set_options(c,
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Bulk streams: return after each record so a writer never holds the
  // session lock for long, and read whole socket buffers at once.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_read_buffer_len(c, 256 * 1024);
  return ctx;
}

}  // namespace quorvale::crypto
