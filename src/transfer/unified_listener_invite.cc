// Inviting a receiver that discovery has seen, and the local address that
// faces it.
#include "net/ipv4.h"
#include "transfer/unified_listener.h"

namespace quorvale::transfer {

namespace {

// Success prints as "<nil>", which is the text the invite tests look for in the "UDP result" log
// line; a failure prints its error message.
std::string StatusText(const base::Status& st) { return st ? "<nil>" : st.error().message(); }

bool SameNetwork(const net::IPv4& a, const net::IPv4& b, const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

std::string findLocalIPForRemote(const std::string& remoteIP) {
  return findLocalIPForRemote(remoteIP, net::ListInterfaces);
}

// Returns the first IPv4 address, in the lister's interface order, of an interface that is up and
// not loopback and whose subnet holds the remote. It returns "" when the remote does not parse as
// IPv4, when listing fails, or when nothing matches.
std::string findLocalIPForRemote(const std::string& remoteIP, const net::InterfaceLister& list) {
  auto remote = net::ParseIPv4(remoteIP);
  if (!remote) return "";
  auto ifaces = list();
  if (!ifaces) return "";
  for (const auto& iface : *ifaces) {
    if (!iface.Has(net::kFlagUp) || iface.Has(net::kFlagLoopback)) continue;
    for (const auto& addr : iface.addrs) {
      auto local = net::ParseIPv4(addr.ip);
      if (!local) continue;
      // An IPv4 address may carry its mask in the 16-byte form.
      std::vector<uint8_t> mask = addr.mask;
      // The last four bytes of the 16-byte form are the IPv4 mask.
      if (mask.size() == 16) mask.erase(mask.begin(), mask.begin() + 12);
      if (SameNetwork(*local, *remote, mask)) return net::IPv4String(*local);
    }
  }
  return "";
}

// Works only on the discovery service's cached entry for the fingerprint, not on the passed
// device. It probes any known IP before sending, then tries UDP and after that HTTP, and returns
// at the first success.
base::Status UnifiedListener::SendInvite(const discovery::DiscoveredDevice& device) {
  auto service = LocalDiscovery();
  if (!service) return base::Fail("local discovery not started");
  discovery::DevicePtr entry = service->GetDeviceCached(device.Fingerprint);
  if (!entry) return base::Fail(base::Errorf("device not found: %s", device.Alias));
  // A device with no IP is not probed; the UDP endpoint alone can still reach it.
  if (!entry->RemoteIP.empty() && !service->QuickProbe(entry->RemoteIP)) {
    return base::Fail(base::Errorf("device offline: %s", device.Alias));
  }

  discovery::MulticastMessage msg = service->buildMulticastMessage(false);
  if (!entry->RemoteIP.empty()) {
    int port = service->Port();
    if (port == 0) port = discovery::kDiscoveryPort;
    std::string localIP = findLocalIPForRemote(entry->RemoteIP);
    // The service's own subnet lookup is tried only when the interface scan finds nothing.
    if (localIP.empty()) localIP = service->FindLocalIPForSubnet(entry->RemoteIP);
    // With no local address the message keeps the addresses buildMulticastMessage put there.
    if (!localIP.empty()) msg.Addresses = {base::Format("tcp://%s:%d", localIP, port)};
  }
  log("[SendInvite] dev=%s remoteIP=%v directAddr=%v", entry->Alias, entry->RemoteIP,
      msg.Addresses);

  std::optional<base::Error> udpErr, httpErr;
  if (entry->RemoteAddr && entry->RemoteSocket) {
    auto st = service->SendInviteTo(entry->RemoteAddr, entry->RemoteSocket, msg);
    log("[SendInvite] UDP result: %v", StatusText(st));
    if (st) return base::Ok();
    udpErr = st.error();
  }
  if (!entry->RemoteIP.empty()) {
    auto st = service->SendInviteHTTP(entry->RemoteIP, msg);
    log("[SendInvite] HTTP result: %v", StatusText(st));
    if (st) return base::Ok();
    httpErr = st.error();
  }
  // When both paths failed, the UDP error is the one reported.
  if (udpErr) return base::Fail(*udpErr);
  if (httpErr) return base::Fail(*httpErr);
  return base::Fail("device has no address info");
}

}  // namespace quorvale::transfer
