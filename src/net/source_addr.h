// The local address the system would send from towards a destination,
// learnt from a connected UDP socket: connect(2) on a datagram socket only
// picks the route and source address, so nothing is sent.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace quorvale::net {

// The local IP (IPv4-mapped written as IPv4) for "host:port" ("[v6]:port");
// `timeout` bounds the name resolution and the connect.
base::Result<std::string> UDPSourceAddr(const std::string& hostport, base::Duration timeout);

// UDPSourceAddr or a stand-in of it in tests.
using SourceAddrDialer =
    std::function<base::Result<std::string>(const std::string& hostport, base::Duration timeout)>;

}  // namespace quorvale::net
