// Timing and set-up knobs of the two connection makers: the sender's
// listener and the receiver's connector. The defaults are the product's;
// tests shorten them.
#pragma once

#include <chrono>

#include "base/time.h"
#include "discovery/local_discovery.h"
#include "relay/client.h"
#include "transfer/direct.h"

namespace quorvale::transfer {

struct ListenerOptions {
  // The direct port tried first (a system port when it is taken).
  int directPort = kDefaultDirectPort;
  // Head start of a direct connection before any relay is contacted.
  base::Duration relayDelay = std::chrono::milliseconds(1500);
  // Limit of the TLS handshake over a relayed stream.
  base::Duration relayHandshakeTimeout = std::chrono::seconds(10);
  relay::ClientTimings relayTimings;
  // Given to the discovery service the listener starts itself.
  discovery::DiscoveryOptions discovery;
};

struct ConnectorOptions {
  // How long the address given by the user may take.
  base::Duration directAddrLimit = std::chrono::seconds(1);
  // Limit of the whole local-network path.
  base::Duration localLimit = std::chrono::seconds(7);
  // Head start of the local network before relays are contacted.
  base::Duration relayDelay = std::chrono::seconds(2);
  // Search by pairing code and wait for an invitation.
  base::Duration searchLimit = std::chrono::seconds(10);
  // Dialling the addresses found.
  base::Duration dialLimit = std::chrono::seconds(30);
  // How long a TLS handshake with one found address may take while other
  // addresses are still left to try.
  base::Duration handshakeGrace = std::chrono::seconds(2);
  // One relay attempt, pair wait and handshake included.
  base::Duration relayAttemptLimit = std::chrono::seconds(1800);
  base::Duration relayHandshakeTimeout = std::chrono::seconds(10);
  relay::ClientTimings relayTimings;
  // Given to the discovery service the connector starts itself.
  discovery::DiscoveryOptions discovery;
};

}  // namespace quorvale::transfer
