// The device certificate and its private key, as loaded from or stored to the
// certificate files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvale::crypto {

struct Certificate {
  std::shared_ptr<X509> cert;     // the leaf certificate
  std::shared_ptr<EVP_PKEY> key;  // its private key
  std::vector<uint8_t> der;       // DER encoding of `cert`
};

}  // namespace quorvale::crypto
