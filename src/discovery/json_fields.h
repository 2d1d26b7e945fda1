// Reading the JSON objects of discovery the way peers write them: keys match
// whatever their case, unknown keys are passed over, null leaves a field at
// its zero value, and a value of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvale::discovery::json_fields {

using Json = nlohmann::ordered_json;

// Parses `text` as one JSON object (keys kept in document order, so that the
// last of two keys that differ only in case wins).
base::Result<Json> ParseObject(std::string_view text, std::string_view what);

// ASCII case-insensitive equality of a key and a field's name.
bool KeyIs(std::string_view key, std::string_view name);

base::Status ReadString(const Json& v, std::string_view key, std::string* out);
base::Status ReadBool(const Json& v, std::string_view key, bool* out);
// Integers only (no fraction, no exponent), within [min, max].
base::Status ReadInt(const Json& v, std::string_view key, int64_t min, int64_t max, int64_t* out);
// A list of texts; a null element is the empty text.
base::Status ReadStringList(const Json& v, std::string_view key, std::vector<std::string>* out);

// Compact text with invalid UTF-8 replaced, never an exception.
std::string Dump(const Json& j);

}  // namespace quorvale::discovery::json_fields
