/*
 * Classifies adapters, addresses and subnets as virtual from interface flags, name fragments found
 * in an ASCII-lowercased name, hardware-address prefixes and IPv4 ranges. Through
 * isWSLScenarioAllowed, which uses a test override when one is set and otherwise a file check made
 * once per process, the scenario exempts adapters with kHyperVPrefix and the 172.28 range.
 */
#include "discovery/virtual_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include "net/ipv4.h"

namespace quorvale::discovery {
namespace {

// Name fragments of virtual adapters, matched in the lower-cased name.
constexpr const char* kVirtualNameFragments[] = {
    "local area connection",
    "wi-fi direct",
    "vethernet",
    "vmware",
    "virtualbox",
    "hyper-v",
    "wsl",
    "tailscale",
    "tap-windows",
    "_tap",
    "tap-",
    "tun",
    "teredo",
    "isatap",
    "loopback",
    "vpn",
    "docker",
    "virbr",
    "vnet",
    "蓝牙",
    "虚拟",
};

// First three bytes of the hardware addresses that virtualisation products
// hand out to their adapters.
constexpr std::array<uint8_t, 3> kVirtualHardwarePrefixes[] = {
    {0x08, 0x00, 0x27}, {0x00, 0x05, 0x69}, {0x00, 0x0c, 0x29}, {0x00, 0x50, 0x56},
    {0x00, 0x1c, 0x14}, {0x00, 0x15, 0x5d}, {0x00, 0x03, 0xff}, {0x00, 0x1c, 0x42},
};

// Also listed among kVirtualHardwarePrefixes, so outside the scenario such an adapter is still
// virtual by the last check.
constexpr std::array<uint8_t, 3> kHyperVPrefix = {0x00, 0x15, 0x5d};

// ASCII lower case; other bytes (the Chinese fragments) stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool HasPrefix(const std::vector<uint8_t>& hw, const std::array<uint8_t, 3>& prefix) {
  return hw.size() >= 3 && std::equal(prefix.begin(), prefix.end(), hw.begin());
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Second byte 64 through 127: 100.127 gives 127 & 0xc0 = 64 and matches, while 100.128 gives 128
// and does not.
bool InCarrierNAT(const net::IPv4& ip) { return ip[0] == 100 && (ip[1] & 0xc0) == 64; }
bool InBenchmarkRange(const net::IPv4& ip) { return ip[0] == 198 && (ip[1] == 18 || ip[1] == 19); }

// -1: detected answer; 0 or 1: the test override.
std::atomic<int> wsl_override{-1};

}  // namespace

bool isVirtualInterface(const net::Interface& iface) {
  if (iface.Has(net::kFlagLoopback) || !iface.Has(net::kFlagUp) ||
      iface.Has(net::kFlagPointToPoint) || !iface.Has(net::kFlagBroadcast)) {
    return true;
  }
  // Checked after the flag test, so an adapter with kHyperVPrefix that is down or point-to-point
  // stays virtual, but before the name tests, so a matching name cannot make it virtual.
  if (isWSLScenarioAllowed() && HasPrefix(iface.hardware_addr, kHyperVPrefix)) return false;
  if (iface.name.find('*') != std::string::npos) return true;
  std::string lower = Lower(iface.name);
  for (const char* frag : kVirtualNameFragments) {
    if (lower.find(frag) != std::string::npos) return true;
  }
  // A hardware address of under three bytes, or none, cannot match a prefix, so the adapter counts
  // as real.
  if (iface.hardware_addr.size() < 3) return false;
  return std::any_of(std::begin(kVirtualHardwarePrefixes), std::end(kVirtualHardwarePrefixes),
                     [&](const auto& prefix) { return HasPrefix(iface.hardware_addr, prefix); });
}

bool isVirtualIP(const std::string& ip, const std::vector<uint8_t>& mask) {
  auto v4 = net::ParseIPv4(ip);
  // Prefix checks run on the dotted text when ip parses as IPv4, as the ::ffff: rows of the tests
  // rely on; otherwise they run on ip as given.
  std::string text = v4 ? net::IPv4String(*v4) : ip;
  if (StartsWith(text, "169.254.") || (v4 && InCarrierNAT(*v4))) return true;
  // Only a four-byte mask of all ones counts as a host address; an empty mask means unknown, and a
  // 16-byte mask is never tested.
  if (mask.size() == 4 &&
      std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0xff; })) {
    return true;
  }
  if (StartsWith(text, "192.168.137.")) return true;
  if (!v4) return false;
  const net::IPv4& a = *v4;
  // 172.28 is virtual only outside the scenario; 172.31 always is.
  if (a[0] == 172 && a[1] == 28) return !isWSLScenarioAllowed();
  if (a[0] == 172 && a[1] == 31) return true;
  return InBenchmarkRange(a);
}

bool isVirtualSubnet(const std::string& ip) {
  auto v4 = net::ParseIPv4(ip);
  if (!v4) return true;
  const net::IPv4& a = *v4;
  // The scenario exempts 172.28 here as in isVirtualIP; unlike there, link-local and 192.168.137
  // subnets pass, while a first byte of 28 is rejected.
  if (a[0] == 172 && a[1] == 28 && isWSLScenarioAllowed()) return false;
  return InBenchmarkRange(a) || a[0] == 28 || InCarrierNAT(a) ||
         (a[0] == 172 && (a[1] == 28 || a[1] == 31));
}

bool detectWSLScenario(const WSLProbe& probe) {
  // The interop file is checked first and decides alone when present; without readFile, only that
  // check counts.
  if (probe.fileExists && probe.fileExists("/proc/sys/fs/binfmt_misc/WSLInterop")) return true;
  if (!probe.readFile) return false;
  auto version = probe.readFile("/proc/version");
  if (!version) return false;
  std::string lower = Lower(*version);
  // Matching runs on the lowercased text, so upper-case kernel names also count.
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

bool detectWSLScenario() {
  WSLProbe probe;
  probe.fileExists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  probe.readFile = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return detectWSLScenario(probe);
}

bool isWSLScenarioAllowed() {
  int forced = wsl_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  // A function-local static, so the file check runs once, on the first call made with no override,
  // and later overrides never change the cached value.
  static const bool detected = detectWSLScenario();
  return detected;
}

void SetWSLScenarioOverride(std::optional<bool> scenario) {
  wsl_override.store(scenario ? (*scenario ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace quorvale::discovery
