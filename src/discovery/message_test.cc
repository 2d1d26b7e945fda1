/*
 * Tests the encoder and decoder as a pair. It checks the exact bytes encoded for full, empty and
 * partial messages, and escaping with invalid UTF-8. It checks round trips, including the int64
 * extremes and a size above 2^53. It also covers keys in any case, ignored unknown keys, null
 * values, a table of rejected inputs matched by error fragments, and deeply nested input.
 * FullSender supplies a message with every field set, shared by the ordering and round-trip tests.
 */
#include "discovery/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace quorvale::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every field is non-default, so encoding writes all fifteen keys.
MulticastMessage FullSender() {
  MulticastMessage m;
  m.Alias = "Desk";
  m.Version = "1.0";
  m.DeviceModel = "QV";
  m.DeviceType = "desktop";
  m.Fingerprint = "FP";
  m.Port = 23000;
  m.Protocol = "https";
  m.Download = true;
  m.Announce = true;
  m.Type = "invite";
  m.LocalCode = "123456";
  m.Addresses = {"tcp://192.168.1.10:23000", "tcp://10.0.0.5:23000"};
  m.TotalFiles = 3;
  m.TotalSize = 9007199254740993;  // above 2^53: must stay an exact integer
  m.Busy = true;
  return m;
}

TEST(MulticastMessageTest, EncodesEveryKeyInItsFixedOrderCompactly) {
  // The adjacent raw literals concatenate into one string with no spaces; the key order follows
  // the encoder's statements, not the alphabet.
  EXPECT_EQ(EncodeMulticastMessage(FullSender()),
            R"({"alias":"Desk","version":"1.0","deviceModel":"QV","deviceType":"desktop",)"
            R"("fingerprint":"FP","port":23000,"protocol":"https","download":true,"announce":true,)"
            R"("type":"invite","localCode":"123456",)"
            R"("addresses":["tcp://192.168.1.10:23000","tcp://10.0.0.5:23000"],)"
            R"("totalFiles":3,"totalSize":9007199254740993,"busy":true})");
}

TEST(MulticastMessageTest, LeavesOutEmptyKeysButAlwaysWritesAliasAndFingerprint) {
  // A value-initialised message leaves only the two keys that are always written.
  EXPECT_EQ(EncodeMulticastMessage({}), R"({"alias":"","fingerprint":""})");

  MulticastMessage goodbye;
  goodbye.Type = "goodbye";
  goodbye.Fingerprint = "FP";
  goodbye.Busy = true;
  // Alias is written even when empty, while the other empty or false fields are dropped; busy
  // stays because it is true.
  EXPECT_EQ(EncodeMulticastMessage(goodbye),
            R"({"alias":"","fingerprint":"FP","type":"goodbye","busy":true})");

  // A receiver's announcement: no port, code, addresses or totals.
  MulticastMessage receiver;
  receiver.Alias = "Phone";
  receiver.DeviceType = "mobile";
  receiver.Fingerprint = "FP";
  receiver.Announce = true;
  EXPECT_EQ(EncodeMulticastMessage(receiver),
            R"({"alias":"Phone","deviceType":"mobile","fingerprint":"FP","announce":true})");

  // Non-zero negative numbers are values, not empty.
  MulticastMessage negative;
  negative.TotalSize = -1;
  EXPECT_EQ(EncodeMulticastMessage(negative), R"({"alias":"","fingerprint":"","totalSize":-1})");
}

TEST(MulticastMessageTest, EscapesTextsAsJSONAndReplacesInvalidUTF8) {
  MulticastMessage m;
  m.Alias = "a\"b\\c\nd\x01 张三";
  // The explicit length keeps the 0xFF byte, which is not valid UTF-8 and is encoded as EF BF BD,
  // the replacement character U+FFFD.
  m.Fingerprint = std::string("bad\xff", 4);
  const std::string json = EncodeMulticastMessage(m);
  EXPECT_EQ(json,
            "{\"alias\":\"a\\\"b\\\\c\\nd\\u0001 张三\",\"fingerprint\":\"bad\xEF\xBF\xBD\"}");
  auto back = DecodeMulticastMessage(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Alias, m.Alias);
  // Decoding yields the replacement character, not the original byte, so this field does not
  // round-trip exactly.
  EXPECT_EQ(back->Fingerprint, "bad\xEF\xBF\xBD");
}

TEST(MulticastMessageTest, RoundTripsEveryField) {
  const MulticastMessage m = FullSender();
  auto back = DecodeMulticastMessage(EncodeMulticastMessage(m));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the re-encoded text catches any field lost or changed, without checking fields one
  // by one.
  EXPECT_EQ(EncodeMulticastMessage(*back), EncodeMulticastMessage(m));
  EXPECT_EQ(back->TotalSize, 9007199254740993);
  EXPECT_THAT(back->Addresses, ElementsAre("tcp://192.168.1.10:23000", "tcp://10.0.0.5:23000"));

  // The int64 maximum and minimum and the highest port must survive both directions unchanged.
  MulticastMessage extremes;
  extremes.TotalSize = std::numeric_limits<int64_t>::max();
  extremes.TotalFiles = std::numeric_limits<int64_t>::min();
  extremes.Port = 65535;
  back = DecodeMulticastMessage(EncodeMulticastMessage(extremes));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->TotalSize, extremes.TotalSize);
  EXPECT_EQ(back->TotalFiles, extremes.TotalFiles);
  EXPECT_EQ(back->Port, 65535);
}

