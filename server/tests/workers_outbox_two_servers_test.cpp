// The relay outbox of one real server posts queued direct messages to a second real server on loopback,
// over TLS, and tells the sender how each copy ended.

#include <gtest/gtest.h>

#include "crypto.h"
#include "loopback_peers_support.h"
#include "relay_envelope_support.h"
#include "running_server_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store/relay.h"
#include "workers/outbox.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::crypto::Seed;
using core::crypto::to_hex;
using testing_support::loopback_config;
using testing_support::with_loopback_peers;
using testing_support::pause;
using testing_support::RegisteredPerson;
using testing_support::register_person;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

using Id = std::array<std::uint8_t, 16>;

TEST(OutboxTwoServers, delivers_a_granted_copy_to_the_peer_and_drops_one_the_peer_rejects) {
  TempDir dir_a;
  TempDir dir_b;
  const Seed alice_seed{0xa1};
  const Seed bob_seed{0xb0};
  const Id good{0x01};
  const Id bad_sig{0x02};

  run_awaitable([&]() -> asio::awaitable<bool> {
    auto a = co_await start(with_loopback_peers(loopback_config(dir_a, Transport::tls)));
    auto b = co_await start(with_loopback_peers(loopback_config(dir_b, Transport::tls)));
    EXPECT_TRUE(a && b) << "a server did not start";
    if (!a || !b) {
      co_return false;
    }
    RegisteredPerson alice = co_await register_person(*a->state, alice_seed, 1);
    RegisteredPerson bob = co_await register_person(*b->state, bob_seed, 1);
    auto grant_on_b = [&, peer = a->control_host_port()](Store& store) {
      return store.relay().put_route_grant(bob.key(), alice.key(), peer, 0, 1).has_value();
    };
    EXPECT_TRUE(co_await b->state->db().run(std::move(grant_on_b)));

    const std::vector<std::uint8_t> ct(120, 0x5C);
    const auto to_b = b->control_host_port();
    auto envelope = testing_support::relay_envelope(alice_seed, bob.key(), good, ct, {}, to_b, 5);
    const std::string good_body = envelope.dump();
    envelope["msg_id"] = to_hex(bad_sig);
    envelope["sig"] = "00";
    const std::string bad_body = envelope.dump();
    auto queue = [&, thread = dm_thread(alice.key(), bob.key())](Store& store) {
      const auto now = now_ms();
      auto first = store.outbox().enqueue_outbox(
          thread, good, to_b, to_b, alice.id, "",
          {reinterpret_cast<const std::uint8_t*>(good_body.data()), good_body.size()}, now);
      auto second =
          store.outbox().enqueue_outbox(thread, bad_sig, to_b, to_b, alice.id, "",
                                        {reinterpret_cast<const std::uint8_t*>(bad_body.data()), bad_body.size()}, now);
      return first && first->row && second && second->row;
    };
    EXPECT_TRUE(co_await a->state->db().run(std::move(queue)));
    a->state->outbox_wake.notify();

    // A hang guard of 60 s, not a measure.
    std::vector<core::RelayState> told;
    std::vector<core::DmRelay> received;
    for (int i = 0; i < 1200 && (told.size() < 2 || received.empty()); ++i) {
      for (auto& frame : testing_support::frames_of<core::RelayState>(testing_support::drain(*alice.sessions[0]))) {
        told.push_back(frame);
      }
      for (auto& frame : testing_support::frames_of<core::DmRelay>(testing_support::drain(*bob.sessions[0]))) {
        received.push_back(frame);
      }
      co_await pause(50ms);
    }
    std::sort(told.begin(), told.end(), [](const auto& x, const auto& y) { return x.msg_id < y.msg_id; });
    EXPECT_EQ(told, (std::vector<core::RelayState>{{good, kRelayDelivered}, {bad_sig, kRelayFailed}}))
        << "the sender was not told that one copy arrived and the other was refused";
    EXPECT_EQ(received.size(), 1u) << "the peer's user did not get exactly the granted copy";
    if (!received.empty()) {
      EXPECT_EQ(received[0].msg_id, good);
      EXPECT_EQ(received[0].from_fp, alice.key());
      EXPECT_TRUE(received[0].ct == ct) << "the ciphertext changed on the way";
    }
    auto pending = [](Store& store) { return store.outbox().outbox_pending(); };
    const auto left = co_await a->state->db().run(std::move(pending));
    EXPECT_EQ(left.value_or(99), 0u) << "a settled copy is still pending";

    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*a)), 0u);
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*b)), 0u);
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server::workers
