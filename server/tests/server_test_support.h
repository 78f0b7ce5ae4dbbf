#pragma once

// A server configuration that listens on loopback ports the system picks, with its data in a test folder.

#include "config/config.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

enum class Transport { tls, plain };

inline Config loopback_config(const TempDir& dir, Transport transport) {
  Config c = Config::defaults();
  c.data_dir = (dir.path() / "data").string();
  c.bind = "127.0.0.1";
  c.control_port = 0;
  c.media_port = 0;
  c.insecure = transport == Transport::plain;
  return c;
}

}  // namespace harbek::server::testing_support
