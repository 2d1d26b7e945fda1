// The device certificate as the sessions load it.
#pragma once

#include "base/result.h"
#include "crypto/certificate.h"

namespace quorvale::transfer {

// Same as crypto::LoadOrCreateCertificate.
base::Result<crypto::Certificate> LoadOrCreateCert();

}  // namespace quorvale::transfer
