// The device certificate: a self-signed P-256 certificate kept in
// ~/.config/quorvale/cert.pem and key.pem, created on first use.
#pragma once

#include <string>

#include "base/result.h"
#include "crypto/certificate.h"

namespace quorvale::crypto {

// Loads the pair from the configuration directory, or creates and stores a
// new one when loading fails for any reason (missing, damaged, mismatched).
base::Result<Certificate> LoadOrCreateCertificate();
// The same in `dir` (created with mode 0700 when missing).
base::Result<Certificate> LoadOrCreateCertificateIn(const std::string& dir);

// A new key and certificate, without touching the disk.
base::Result<Certificate> GenerateCertificate();

// ~/.config/quorvale, created with mode 0700.
base::Result<std::string> getConfigDir();
// Writes the certificate and the SEC 1 key as one PEM block each, mode 0600.
base::Status saveCertificate(const std::string& cert_path, const std::string& key_path,
                             const Certificate& cert);
// Parses a PEM certificate and private key and checks that they match.
base::Result<Certificate> loadCertificate(const std::string& cert_path,
                                          const std::string& key_path);

}  // namespace quorvale::crypto
