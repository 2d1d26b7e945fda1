/*
 * Checks DeviceID against outside references rather than against its own code: a Python script
 * decodes the printed form, and the openssl command line tool computes the digest. Other cases pin
 * the check-character routine on hand-worked inputs, the default empty ID, copying, and how the
 * identity follows the certificate files on disk. The external tests write their input to
 * temporary files made by mkstemp, run the tool through RunCommand, and unlink the files before
 * comparing the output.
 */
#include "protocol/device_id.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/test_command.h"
#include "base/test_temp_dir.h"
#include "crypto/cert.h"
#include "protocol/test_streams.h"

namespace quorvale::protocol {
namespace {

using base::testing::RunCommand;

// A default-constructed ID is empty, yet it still prints at full length with check characters, and
// its Short form is the first group.
TEST(DeviceIDTest, AllZero) {
  const DeviceID zero;
  EXPECT_TRUE(zero.IsEmpty());
  EXPECT_EQ(zero.String(), "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA");
  EXPECT_EQ(zero.Short(), "AAAAAAA");
}

TEST(DeviceIDTest, Luhn32) {
  struct Case {
    std::string text;
    char want;
  };
  // Each expected value is the alphabet character at (32 - sum % 32) % 32, where the weights
  // alternate 1 and 2 from the last character. For example, "Q" alone is 16 weighted 1, so the
  // check is 16 and prints as 'Q'.
  const std::vector<Case> cases = {
      {"ABC", '4'},            // weights 1, 2, 1 from the end: sum 4, check 28
      {"AAAAAAAAAAAAA", 'A'},  // sum 0, check 0
      {"", 'A'},
      {"B", '7'},      // sum 1, check 31
      {"Q", 'Q'},      // sum 16, check 16
      {"QA", '7'},     // Q weighted 2: 32 counts as 1 + 0
      {"A-B.C", '4'},  // characters outside the alphabet are passed over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(luhn32(c.text), c.want);
  }
}

// The printed form decoded by an independent implementation (Python's
// base64 module and a separate check-character routine).
TEST(DeviceIDTest, PrintedFormMatchesIndependentDecoder) {
  // The all-0xFF ID puts the highest value into every base-32 digit; fifty random IDs cover the
  // rest.
  std::vector<DeviceID> ids;
  std::array<uint8_t, DeviceID::kSize> ones;
  ones.fill(0xFF);
  ids.emplace_back(ones);
  for (int i = 0; i < 50; ++i) {
    std::array<uint8_t, DeviceID::kSize> b;
    ASSERT_EQ(RAND_bytes(b.data(), b.size()), 1);
    ids.emplace_back(b);
  }
  std::ostringstream input;
  for (const auto& id : ids) input << id.String() << "\n";
  // The script joins the 56 characters and splits them into four chunks of 14: thirteen data
  // characters and one check character each. The 52 data characters plus "====" make the 56
  // characters standard base32 needs for 32 bytes, and these are decoded back to hex.
  const std::string script = R"PY(
import base64, re, sys
A = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
def check(group):
    f, t = 1, 0
    for c in reversed(group):
        v = A.index(c) * f
        t += v // 32 + v % 32
        f = 3 - f
    return A[(32 - t % 32) % 32]
for line in sys.stdin:
    s = line.strip()
    assert re.fullmatch(r"[A-Z2-7]{7}(-[A-Z2-7]{7}){7}", s), s
    flat = s.replace("-", "")
    data = ""
    for g in range(4):
        chunk = flat[g * 14:(g + 1) * 14]
        assert chunk[13] == check(chunk[:13]), s
        data += chunk[:13]
    print(base64.b32decode(data + "====").hex())
)PY";
  char path[] = "/tmp/quorvale-devid-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string all = input.str();
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  char script_path[] = "/tmp/quorvale-devid-py-XXXXXX";
  const int sfd = mkstemp(script_path);
  ASSERT_GE(sfd, 0);
  ASSERT_EQ(write(sfd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(sfd);
  // Stderr is merged into the output so that a failed assertion in the script shows up in the
  // failure message for `out`.
  const std::string out =
      RunCommand(std::string("python3 ") + script_path + " < " + path + " 2>&1");
  unlink(path);
  unlink(script_path);

  std::istringstream lines(out);
  for (const auto& id : ids) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    // One output line per ID, in order; a missing line means the script stopped early.
    EXPECT_EQ(line, testing::Hex(id.raw())) << id.String();
    // Short is the text before the first dash.
    EXPECT_EQ(id.Short(), id.String().substr(0, id.String().find('-')));
    // Eight groups of seven plus seven dashes: 56 + 7 = 63 characters.
    EXPECT_EQ(id.String().size(), 63u);
  }
}

TEST(DeviceIDTest, ValueSemantics) {
  std::array<uint8_t, DeviceID::kSize> b{};
  // Only the last byte is set, so the ID is not empty even though its first byte is still zero.
  b[31] = 1;
  const DeviceID a(b);
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_TRUE(a.Equal(DeviceID(b)));
  EXPECT_FALSE(a.Equal(DeviceID()));
  auto bytes = a.Bytes();
  // Bytes() returns a new vector, so writing to it leaves raw() untouched.
  bytes[0] = 9;  // a copy: the ID does not change
  EXPECT_EQ(a.raw()[0], 0);
  EXPECT_EQ(a.Bytes().size(), 32u);
}

TEST(DeviceIDTest, FromDERIsSha256OfTheBytes) {
  const std::string der = "not really DER, any bytes will do";
  char path[] = "/tmp/quorvale-der-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
  close(fd);
  // With -r, openssl prints the hex digest first; the first 64 hex characters are the 32 digest
  // bytes.
  std::string want = RunCommand(std::string("openssl dgst -sha256 -r ") + path);
  unlink(path);
  want = want.substr(0, 64);

  crypto::Certificate cert;
  // Any byte string serves as the DER, because the ID is only a digest of it.
  cert.der.assign(der.begin(), der.end());
  auto id = DeviceIDFromCert(cert);
  ASSERT_TRUE(id);
  EXPECT_EQ(testing::Hex(id->raw()), want);
  EXPECT_EQ(*id, DeviceID::FromDER(cert.der));

  // A certificate with no DER bytes gives an error rather than an ID.
  auto none = DeviceIDFromCert(crypto::Certificate{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificate");
}

// The identity follows the certificate files: stable while they are intact,
// new once one of them is lost.
TEST(DeviceIDTest, FollowsTheCertificateFiles) {
  base::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  auto id_of = [&]() -> std::string {
    // Each call loads the certificate files in `dir`, or creates them when they are missing, so
    // repeated calls show whether the identity is stable.
    auto cert = crypto::LoadOrCreateCertificateIn(dir);
    if (!cert) return "error: " + cert.error().message();
    auto id = DeviceIDFromCert(*cert);
    return id ? id->String() : "error: " + id.error().message();
  };
  const std::string first = id_of();
  // A printed ID is 63 characters long; this also catches an "error: " text in its place.
  EXPECT_EQ(first.size(), 63u) << first;
  EXPECT_EQ(id_of(), first);
  // Losing the key makes the next call create a new certificate, and so a new ID, which then stays
  // stable.
  std::filesystem::remove(dir / "key.pem");
  const std::string replaced = id_of();
  EXPECT_EQ(replaced.size(), 63u) << replaced;
  EXPECT_NE(replaced, first);
  EXPECT_EQ(id_of(), replaced);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvale::protocol
