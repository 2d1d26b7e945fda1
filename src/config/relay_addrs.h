// Which relays a send or receive uses when neither the command line nor the
// configuration file names any: the public relays that the pool lists.
#pragma once

#include <string>
#include <vector>

namespace quorvale::config {

// The pool's relays at the built-in pool endpoint (none when it is empty).
std::vector<std::string> LookupPublicRelays(const std::string& code);
// The same for a given pool endpoint.
std::vector<std::string> lookupPublicRelaysAt(const std::string& endpoint, const std::string& code);

}  // namespace quorvale::config
