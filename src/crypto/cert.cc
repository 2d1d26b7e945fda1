#include "crypto/cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/format.h"
#include "base/fs.h"
#include "base/home.h"

namespace quorvale::crypto {

namespace {

constexpr char kProgramName[] = "quorvale";
constexpr long kValiditySeconds = 630720000;  // 20 x 365 days
constexpr int kSerialBytes = 16;              // serial below 2^128
constexpr char kCertBlock[] = "CERTIFICATE";
constexpr char kKeyBlock[] = "EC PRIVATE KEY";  // SEC 1

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::shared_ptr<X509> OwnX509(X509* x) { return {x, X509_free}; }
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

// The OpenSSL error queue as one error (emptied), or `fallback`.
base::Error SslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return base::Error(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Error(buf);
}

// Never prompt on the terminal for an encrypted key: such a key just fails.
int NoPassword(char*, int, int, void*) { return 0; }

base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> DerOf(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> der(buf, buf + n);
  OPENSSL_free(buf);
  return der;
}

// Parses PEM texts into a checked pair.
base::Result<Certificate> ParsePair(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  auto cert = OwnX509(PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr));
  if (!cert) return base::Fail(base::Wrap("no certificate in PEM data", SslError("not found")));
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  auto key = OwnKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!key) return base::Fail(base::Wrap("no private key in PEM data", SslError("not found")));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  Certificate out{cert, key, DerOf(cert.get())};
  if (out.der.empty()) return base::Fail(SslError("cannot encode certificate"));
  return out;
}

base::Result<std::string> Pem(const char* type, const std::vector<uint8_t>& der) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio(b.get(), type, "", der.data(), static_cast<long>(der.size())) <= 0) {
    return base::Fail(SslError("PEM encoding failed"));
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, n);
}

// SEC 1 DER of an EC private key (with its curve and public key).
base::Result<std::vector<uint8_t>> MarshalECKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return base::Fail("not an ECDSA private key");
  }
  unsigned char* buf = nullptr;
  const int n = i2d_PrivateKey(key, &buf);  // type-specific form: SEC 1 for EC
  if (n <= 0) return base::Fail(SslError("cannot encode EC private key"));
  std::vector<uint8_t> der(buf, buf + n);
  OPENSSL_clear_free(buf, n);
  return der;
}

base::Status AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return base::Fail(SslError("bad extension"));
  return base::Ok();
}

// A file descriptor closed on every way out; close errors are not reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens for writing, creating and truncating, mode 0600.
base::Result<int> Create0600(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // An older file may have looser bits; a private key must not stay readable.
  ::fchmod(fd, 0600);
  return fd;
}

base::Status WriteWhole(int fd, const std::string& path, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> getConfigDir() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(base::Errorf("failed to get home dir: %w", home.error()));
  const std::string dir = *home + "/.config/" + kProgramName;
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Errorf("failed to create config dir: %w", st.error()));
  }
  return dir;
}

base::Result<Certificate> GenerateCertificate() {
  auto key = OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key)
    return base::Fail(base::Errorf("failed to generate key: %w", SslError("keygen failed")));

  uint8_t serial_bytes[kSerialBytes];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return base::Fail(base::Errorf("failed to generate serial: %w", SslError("RAND_bytes failed")));
  }
  BnPtr serial_bn(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Asn1IntPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) {
    return base::Fail(base::Errorf("failed to generate serial: %w", SslError("serial encoding")));
  }

  const time_t not_before = std::time(nullptr);
  const time_t not_after = std::time(nullptr) + kValiditySeconds;

  auto create = [&]() -> base::Result<std::shared_ptr<X509>> {
    auto x = OwnX509(X509_new());
    if (!x) return base::Fail(SslError("X509_new failed"));
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(x.get(), serial.get()) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(kProgramName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) == nullptr ||
        X509_set_pubkey(x.get(), key.get()) != 1) {
      return base::Fail(SslError("cannot fill certificate"));
    }
    if (auto st = AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !st)
      return base::Fail(st.error());
    if (auto st = AddExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !st)
      return base::Fail(st.error());
    if (auto st = AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE"); !st)
      return base::Fail(st.error());
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
      return base::Fail(SslError("sign failed"));
    return x;
  };
  auto x = create();
  if (!x) return base::Fail(base::Errorf("failed to create certificate: %w", x.error()));

  auto key_der = MarshalECKey(key.get());
  if (!key_der) return base::Fail(base::Errorf("failed to marshal key: %w", key_der.error()));
  auto cert_pem = Pem(kCertBlock, DerOf(x->get()));
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = Pem(kKeyBlock, *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key_pem) return base::Fail(key_pem.error());
  return ParsePair(*cert_pem, *key_pem);
}

base::Status saveCertificate(const std::string& cert_path, const std::string& key_path,
                             const Certificate& cert) {
  auto cert_fd = Create0600(cert_path);
  if (!cert_fd) return base::Fail(base::Errorf("failed to create cert file: %w", cert_fd.error()));
  Fd cert_file(*cert_fd);
  auto cert_pem = Pem(kCertBlock, cert.der);
  if (!cert_pem) return base::Fail(base::Errorf("failed to write cert: %w", cert_pem.error()));
  if (auto st = WriteWhole(cert_file.get(), cert_path, *cert_pem); !st) {
    return base::Fail(base::Errorf("failed to write cert: %w", st.error()));
  }

  auto key_fd = Create0600(key_path);
  if (!key_fd) return base::Fail(base::Errorf("failed to create key file: %w", key_fd.error()));
  Fd key_file(*key_fd);
  auto key_der = MarshalECKey(cert.key.get());
  if (!key_der) return base::Fail(base::Errorf("failed to marshal key: %w", key_der.error()));
  auto key_pem = Pem(kKeyBlock, *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key_pem) return base::Fail(base::Errorf("failed to write key: %w", key_pem.error()));
  auto st = WriteWhole(key_file.get(), key_path, *key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!st) return base::Fail(base::Errorf("failed to write key: %w", st.error()));
  return base::Ok();
}

base::Result<Certificate> loadCertificate(const std::string& cert_path,
                                          const std::string& key_path) {
  auto cert_pem = ReadWhole(cert_path);
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = ReadWhole(key_path);
  if (!key_pem) return base::Fail(key_pem.error());
  auto pair = ParsePair(*cert_pem, *key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  return pair;
}

base::Result<Certificate> LoadOrCreateCertificateIn(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Errorf("failed to create config dir: %w", st.error()));
  }
  const std::string cert_path = dir + "/cert.pem";
  const std::string key_path = dir + "/key.pem";
  if (auto pair = loadCertificate(cert_path, key_path)) return pair;
  auto fresh = GenerateCertificate();
  if (!fresh) return base::Fail(fresh.error());
  if (auto st = saveCertificate(cert_path, key_path, *fresh); !st) return base::Fail(st.error());
  return fresh;
}

base::Result<Certificate> LoadOrCreateCertificate() {
  auto dir = getConfigDir();
  if (!dir) return base::Fail(dir.error());
  return LoadOrCreateCertificateIn(*dir);
}

}  // namespace quorvale::crypto
