#pragma once

// Members with real keys, login names and profiles on a harness's store, and their socketless sessions,
// for the account, profile and hub directory handler tests.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "identity_test_support.h"
#include "session/session.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/profiles.h"
#include "store/users.h"

namespace harbek::server::testing_support {

inline Config hub_on(bool hub = true) {
  Config config = Config::defaults();
  config.hub.enabled = hub;
  return config;
}

// A registered user with its keys; a login name unless `login` is empty, a profile unless `status` is.
struct DirectoryMember {
  TestIdentity id = TestIdentity::make();
  std::uint32_t user = 0;
};

inline DirectoryMember directory_member(StateHarness& h, const std::string& name, const std::string& login = "",
                                        const std::string& status = "", const std::string& text = "") {
  DirectoryMember m;
  auto user = h.store().users().register_user(m.id.ed25519, m.id.x25519, name, 100000, 1);
  EXPECT_TRUE(user.has_value()) << name;
  m.user = user ? user->id : 0;
  if (!login.empty()) {
    EXPECT_TRUE(h.store().accounts().put_account(m.user, login, std::vector<std::uint8_t>(16, 1),
                                                 std::vector<std::uint8_t>(48, 2), 1));
  }
  if (!status.empty()) {
    EXPECT_TRUE(h.store().profiles().upsert_profile(m.user, status, text, "", {}, "", "", std::nullopt, 1));
  }
  return m;
}

// An authenticated session of the member in the table, holding both keys so it stands for its member.
inline std::shared_ptr<Session> directory_session(StateHarness& h, const DirectoryMember& m,
                                                  bool understands_looking = true) {
  auto session = h.connect({.user = m.user});
  session->with([&](SessionState& s) {
    s.display_name = "user " + std::to_string(m.user);
    s.ed25519_key = m.id.ed25519;
    s.proven_ed25519 = m.id.ed25519;
    s.x25519_key = m.id.x25519;
    s.understands_looking = understands_looking;
  });
  return session;
}

// Runs a handler to its end, expecting success.
inline void handled(boost::asio::awaitable<Result<void>> task) {
  auto done = run_awaitable(std::move(task));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
}

inline void await_void(boost::asio::awaitable<void> task) {
  run_awaitable([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

}  // namespace harbek::server::testing_support
