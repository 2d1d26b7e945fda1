// Which adapters, addresses and /24 subnets are virtual: bridges of virtual
// machines and containers, VPN and proxy tunnels, shared-connection hosts.
// Such networks never reach another copy of the program, so they are not
// advertised, bound or scanned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/interfaces.h"

namespace quorvale::discovery {

// An adapter that is loopback, down, point-to-point or without broadcast, or
// whose name or hardware address marks it as a virtual one. A Hyper-V
// hardware address is the real network inside the Linux subsystem of
// Windows.
bool isVirtualInterface(const net::Interface& iface);

// Link-local, carrier-grade NAT, /32 host addresses (when the mask is
// known: `mask` empty means unknown), the shared-connection host range and
// the container and tunnel ranges.
bool isVirtualIP(const std::string& ip, const std::vector<uint8_t>& mask = {});

// Whether a subnet (given by any address in it) is one that scans and
// learning skip; anything that is not IPv4 is.
bool isVirtualSubnet(const std::string& ip);

// The file checks behind the Linux-subsystem-of-Windows test.
struct WSLProbe {
  std::function<bool(const std::string& path)> fileExists;
  // The file's text, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
};

// True when the interop registration exists or the kernel version names the
// subsystem.
bool detectWSLScenario(const WSLProbe& probe);
// detectWSLScenario on this machine's files.
bool detectWSLScenario();

// detectWSLScenario, evaluated once per process (or the test override).
bool isWSLScenarioAllowed();

// Tests: makes isWSLScenarioAllowed answer `scenario`; nullopt restores the
// detected answer.
void SetWSLScenarioOverride(std::optional<bool> scenario);

}  // namespace quorvale::discovery
