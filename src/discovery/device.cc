/*
 * Converts device records to and from the saved-table JSON text, and derives a 32-byte ID from a
 * fingerprint. EncodeDevices turns each non-null record into an object through EncodeDevice and
 * writes LastSeen with FormatTime. DecodeDevices checks the outer shape, then hands every key of
 * every object to ReadField, which picks the field by name and accepts the value only after
 * checking its type and range. The first bad field fails the whole decode, so a caller gets either
 * all records or none. Keys that are not read, including the arrival and internal fields, are
 * skipped, so decoded records start with those fields empty.
 */
#include "discovery/device.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "discovery/json_fields.h"

namespace quorvale::discovery {

using base::Errorf;
using base::Fail;
using json_fields::Json;

// Raw bytes, not a hash: "AB" gives 65, 66 and thirty zeros, and text past byte 32 is dropped.
std::array<uint8_t, 32> DeviceIDFromFingerprint(std::string_view fingerprint) {
  std::array<uint8_t, 32> id{};
  std::copy_n(fingerprint.begin(), std::min(fingerprint.size(), id.size()), id.begin());
  return id;
}

namespace {

using namespace std::chrono;

// RFC 3339 in UTC with the nanoseconds, trailing zeros of the fraction
// dropped (no fraction at all on a whole second): "2026-12-16T17:00:00.123Z".
std::string FormatTime(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rather than a cast, so times before 1970 land on their own day: 1969-12-31T23:59:59.25
  // floors to 1969-12-31 and leaves 23:59:59.25, not a negative time of day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  std::string out = base::Format("%04d-%02d-%02dT%02d:%02d:%02d", int(ymd.year()),
                                 unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                 hms.minutes().count(), hms.seconds().count());
  if (int64_t frac = hms.subseconds().count(); frac != 0) {
    // Nine digits, then trailing zeros are cut: 500 ms gives 500000000, which is written as ".5".
    std::string digits = base::Format("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// Reads exactly `n` digits at `*pos`.
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Consumes one character if it is any of `chars`, so "Tt" accepts either case.
bool Expect(std::string_view s, size_t* pos, std::string_view chars) {
  if (*pos >= s.size() || chars.find(s[*pos]) == std::string_view::npos) return false;
  ++*pos;
  return true;
}

// RFC 3339: date "T" time, an optional fraction of 1-9 digits, "Z" or an
// offset "+hh:mm" / "-hh:mm".
base::Result<system_clock::time_point> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("json: LastSeen: %q is not an RFC 3339 time", s)); };
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!Digits(s, &pos, 4, &y) || !Expect(s, &pos, "-") || !Digits(s, &pos, 2, &mo) ||
      !Expect(s, &pos, "-") || !Digits(s, &pos, 2, &d) || !Expect(s, &pos, "Tt") ||
      !Digits(s, &pos, 2, &h) || !Expect(s, &pos, ":") || !Digits(s, &pos, 2, &mi) ||
      !Expect(s, &pos, ":") || !Digits(s, &pos, 2, &sec)) {
    return bad();
  }
  // Short fractions are padded on the right to nanoseconds: ".5" gives 500000000 and ".123" gives
  // 123000000.
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t n = pos - start;
    // The digit loop takes every digit, so a ten-digit fraction reaches this check and fails it.
    if (n == 0 || n > 9) return bad();
    for (size_t i = 0; i < 9; ++i) frac_ns = frac_ns * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset_min = 0;
  if (Expect(s, &pos, "Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(s, &pos, 2, &oh) || !Expect(s, &pos, ":") || !Digits(s, &pos, 2, &om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The offset is subtracted at the end: "19:30:00.5+02:30" becomes 17:00:00.5 UTC, and
    // "12:00:00-05:00" becomes 17:00:00 UTC.
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Calendar checks run only after the syntax has passed: February 30, hour 24 and second 60 are
  // all rejected, so leap seconds are not accepted.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // system_clock counts nanoseconds in 64 bits: about 1678 to 2261.
  if (y < 1678 || y > 2261) return Fail(Errorf("json: LastSeen: %q is out of range", s));
  return system_clock::time_point(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) +
                                  seconds(sec) + nanoseconds(frac_ns) - minutes(offset_min));
}

Json EncodeDevice(const DiscoveredDevice& d) {
  Json j = Json::object();
  j["DeviceID"] = Json::array();
  for (uint8_t b : d.DeviceID) j["DeviceID"].push_back(b);
  j["Addresses"] = Json::array();
  for (const auto& a : d.Addresses) j["Addresses"].push_back(a);
  j["LocalCode"] = d.LocalCode;
  j["LastSeen"] = FormatTime(d.LastSeen);
  j["Alias"] = d.Alias;
  j["TotalFiles"] = d.TotalFiles;
  j["TotalSize"] = d.TotalSize;
  j["DeviceType"] = d.DeviceType;
  j["Fingerprint"] = d.Fingerprint;
  return j;
}

base::Status ReadDeviceID(const Json& v, std::string_view key, std::array<uint8_t, 32>* out) {
  // A null leaves the ID as it was.
  if (v.is_null()) return base::Ok();
  if (!v.is_array() || v.size() > out->size()) {
    return Fail(Errorf("json: key %q: want a list of at most 32 numbers", key));
  }
  // Filled locally and assigned only once every element has passed, so [1,2] gives 1, 2 and thirty
  // zeros, and a bad element leaves *out unchanged.
  std::array<uint8_t, 32> id{};
  for (size_t i = 0; i < v.size(); ++i) {
    int64_t b = 0;
    if (auto st = json_fields::ReadInt(v[i], key, 0, 255, &b); !st) return st;
    id[i] = uint8_t(b);
  }
  *out = id;
  return base::Ok();
}

base::Status ReadField(const Json& v, std::string_view key, DiscoveredDevice* d) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (json_fields::KeyIs(key, "DeviceID")) return ReadDeviceID(v, key, &d->DeviceID);
  if (json_fields::KeyIs(key, "Addresses"))
    return json_fields::ReadStringList(v, key, &d->Addresses);
  if (json_fields::KeyIs(key, "LocalCode")) return json_fields::ReadString(v, key, &d->LocalCode);
  if (json_fields::KeyIs(key, "LastSeen")) {
    std::string text;
    // For a null value st is returned before any parsing, so LastSeen keeps its default.
    if (auto st = json_fields::ReadString(v, key, &text); !st || v.is_null()) return st;
    auto t = ParseTime(text);
    if (!t) return Fail(t.error());
    d->LastSeen = *t;
    return base::Ok();
  }
  if (json_fields::KeyIs(key, "Alias")) return json_fields::ReadString(v, key, &d->Alias);
  if (json_fields::KeyIs(key, "TotalFiles")) {
    return json_fields::ReadInt(v, key, kMin, kMax, &d->TotalFiles);
  }
  if (json_fields::KeyIs(key, "TotalSize"))
    return json_fields::ReadInt(v, key, kMin, kMax, &d->TotalSize);
  if (json_fields::KeyIs(key, "DeviceType")) return json_fields::ReadString(v, key, &d->DeviceType);
  if (json_fields::KeyIs(key, "Fingerprint"))
    return json_fields::ReadString(v, key, &d->Fingerprint);
  return base::Ok();  // unknown keys, and the fields that are never read back
}

}  // namespace

std::string EncodeDevices(const std::vector<DevicePtr>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) {
    if (d) list.push_back(EncodeDevice(*d));
  }
  return json_fields::Dump(list);
}

base::Result<std::vector<DevicePtr>> DecodeDevices(std::string_view json) {
  // Parses without exceptions; a parse failure comes back as a discarded value.
  Json list = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) return Fail(Errorf("json: saved devices are not valid JSON"));
  // The JSON text null decodes as an empty table.
  if (list.is_null()) return std::vector<DevicePtr>{};
  if (!list.is_array()) {
    return Fail(Errorf("json: saved devices are not a list (got %s)", list.type_name()));
  }
  std::vector<DevicePtr> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) {
      return Fail(Errorf("json: a saved device is not an object (got %s)", item.type_name()));
    }
    auto d = std::make_shared<DiscoveredDevice>();
    for (const auto& [key, value] : item.items()) {
      if (auto st = ReadField(value, key, d.get()); !st) return Fail(st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quorvale::discovery
