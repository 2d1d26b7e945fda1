// The one TLS configuration of every endpoint, client or server, direct or
// over a relay: identity is the certificate digest, so nothing is verified.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "base/result.h"
#include "crypto/certificate.h"

namespace quorvale::crypto {

using TLSConfig = std::shared_ptr<SSL_CTX>;  // same type as net::TLSContext

inline constexpr const char* kALPNProtocol = "bep/1.0";
// Offered for TLS 1.2, in this order.
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// TLS 1.3: AES-128-GCM first, the fastest AEAD on AES-NI hardware.
inline constexpr const char* kTLS13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// ALPN "bep/1.0", TLS 1.2 minimum, the suites above, `certificate` as the
// only certificate offered, peer certificates requested (server) and
// accepted without any check.
base::Result<TLSConfig> NewTLSConfig(const Certificate& certificate);

}  // namespace quorvale::crypto
