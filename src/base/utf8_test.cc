#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvale::base {
namespace {

TEST(Utf8Test, TrimUnicodeSpaceKeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},  // ideographic and no-break spaces
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},    // em space, line separator
      {"\xC0\xA0x", "\xC0\xA0x"},            // an overlong space is not one
      {"x\xE2", "x\xE2"},                    // a stray byte at the end stays
      {" \x80 ", "\x80"},                    // so does a lone continuation byte
      {"\xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvale::base