TEST(MulticastMessageTest, MatchesKeysWhateverTheirCaseAndIgnoresUnknownKeys) {
  // Keys come in mixed case, next to unknown keys holding an object, a float and a null; none of
  // the unknown ones may cause a failure.
  auto m = DecodeMulticastMessage(
      R"({"Alias":"Desk","FINGERPRINT":"FP","Port":23000,"LOCALCODE":"123456",)"
      R"("addRESSES":["tcp://1.2.3.4:23000"],"TotalFiles":2,"totalsize":5,"BUSY":true,)"
      R"("Announce":true,"DeviceType":"mobile","TYPE":"invite","extra":{"nested":[1,{"a":null}]},)"
      R"("unknownNumber":1.5,"unknownNull":null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Alias, "Desk");
  EXPECT_EQ(m->Fingerprint, "FP");
  EXPECT_EQ(m->Port, 23000);
  EXPECT_EQ(m->LocalCode, "123456");
  EXPECT_THAT(m->Addresses, ElementsAre("tcp://1.2.3.4:23000"));
  EXPECT_EQ(m->TotalFiles, 2);
  EXPECT_EQ(m->TotalSize, 5);
  EXPECT_TRUE(m->Busy);
  EXPECT_TRUE(m->Announce);
  EXPECT_EQ(m->DeviceType, "mobile");
  EXPECT_EQ(m->Type, "invite");
}

TEST(MulticastMessageTest, NullLeavesAFieldEmptyAndTheLastOfTwoSpellingsWins) {
  // Null gives an empty string, a zero port, a false flag and an empty list element, as the
  // expectations below show.
  auto m =
      DecodeMulticastMessage(R"({"alias":null,"port":null,"busy":null,"addresses":["a",null,"b"],)"
                             R"("fingerprint":"first","Fingerprint":"second"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Alias, "");
  EXPECT_EQ(m->Port, 0);
  EXPECT_FALSE(m->Busy);
  EXPECT_THAT(m->Addresses, ElementsAre("a", "", "b"));
  EXPECT_EQ(m->Fingerprint, "second");

  // Whitespace around the object is accepted.
  auto empty = DecodeMulticastMessage(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(EncodeMulticastMessage(*empty), R"({"alias":"","fingerprint":""})");
}

TEST(MulticastMessageTest, RejectsWhatIsNotAMessage) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;
  };
  // The cases cover parse failures, top-level values that are not objects, and per-key type and
  // range errors. Each error is checked as a substring, so only its distinctive part has to match.
  const Case cases[] = {
      {"empty", "", "not valid JSON"},
      {"garbage", "hello", "not valid JSON"},
      {"truncated", R"({"alias":"x")", "not valid JSON"},
      {"trailing", R"({"alias":"x"} {})", "not valid JSON"},
      {"array", R"([{"alias":"x"}])", "not an object"},
      {"string", R"("alias")", "not an object"},
      {"null", "null", "not an object"},
      {"number", "42", "not an object"},
      {"port as text", R"({"port":"23000"})", R"(key "port": want an integer, got string)"},
      {"port with fraction", R"({"port":1.5})", R"(key "port": want an integer)"},
      {"port as float", R"({"port":23000.0})", R"(key "port": want an integer)"},
      {"port too big", R"({"port":70000})", R"(key "port": 70000 is out of range)"},
      {"negative port", R"({"Port":-1})", R"(key "Port": -1 is out of range)"},
      {"size beyond 64 bits", R"({"totalSize":18446744073709551615})", "out of range"},
      {"size as exponent", R"({"totalSize":1e3})", "want an integer"},
      {"busy as text", R"({"busy":"true"})", R"(key "busy": want a boolean, got string)"},
      {"busy as number", R"({"busy":1})", "want a boolean"},
      {"alias as number", R"({"alias":5})", R"(key "alias": want a string, got number)"},
      {"fingerprint as object", R"({"fingerprint":{}})", "want a string"},
      {"addresses as text", R"({"addresses":"tcp://x:1"})", "want a list of strings"},
      {"address as number", R"({"addresses":["a",1]})", "want a list of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMulticastMessage(c.json);
    // ASSERT_FALSE returns from the test on the first case that decodes, so later cases do not run
    // after it.
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message(), HasSubstr(c.error));
  }
}

TEST(MulticastMessageTest, SurvivesADatagramOfDeeplyNestedUnknownValues) {
  // The largest datagram nested as deep as it can go, under an unknown key.
  const size_t depth = 32000;
  std::string json = R"({"fingerprint":"FP","x":)";
  json += std::string(depth, '[') + std::string(depth, ']') + "}";
  auto m = DecodeMulticastMessage(json);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Fingerprint, "FP");

  // Opening brackets alone must make the decode fail, not crash.
  json = std::string(depth, '[');  // unterminated
  EXPECT_FALSE(DecodeMulticastMessage(json));
}

}  // namespace
}  // namespace quorvale::discovery
