/*
 * Converts a MulticastMessage to and from compact JSON. Encoding writes keys in one fixed order
 * and drops empty, zero and false values, except alias and fingerprint. Decoding parses one
 * object, then for each key scans a static table that pairs a key name with a reader closure
 * writing into the matching member. The first reader error ends the whole decode; keys missing
 * from the table are skipped, and fields never seen keep their defaults.
 */
#include "discovery/message.h"

#include <functional>
#include <limits>

#include "discovery/json_fields.h"

namespace quorvale::discovery {

using json_fields::Json;

std::string EncodeMulticastMessage(const MulticastMessage& m) {
  Json j = Json::object();
  j["alias"] = m.Alias;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (!m.DeviceModel.empty()) j["deviceModel"] = m.DeviceModel;
  if (!m.DeviceType.empty()) j["deviceType"] = m.DeviceType;
  j["fingerprint"] = m.Fingerprint;
  // A port of 0 is left out, and decoding leaves Port at 0 when the key is absent, so the round
  // trip still holds.
  if (m.Port != 0) j["port"] = m.Port;
  if (!m.Protocol.empty()) j["protocol"] = m.Protocol;
  if (m.Download) j["download"] = true;
  if (m.Announce) j["announce"] = true;
  if (!m.Type.empty()) j["type"] = m.Type;
  if (!m.LocalCode.empty()) j["localCode"] = m.LocalCode;
  if (!m.Addresses.empty()) j["addresses"] = m.Addresses;
  // Only zero is dropped: a negative count such as -1 is still written.
  if (m.TotalFiles != 0) j["totalFiles"] = m.TotalFiles;
  if (m.TotalSize != 0) j["totalSize"] = m.TotalSize;
  if (m.Busy) j["busy"] = true;
  return json_fields::Dump(j);
}

namespace {

using Reader = std::function<base::Status(const Json& v, std::string_view key, MulticastMessage*)>;

// Text, Flag and Count bind a member pointer into a Reader, so each table entry is just a key and
// a member.
Reader Text(std::string MulticastMessage::*field) {
  return [field](const Json& v, std::string_view key, MulticastMessage* m) {
    return json_fields::ReadString(v, key, &(m->*field));
  };
}

Reader Flag(bool MulticastMessage::*field) {
  return [field](const Json& v, std::string_view key, MulticastMessage* m) {
    return json_fields::ReadBool(v, key, &(m->*field));
  };
}

Reader Count(int64_t MulticastMessage::*field) {
  return [field](const Json& v, std::string_view key, MulticastMessage* m) {
    // The full int64 range is allowed, so only a wrong type or a value beyond 64 bits fails here.
    return json_fields::ReadInt(v, key, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), &(m->*field));
  };
}

struct Field {
  std::string_view name;
  Reader read;
};

const std::vector<Field>& Fields() {
  // A function-local static is built once, on first use, and is thread-safe to initialise.
  static const std::vector<Field> fields = {
      {"alias", Text(&MulticastMessage::Alias)},
      {"version", Text(&MulticastMessage::Version)},
      {"deviceModel", Text(&MulticastMessage::DeviceModel)},
      {"deviceType", Text(&MulticastMessage::DeviceType)},
      {"fingerprint", Text(&MulticastMessage::Fingerprint)},
      // A port outside 0-65535 could only make an address nobody can dial.
      {"port",
       [](const Json& v, std::string_view key, MulticastMessage* m) {
         // Reading into a 64-bit temporary lets ReadInt check 0–65535 before the narrowing to int.
         // For example, 70000 fails the range check instead of wrapping. Seeding the temporary
         // with the current Port keeps that value wherever ReadInt writes nothing.
         int64_t port = m->Port;
         auto st = json_fields::ReadInt(v, key, 0, 65535, &port);
         m->Port = int(port);
         return st;
       }},
      {"protocol", Text(&MulticastMessage::Protocol)},
      {"download", Flag(&MulticastMessage::Download)},
      {"announce", Flag(&MulticastMessage::Announce)},
      {"type", Text(&MulticastMessage::Type)},
      {"localCode", Text(&MulticastMessage::LocalCode)},
      {"addresses",
       [](const Json& v, std::string_view key, MulticastMessage* m) {
         return json_fields::ReadStringList(v, key, &m->Addresses);
       }},
      {"totalFiles", Count(&MulticastMessage::TotalFiles)},
      {"totalSize", Count(&MulticastMessage::TotalSize)},
      {"busy", Flag(&MulticastMessage::Busy)},
  };
  return fields;
}

}  // namespace

base::Result<MulticastMessage> DecodeMulticastMessage(std::string_view json) {
  auto obj = json_fields::ParseObject(json, "discovery message");
  if (!obj) return base::Fail(obj.error());
  MulticastMessage m;
  // Each later key matching a field overwrites an earlier one, so the last of two spellings wins.
  for (const auto& [key, value] : obj->items()) {
    for (const auto& field : Fields()) {
      // At most one table entry is read per key, thanks to the break; a key that matches nothing
      // falls through the inner loop untouched.
      if (!json_fields::KeyIs(key, field.name)) continue;
      // The error names the key as it was spelled in the input, for example key "Port": -1 is out
      // of range.
      if (auto st = field.read(value, key, &m); !st) return base::Fail(st.error());
      break;
    }
  }
  return m;
}

}  // namespace quorvale::discovery
