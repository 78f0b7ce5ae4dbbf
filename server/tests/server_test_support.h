#pragma once

// A server configuration that listens on loopback ports the system picks, with its data in a test folder,
// and a hub with a second server bound to it.

#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/trust.h"
#include "crypto.h"
#include "server/startup.h"
#include "state/server_state.h"
#include "state/services.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

enum class Transport { tls, plain };

// How a test server's database begins: a copy of one migrated once per process, or built from nothing, for the
// tests of a first start itself.
enum class FirstDatabase { migrated, from_nothing };

// A data folder that is not there yet is made as the server's start makes it, with the migrated database in
// it, so the start skips the migrations; a folder already there (a second start on it) is left alone.
inline void prepare_data_with_migrated_database(const Config& config) {
  std::error_code ec;
  if (std::filesystem::exists(config.data_path(), ec)) {
    return;
  }
  EXPECT_TRUE(std::filesystem::create_directories(config.data_path(), ec))
      << config.data_dir << ": " << ec.message();
  auto placed = open_fresh_store(config.database_path(), config.retention);
  EXPECT_TRUE(placed) << (placed ? "" : placed.error().report());
}

inline Config loopback_config(const TempDir& dir, Transport transport,
                              FirstDatabase database = FirstDatabase::migrated) {
  Config c = Config::defaults();
  c.data_dir = (dir.path() / "data").string();
  c.bind = "127.0.0.1";
  c.control_port = 0;
  c.media_port = 0;
  c.insecure = transport == Transport::plain;
  if (database == FirstDatabase::migrated) {
    prepare_data_with_migrated_database(c);
  }
  return c;
}

struct HubAndHome {
  RunningServer hub;
  // Trusts the hub's key and reaches it at its loopback address, its certificate pinned.
  RunningServer home;
};

// Both over TLS; none, with whatever started stopped again, when either cannot start.
inline boost::asio::awaitable<std::optional<HubAndHome>> start_hub_and_home(const TempDir& hub_dir,
                                                                            const TempDir& home_dir) {
  Config hub_config = loopback_config(hub_dir, Transport::tls);
  hub_config.hub.enabled = true;
  auto hub = co_await start(hub_config);
  EXPECT_TRUE(hub) << hub.error().report();
  if (!hub) {
    co_return std::nullopt;
  }
  const ServerIdentity& hub_identity = hub->state->identity();
  Config home_config = loopback_config(home_dir, Transport::tls);
  home_config.global.hub_pub = core::crypto::to_hex(hub_identity.server_id);
  home_config.global.hub_id = core::crypto::to_hex(hub_identity.fingerprint);
  home_config.global.hub_url = "https://" + hub->control_host_port();
  auto home = co_await start(home_config);
  EXPECT_TRUE(home) << home.error().report();
  if (!home) {
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*hub)), 0u);
    co_return std::nullopt;
  }
  home->state->services().set_hub_trust(net::Trust::pinned(hub->cert_pem().value_or("")));
  // Named before it is returned: g++ 12 destroys a temporary built in a co_return twice.
  std::optional<HubAndHome> both;
  both.emplace();
  both->hub = std::move(*hub);
  both->home = std::move(*home);
  co_return both;
}

}  // namespace harbek::server::testing_support
