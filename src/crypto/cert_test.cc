#include "crypto/cert.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "base/test_command.h"
#include "base/test_temp_dir.h"

namespace quorvale::crypto {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

using base::testing::RunCommand;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / ".config" / "quorvale";
  }

  base::TempDir tmp_;
  fs::path root_, dir_;
};

TEST_F(CertTest, CreatesFilesWithTheExpectedContents) {
  auto cert = LoadOrCreateCertificateIn(dir_);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "cert.pem"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "key.pem"), 0600u);

  const std::string cert_pem = Slurp(dir_ / "cert.pem");
  const std::string key_pem = Slurp(dir_ / "key.pem");
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(Count(cert_pem, "-----BEGIN "), 1u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Count(key_pem, "-----BEGIN "), 1u);
  EXPECT_NE(key_pem.find("-----END EC PRIVATE KEY-----\n"), std::string::npos);

  const std::string text =
      RunCommand("openssl x509 -noout -text -in '" + (dir_ / "cert.pem").string() + "'");
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: CN = quorvale\n",
           "Subject: CN = quorvale\n",
           "ASN1 OID: prime256v1",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web "
           "Client Authentication\n",
           "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Alternative Name"), std::string::npos) << text;
  // The "X509v3 extensions:" heading and exactly the three extensions above.
  EXPECT_EQ(Count(text, "X509v3 "), 4u) << text;

  // The key file is a SEC 1 EC key the openssl tool reads on its own.
  const std::string key_text =
      RunCommand("openssl ec -noout -text -in '" + (dir_ / "key.pem").string() + "' 2>&1");
  EXPECT_NE(key_text.find("ASN1 OID: prime256v1"), std::string::npos) << key_text;

  // Valid from now for exactly 630 720 000 seconds.
  const ASN1_TIME* nb = X509_get0_notBefore(cert->cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert->cert.get());
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nb, na), 1);
  EXPECT_EQ(int64_t{days} * 86400 + secs, 630720000);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, nb), 1);  // from now to notBefore
  EXPECT_LE(std::abs(int64_t{days} * 86400 + secs), 60);
}

TEST_F(CertTest, SerialsAreRandomAndBelow2To128) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto cert = GenerateCertificate();
    ASSERT_TRUE(cert) << cert.error().message();
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert->cert.get());
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    char* hex = BN_bn2hex(bn);
    seen.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_FALSE(fs::exists(dir_)) << "generating never touches the disk";
}

TEST_F(CertTest, IntactFilesGiveTheSameIdentity) {
  auto first = LoadOrCreateCertificateIn(dir_);
  ASSERT_TRUE(first);
  const std::string cert_pem = Slurp(dir_ / "cert.pem");
  const std::string key_pem = Slurp(dir_ / "key.pem");
  auto second = LoadOrCreateCertificateIn(dir_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->der, first->der);
  EXPECT_EQ(Slurp(dir_ / "cert.pem"), cert_pem);
  EXPECT_EQ(Slurp(dir_ / "key.pem"), key_pem);
}

TEST_F(CertTest, AnyBadFileReplacesBoth) {
  // A valid pair from elsewhere, for the mismatch case.
  const fs::path other = root_ / "other";
  ASSERT_TRUE(LoadOrCreateCertificateIn(other));
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"key missing", [&] { fs::remove(dir_ / "key.pem"); }},
      {"cert missing", [&] { fs::remove(dir_ / "cert.pem"); }},
      {"both missing", [&] { fs::remove_all(dir_); }},
      {"cert damaged", [&] { Spit(dir_ / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"); }},
      {"key empty", [&] { Spit(dir_ / "key.pem", ""); }},
      {"key of another pair",
       [&] {
         fs::copy_file(other / "key.pem", dir_ / "key.pem", fs::copy_options::overwrite_existing);
       }},
      {"encrypted key (no prompt)",
       [&] {
         ASSERT_EQ(std::system(("openssl ec -in '" + (dir_ / "key.pem").string() +
                                "' -aes128 -passout pass:x -out '" + (root_ / "enc.pem").string() +
                                "' 2>/dev/null")
                                   .c_str()),
                   0);
         fs::copy_file(root_ / "enc.pem", dir_ / "key.pem", fs::copy_options::overwrite_existing);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = LoadOrCreateCertificateIn(dir_);
    ASSERT_TRUE(before);
    const std::string old_cert = Slurp(dir_ / "cert.pem");
    const std::string old_key = Slurp(dir_ / "key.pem");
    c.damage();
    auto after = LoadOrCreateCertificateIn(dir_);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_NE(after->der, before->der);
    EXPECT_NE(Slurp(dir_ / "cert.pem"), old_cert);
    EXPECT_NE(Slurp(dir_ / "key.pem"), old_key);
    // The new pair is what the next run loads.
    auto again = loadCertificate(dir_ / "cert.pem", dir_ / "key.pem");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->der, after->der);
  }
}

TEST_F(CertTest, SaveTightensLooseKeyFileMode) {
  ASSERT_TRUE(fs::create_directories(dir_));
  Spit(dir_ / "key.pem", "old");
  fs::permissions(dir_ / "key.pem", fs::perms(0644));
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert);
  ASSERT_TRUE(saveCertificate(dir_ / "cert.pem", dir_ / "key.pem", *cert));
  EXPECT_EQ(ModeOf(dir_ / "key.pem"), 0600u);
}

TEST_F(CertTest, Failures) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert);
  const std::string missing = (root_ / "no" / "such").string();
  auto st = saveCertificate(missing + "/cert.pem", missing + "/key.pem", *cert);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to create cert file: open " + missing + "/cert.pem: no such file or directory");

  ASSERT_TRUE(fs::create_directories(dir_));
  Certificate no_key = *cert;
  no_key.key.reset();
  st = saveCertificate(dir_ / "cert.pem", dir_ / "key.pem", no_key);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to marshal key: not an ECDSA private key");

  // A file where the configuration directory should be.
  Spit(root_ / "file", "x");
  auto bad = LoadOrCreateCertificateIn(root_ / "file" / "quorvale");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to create config dir: ", 0), 0u)
      << bad.error().message();
}

TEST_F(CertTest, ConfigDirIsUnderHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", root_.c_str(), 1);
  auto dir = getConfigDir();
  auto cert = LoadOrCreateCertificate();
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (root_ / ".config" / "quorvale").string());
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "cert.pem"));
  EXPECT_TRUE(fs::exists(dir_ / "key.pem"));
}

}  // namespace
}  // namespace quorvale::crypto
