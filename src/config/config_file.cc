// Reading config.json: comment lines out, then a lenient decode in which keys
// match without regard to case and unknown keys are ignored. Any decoding
// error makes the whole file count as absent.
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "config/config.h"

namespace quorvale::config {

namespace {

using Json = nlohmann::ordered_json;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A JSON array of strings into `out`; null clears the list and null elements
// read as empty strings (dedup drops them). Anything else is an error.
bool DecodeList(const Json& value, std::vector<std::string>& out) {
  if (value.is_null()) {
    out.clear();
    return true;
  }
  if (!value.is_array()) return false;
  std::vector<std::string> list;
  for (const Json& item : value) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

bool DecodeString(const Json& value, std::string& out) {
  if (value.is_null()) return true;  // leaves the field as it was
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

}  // namespace

std::string stripComments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view piece(text.data() + start,
                           (end == std::string::npos ? text.size() : end) - start);
    size_t b = 0;
    while (b < piece.size() && IsSpace(piece[b])) ++b;
    if (piece.substr(b).rfind("//", 0) != 0) {
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> dedup(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : list) {
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(item);
  }
  return out;
}

std::optional<Config> parseConfig(const std::string& text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    bool ok = true;
    if (EqualFold(key, "relays")) {
      ok = DecodeList(value, cfg.Relays);
    } else if (EqualFold(key, "extra_subnets")) {
      ok = DecodeList(value, cfg.ExtraSubnets);
    } else if (EqualFold(key, "debug_collector")) {
      ok = DecodeString(value, cfg.DebugCollector);
    }
    if (!ok) return std::nullopt;
  }
  return cfg;
}

std::optional<Config> loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parseConfig(stripComments(buf.str()));
}

}  // namespace quorvale::config
