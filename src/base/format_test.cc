/*
 * Table tests for FormatDuration, Format, Errorf and ErrnoError. Each case builds its text up
 * front, and SCOPED_TRACE names the expected string so that a failure points to its row.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvale::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FormatDuration, CompactForms) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {std::chrono::nanoseconds(100), "100ns"},
      {std::chrono::microseconds(2), "2\xC2\xB5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(2), "2s"},
      {seconds(15), "15s"},
      {std::chrono::minutes(3), "3m0s"},
      {seconds(90), "1m30s"},
      {std::chrono::hours(1), "1h0m0s"},
      {std::chrono::hours(2) + std::chrono::minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {-milliseconds(1500), "-1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Formatting a duration with %v must give exactly what FormatDuration gives.
    EXPECT_EQ(Format("%v", c.d), c.want);
  }
}

TEST(Format, Verbs) {
  const Error cause("connection reset by peer");
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {Format("accepts %d arg(s), received %d", 1, 0), "accepts 1 arg(s), received 0"},
      {Format("%s [%-6s] %s", "t", "INFO", "m"), "t [INFO  ] m"},
      {Format("%08x", 0xbeefu), "0000beef"},
      {Format("%x", 255), "ff"},
      {Format("%X", 255), "FF"},
      {Format("%.2f MB", 1.5), "1.50 MB"},
      {Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Format("%q", "日本"), "\"日本\""},
      {Format("%q", std::string("\xff\x01", 2)), "\"\\xff\\x01\""},
      {Format("%v", cause), "connection reset by peer"},
      {Format("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Format("%v", std::vector<int>{}), "[]"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("100%%"), "100%"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%v %v", true, false), "true false"},
      {Format("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
      {Format("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Format("%v", 0.5), "0.5"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%-6s|", "日本"), "日本    |"},
      {Format("%.3s", "abcdef"), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Errorf, WrapKeepsCauseAndIdentity) {
  // The sentinel is linked through %w, and Wrap then adds an outer layer. Is follows the cause
  // chain by identity, so a separate Error with the same text does not match.
  const Error sentinel = Error::Sentinel("relay pair wait timeout after 3m0s");
  Error inner = Errorf("dial relay %s: %w", "127.0.0.1:1", sentinel);
  Error outer = Wrap("send manifest", inner);
  EXPECT_EQ(outer.message(), "send manifest: dial relay 127.0.0.1:1: relay pair wait timeout after 3m0s");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("relay pair wait timeout after 3m0s")));  // text alone is not identity
  // %v copies only the message and makes no cause link.
  Error plain = Errorf("no cause %v", sentinel);
  EXPECT_FALSE(plain.Is(sentinel));
}

TEST(ErrnoError, MapsToSentinels) {
  EXPECT_TRUE(ErrnoError("read", ECONNRESET).Is(ErrConnReset));
  EXPECT_EQ(ErrnoError("write", EPIPE).message(), "write: broken pipe");
  // An empty operation name still maps the errno to its sentinel.
  EXPECT_TRUE(ErrnoError("", ECONNREFUSED).Is(ErrConnRefused));
  EXPECT_EQ(ErrnoError("open", EACCES).message(), "open: permission denied");
}

}  // namespace
}  // namespace quorvale::base
