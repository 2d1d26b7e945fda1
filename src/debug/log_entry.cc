/*
 * Serializes one LogEntry for the collector: ordered_json keeps keys in assignment order, and the
 * replace handler makes dump substitute invalid UTF-8 instead of throwing.
 */
#include "debug/log_entry.h"

#include <nlohmann/json.hpp>

namespace quorvale::debug {

std::string EncodeLogEntry(const LogEntry& entry) {
  nlohmann::ordered_json j;
  j["d"] = entry.Device;
  j["t"] = entry.Timestamp;
  j["l"] = entry.Level;
  j["m"] = entry.Message;
  j["k"] = entry.Kind;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvale::debug
