#pragma once

// Servers and fake peers of the tests federate over loopback, a place the relay outbox and the blob fetch
// worker may reach only where the operator opened it.

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/destinations.h"

namespace harbek::server::testing_support {

inline std::vector<std::string> loopback_peers() { return {"127.0.0.0/8", "::1/128"}; }

inline Config with_loopback_peers(Config config) {
  config.friends.private_peers = loopback_peers();
  return config;
}

inline net::DestinationRule loopback_peer_rule() { return net::DestinationRule::for_peers(loopback_peers()).value(); }

}  // namespace harbek::server::testing_support
