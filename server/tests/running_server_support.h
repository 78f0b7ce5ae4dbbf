/*
 * Puts a user straight into a running server's store and session table, so a test needs no login
 * exchange. The account is registered first because the sessions carry the id that the store gives
 * back. The timer wait suspends the calling coroutine and leaves its io thread free to run the
 * server.
 */
#pragma once

// Users and waits for tests that drive real servers started on loopback.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "crypto.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::testing_support {

// One user of a running server: registered with the key of `seed`, with sessions in the server's table.
struct RegisteredPerson {
  core::crypto::Seed seed;
  std::uint32_t id = 0;
  std::vector<std::shared_ptr<Session>> sessions;

  std::array<std::uint8_t, 32> key() const { return core::crypto::ed25519_public(seed); }
};

inline boost::asio::awaitable<RegisteredPerson> register_person(ServerState& state, core::crypto::Seed seed,
                                                      std::size_t sessions) {
  RegisteredPerson person{seed, 0, {}};
  // The one public key is passed for both key arguments.
  auto add = [key = person.key()](Store& store) { return store.users().register_user(key, key, "person", 100000, 1); };
  auto user = co_await state.db().run(std::move(add));
  EXPECT_TRUE(user.has_value());
  // A failed registration fails the test without stopping it: the id is 0 and the sessions are
  // still made under it.
  person.id = user ? user->id : 0;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto session = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 40000});
    // Filled in before add_session, so the server's table gets the session already authenticated.
    session->with([&](SessionState& s) {
      s.user_id = person.id;
      s.phase = Phase::Authenticated;
      s.role = 2;
    });
    state.add_session(session);
    person.sessions.push_back(std::move(session));
  }
  co_return person;
}

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace harbek::server::testing_support
