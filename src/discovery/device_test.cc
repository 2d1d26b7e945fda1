/*
 * Pins down the device codec. The tests cover how DeviceIDFromFingerprint truncates and
 * zero-fills, the exact text EncodeDevices writes and the fields it leaves out, and LastSeen
 * formatting with round trips through DecodeDevices. They also cover what decoding tolerates
 * (other key spellings, offsets, short IDs, nulls, unknown keys) and the error text for each
 * malformed table. Cases sit in tables and run under SCOPED_TRACE, so a failure names its case.
 */
#include "discovery/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvale::discovery {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-12-16T17:00:00Z
const system_clock::time_point kNoon = sys_days(2026y / 12 / 16) + 17h;

// Renders the derived ID as a comma-terminated list of decimal bytes: "A" gives "65," followed by
// 31 "0," entries.
std::string Ids(std::string_view text) {
  std::string out;
  for (uint8_t b : DeviceIDFromFingerprint(text)) out += std::to_string(b) + ",";
  return out;
}

// Shorter fingerprints are zero-filled and longer ones are cut at byte 32, so the "DDDD" tail of
// the last case never appears.
TEST(DeviceIDFromFingerprintTest, TakesTheFirst32BytesZeroFilled) {
  struct Case {
    std::string fp;
    std::string want;
  };
  // Thirty-one "0," entries, the tail of any ID whose text is a single byte long.
  const std::string zeros31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "0,";
    return s;
  }();
  const Case cases[] = {
      {"", "0," + zeros31},
      {"A", "65," + zeros31},
      {std::string(32, 'B'),
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "66,";
         return s;
       }()},
      {std::string(32, 'C') + "DDDD",
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "67,";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp);
    EXPECT_EQ(Ids(c.fp), c.want);
  }
}

// Every field is set, the arrival and internal ones included, so the encode test can check that
// those are left out.
DevicePtr Sample() {
  auto d = std::make_shared<DiscoveredDevice>();
  d->DeviceID = DeviceIDFromFingerprint("AB");
  d->Addresses = {"tcp://192.168.1.20:23000"};
  d->LocalCode = "123456";
  // A time with nanosecond detail, so the full nine-digit fraction must survive.
  d->LastSeen = kNoon + 123456789ns;
  // Quotes in the alias check the JSON escaping.
  d->Alias = "Desk \"1\"";
  d->TotalFiles = 2;
  // 2^53 + 1, which a double cannot hold exactly, so a match proves the value is kept as an
  // integer.
  d->TotalSize = 9007199254740993;
  d->DeviceType = "desktop";
  d->Fingerprint = "AB";
  d->RemoteIP = "192.168.1.20";
  d->RemoteAddr = net::UdpAddress{"192.168.1.20", 23317};
  d->lostNotified = true;
  d->probeFailCount = 1;
  return d;
}

TEST(SavedDevicesTest, WritesTheFieldNamesInOrderAndNeverTheArrivalOrInternalFields) {
  const std::string json = EncodeDevices({Sample()});
  EXPECT_EQ(json,
            R"([{"DeviceID":[65,66,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
            R"("Addresses":["tcp://192.168.1.20:23000"],"LocalCode":"123456",)"
            R"("LastSeen":"2026-12-16T17:00:00.123456789Z","Alias":"Desk \"1\"","TotalFiles":2,)"
            R"("TotalSize":9007199254740993,"DeviceType":"desktop","Fingerprint":"AB"}])");
  for (const char* never :
       {"RemoteIP", "RemoteAddr", "RemoteSocket", "lostNotified", "probeFailCount", "23317"}) {
    EXPECT_THAT(json, ::testing::Not(HasSubstr(never)));
  }
  // An empty list and a list holding only null both give an empty array.
  EXPECT_EQ(EncodeDevices({}), "[]");
  EXPECT_EQ(EncodeDevices({nullptr}), "[]");
}

TEST(SavedDevicesTest, WritesLastSeenInUTCWithTheFractionTrimmed) {
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  // Covers a whole second, one-digit and nine-digit fractions, a leap day, the epoch and an
  // instant just before it; each must decode back to the same time.
  const Case cases[] = {
      {kNoon, "2026-12-16T17:00:00Z"},
      {kNoon + 500ms, "2026-12-16T17:00:00.5Z"},
      {kNoon + 1ns, "2026-12-16T17:00:00.000000001Z"},
      {kNoon + 123456789ns, "2026-12-16T17:00:00.123456789Z"},
      {sys_days(2024y / 2 / 29) + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 250ms, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = std::make_shared<DiscoveredDevice>();
    d->LastSeen = c.t;
    const std::string json = EncodeDevices({d});
    EXPECT_THAT(json, HasSubstr(std::string(R"("LastSeen":")") + c.want + "\""));
    auto back = DecodeDevices(json);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0]->LastSeen, c.t);
  }
}

