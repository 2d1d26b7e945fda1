/*
 * Checks and copies single JSON values into typed fields for discovery's objects. ParseObject
 * turns text into an ordered object without throwing. Each Read function takes one value with the
 * key it came from, leaves the output untouched on null, and fails with a message naming that key
 * when the kind is wrong. KeyIs lets callers match keys whatever their ASCII case, and Dump writes
 * compact text without throwing.
 */
#include "discovery/json_fields.h"

#include <limits>

#include "base/format.h"

namespace quorvale::discovery::json_fields {

using base::Errorf;
using base::Fail;

namespace {

base::Status WrongKind(const Json& v, std::string_view key, std::string_view want) {
  return Fail(Errorf("json: key %q: want %s, got %s", key, want, v.type_name()));
}

}  // namespace

base::Result<Json> ParseObject(std::string_view text, std::string_view what) {
  // With allow_exceptions false, malformed text yields a discarded value instead of an exception,
  // which the next line tests; nullptr means no parser callback.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Errorf("json: %s is not valid JSON", what));
  if (!j.is_object())
    return Fail(Errorf("json: %s is not an object (got %s)", what, j.type_name()));
  return j;
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Only A-Z are folded, so bytes outside ASCII letters must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(name[i])) return false;
  }
  return true;
}

base::Status ReadString(const Json& v, std::string_view key, std::string* out) {
  // Null leaves *out as the caller set it, so the field keeps its default.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return WrongKind(v, key, "a string");
  *out = v.get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const Json& v, std::string_view key, bool* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return WrongKind(v, key, "a boolean");
  *out = v.get<bool>();
  return base::Ok();
}

base::Status ReadInt(const Json& v, std::string_view key, int64_t min, int64_t max, int64_t* out) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  // A non-negative integer parses as unsigned; one above INT64_MAX (e.g. 2^63) is refused here
  // before the cast could wrap it to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(Errorf("json: key %q: %d is out of range", key, u));
    }
    n = int64_t(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else {
    return WrongKind(v, key, "an integer");
  }
  if (n < min || n > max) return Fail(Errorf("json: key %q: %d is out of range", key, n));
  *out = n;
  return base::Ok();
}

base::Status ReadStringList(const Json& v, std::string_view key, std::vector<std::string>* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return WrongKind(v, key, "a list of strings");
  // Filled locally and moved into *out only at the end, so a bad element leaves *out unchanged.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return WrongKind(item, key, "a list of strings");
    }
  }
  *out = std::move(list);
  return base::Ok();
}

// Indent -1 gives compact output; the replace handler puts U+FFFD in place of invalid UTF-8
// instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quorvale::discovery::json_fields
