/*
 * Forwards the device certificate request to the crypto library unchanged.
 */
#include "transfer/cert.h"

#include "crypto/cert.h"

namespace quorvale::transfer {

base::Result<crypto::Certificate> LoadOrCreateCert() { return crypto::LoadOrCreateCertificate(); }

}  // namespace quorvale::transfer