TEST(SavedDevicesTest, RoundTripsAndLeavesTheArrivalFieldsEmpty) {
  auto back = DecodeDevices(EncodeDevices({Sample(), Sample()}));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  const DiscoveredDevice& d = *(*back)[1];
  const DevicePtr want = Sample();
  EXPECT_EQ(d.DeviceID, want->DeviceID);
  EXPECT_EQ(d.Addresses, want->Addresses);
  EXPECT_EQ(d.LocalCode, "123456");
  EXPECT_EQ(d.LastSeen, want->LastSeen);
  EXPECT_EQ(d.Alias, want->Alias);
  EXPECT_EQ(d.TotalFiles, 2);
  EXPECT_EQ(d.TotalSize, 9007199254740993);
  EXPECT_EQ(d.DeviceType, "desktop");
  EXPECT_EQ(d.Fingerprint, "AB");
  EXPECT_EQ(d.RemoteIP, "");
  EXPECT_FALSE(d.RemoteAddr);
  EXPECT_EQ(d.RemoteSocket, nullptr);
  EXPECT_FALSE(d.lostNotified);
  EXPECT_EQ(d.probeFailCount, 0);
}

TEST(SavedDevicesTest, ReadsOtherSpellingsZonesAndShortIDs) {
  // "deviceid" and "FINGERPRINT" show that keys in other letter cases match. RemoteIP and
  // probeFailCount are present but ignored, Addresses is null and "other" is unknown.
  auto back = DecodeDevices(
      R"([{"deviceid":[1,2],"FINGERPRINT":"X","lastSeen":"2026-12-16t19:30:00.5+02:30",)"
      R"("RemoteIP":"10.0.0.1","probeFailCount":7,"Addresses":null,"other":{}},)"
      R"({"LastSeen":"2026-12-16T12:00:00-05:00"}])");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  const DiscoveredDevice& d = *(*back)[0];
  EXPECT_EQ(d.DeviceID[0], 1);
  EXPECT_EQ(d.DeviceID[1], 2);
  EXPECT_EQ(d.DeviceID[2], 0);
  EXPECT_EQ(d.Fingerprint, "X");
  // 19:30:00.5 at +02:30 is 17:00:00.5 UTC, which is kNoon plus 500 ms.
  EXPECT_EQ(d.LastSeen, kNoon + 500ms);
  EXPECT_EQ(d.RemoteIP, "");
  EXPECT_EQ(d.probeFailCount, 0);
  EXPECT_TRUE(d.Addresses.empty());
  // Noon at -05:00 is 17:00 UTC, which is kNoon exactly.
  EXPECT_EQ((*back)[1]->LastSeen, kNoon);

  auto none = DecodeDevices("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SavedDevicesTest, RejectsMalformedTables) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;
  };
  // Each case names a substring its error must contain, and the decode must fail as a whole.
  const Case cases[] = {
      {"not JSON", "[{", "not valid JSON"},
      {"object", R"({"Fingerprint":"X"})", "not a list"},
      {"item not an object", R"([1])", "not an object"},
      {"ID of 33 numbers",
       R"([{"DeviceID":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])",
       "at most 32"},
      {"ID byte 256", R"([{"DeviceID":[256]}])", "256 is out of range"},
      {"ID as text", R"([{"DeviceID":"AAAA"}])", "at most 32"},
      {"no zone", R"([{"LastSeen":"2026-12-16T17:00:00"}])", "not an RFC 3339 time"},
      {"ten fraction digits", R"([{"LastSeen":"2026-12-16T17:00:00.1234567890Z"}])",
       "not an RFC 3339"},
      {"empty fraction", R"([{"LastSeen":"2026-12-16T17:00:00.Z"}])", "not an RFC 3339"},
      {"February 30", R"([{"LastSeen":"2026-02-30T17:00:00Z"}])", "not an RFC 3339"},
      {"hour 24", R"([{"LastSeen":"2026-12-16T24:00:00Z"}])", "not an RFC 3339"},
      {"second 60", R"([{"LastSeen":"2026-12-16T23:59:60Z"}])", "not an RFC 3339"},
      {"space separator", R"([{"LastSeen":"2026-12-16 17:00:00Z"}])", "not an RFC 3339"},
      {"trailing text", R"([{"LastSeen":"2026-12-16T17:00:00Zx"}])", "not an RFC 3339"},
      {"year 0001", R"([{"LastSeen":"0001-01-01T00:00:00Z"}])", "out of range"},
      {"LastSeen as number", R"([{"LastSeen":5}])", "want a string"},
      {"TotalSize as text", R"([{"TotalSize":"5"}])", "want an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = DecodeDevices(c.json);
    ASSERT_FALSE(back);
    EXPECT_THAT(back.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace quorvale::discovery
