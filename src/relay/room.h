// Room names: two copies that know the same pairing code meet in the same
// room without the code itself reaching the relay.
#pragma once

#include <string>
#include <string_view>

namespace quorvale::relay {

// First 16 bytes of SHA-256 of the code, as 32 lower-case hex characters.
std::string RoomName(std::string_view code);

}  // namespace quorvale::relay
