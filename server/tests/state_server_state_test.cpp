/*
 * Checks the small pieces of shared server state one at a time: listener addresses, the shutdown
 * flag, service status, the admin verifier, mail availability and uptime, then the Notifier and
 * WatchFlag that wake workers. The ServerState tests build a StateHarness and check what its
 * accessors answer after each change. The harness clock moves by hand and the callbacks are
 * expected to have run by the next check, so no test waits for real time.
 */
#include "session/session.h"
#include "state/listeners.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "state_test_support.h"
#include "store/permissions.h"
#include "store/roles.h"

namespace harbek::server {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using testing_support::StateHarness;

TEST(ServerState, records_the_config_path_from_the_default_name) {
  StateHarness h;
  EXPECT_EQ(h.state().config_path(), std::filesystem::path("harbek.toml"));
  h.state().set_config_path("/etc/harbek/custom.toml");
  EXPECT_EQ(h.state().config_path(), std::filesystem::path("/etc/harbek/custom.toml"));
}

TEST(ServerState, numbers_sessions_from_one) {
  StateHarness h;
  EXPECT_EQ(h.state().sessions().take_id(), 1u);
  EXPECT_EQ(h.state().sessions().take_id(), 2u);
}

TEST(ServerState, records_the_udp_address_as_both_until_the_control_address_comes) {
  StateHarness h;
  EXPECT_FALSE(h.state().listeners().bound());
  boost::asio::io_context io;
  auto socket = std::make_shared<udp::socket>(io);
  const udp::endpoint media(make_address("127.0.0.1"), 8444);
  h.state().listeners().set_udp(socket, media);
  auto first = h.state().listeners().bound();
  ASSERT_TRUE(first);
  // The UDP endpoint is all that is known so far, so bound() fills the control address with the
  // same host and port 8444.
  EXPECT_EQ(first->control, tcp::endpoint(make_address("127.0.0.1"), 8444));
  EXPECT_EQ(first->media, media);
  EXPECT_EQ(h.state().listeners().udp(), socket);

  const tcp::endpoint control(make_address("::1"), 8443);
  h.state().listeners().set_bound_control(control);
  auto second = h.state().listeners().bound();
  EXPECT_EQ(second->control, control);
  EXPECT_EQ(second->media, media) << "the control address replaced the media address";
}

TEST(ServerState, keeps_the_first_media_address_over_two_control_addresses) {
  StateHarness h;
  const tcp::endpoint a(make_address("127.0.0.1"), 1000);
  const tcp::endpoint b(make_address("127.0.0.1"), 2000);
  // No UDP socket was set, so this first control address also becomes the media address; the
  // second call moves control to port 2000 and leaves media at 1000.
  h.state().listeners().set_bound_control(a);
  h.state().listeners().set_bound_control(b);
  auto bound = h.state().listeners().bound();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->control, b);
  EXPECT_EQ(bound->media, udp::endpoint(make_address("127.0.0.1"), 1000));
}

TEST(ServerState, shutdown_raises_the_flag_for_earlier_and_later_watchers_and_stops_livekit) {
  StateHarness h;
  auto early = h.state().shutdown_receiver();
  auto livekit = WatchFlag::create(false);
  int woken = 0;
  livekit->on_change([&] { ++woken; });
  h.state().services().set_livekit_stop(livekit);
  EXPECT_FALSE(h.state().shutting_down());
  h.state().shutdown();
  // A repeated shutdown is allowed. The callback count below is required to be at least one, so
  // the test does not promise one wake-up per shutdown.
  h.state().shutdown();
  EXPECT_TRUE(h.state().shutting_down());
  EXPECT_TRUE(early.changed()) << "a watcher taken before shutdown missed it";
  EXPECT_TRUE(h.shutdown_watcher().changed()) << "the watcher returned at construction missed it";
  auto late = h.state().shutdown_receiver();
  EXPECT_TRUE(late.value()) << "a watcher taken after shutdown reads false";
  // A new receiver starts from the current value, so code that starts after shutdown has to read
  // value() instead of waiting for a change.
  EXPECT_FALSE(late.changed()) << "a new watcher counts the current value as seen";
  EXPECT_TRUE(livekit->value()) << "the LiveKit stop signal was not raised";
  EXPECT_GE(woken, 1);
}

TEST(ServerState, logs_a_livekit_change_once) {
  StateHarness h;
  log::Capture capture;
  h.state().services().set_livekit_up(true);
  h.state().services().set_livekit_up(true);
  EXPECT_TRUE(h.state().services().livekit_up());
  h.state().services().set_livekit_up(false);
  // Up, up again and down make three calls but two changes, hence two lines.
  EXPECT_EQ(capture.count("livekit endpoint changed state"), 2u) << "an unchanged value logged";
}

TEST(ServerState, prefers_a_run_time_admin_verifier_over_the_configuration) {
  Config config = Config::defaults();
  config.admin.enabled = false;
  // The text cannot be parsed, so reading the verifier gives an error until set_admin_verifier
  // supplies one, which also turns admin on although the configuration says disabled.
  config.admin.verifier_hex = "not hex";
  StateHarness h(config);
  EXPECT_FALSE(h.state().admin_enabled());
  auto from_config = h.state().admin_verifier();
  ASSERT_FALSE(from_config);
  EXPECT_EQ(from_config.error().message(), "verifier_hex is not hex");
  Verifier v{};
  v[0] = 7;
  h.state().set_admin_verifier(v);
  EXPECT_TRUE(h.state().admin_enabled());
  ASSERT_TRUE(h.state().admin_verifier());
  EXPECT_EQ(*h.state().admin_verifier(), v);
}

TEST(ServerState, says_why_mail_cannot_be_sent) {
  struct Case {
    bool enabled;
    std::string smtp_url;
    std::string from;
    std::string mode;
    std::optional<std::string> refusal;
  };
  // The rows fix the order of the checks: enabled first, then smtp_url, then from. The second row
  // has a bad from as well, yet the refusal names smtp_url, whose two spaces count as empty.
  const Case cases[] = {
      {false, "smtp://x", "a@b", "recovery", "this server does not send email: the host has not enabled it"},
      {true, "  ", "no-at-sign", "recovery",
       "this server has email enabled but no smtp_url, so it cannot send mail"},
      {true, "smtp://x", "no-at-sign", "verify-only",
       "this server has email enabled but no usable [email] from address"},
      {true, "smtp://x", "a@b", "verify-only", std::nullopt},
  };
  for (const auto& c : cases) {
    Config config = Config::defaults();
    config.email.enabled = c.enabled;
    config.email.smtp_url = c.smtp_url;
    config.email.from = c.from;
    config.email.mode = c.mode;
    StateHarness h(config);
    const EmailAvailability got = h.state().email_availability();
    EXPECT_EQ(got.refusal, c.refusal) << "smtp_url \"" << c.smtp_url << "\", from \"" << c.from << "\"";
    EXPECT_EQ(got.usable, !c.refusal.has_value());
    EXPECT_EQ(got.enabled, c.enabled);
    EXPECT_EQ(got.recovery, c.mode == "recovery");
  }
}

TEST(ServerState, counts_uptime_on_the_monotonic_clock_and_loads_role_colours) {
  StateHarness h;
  h.clock().advance(std::chrono::milliseconds(61500));
  // 61500 ms is 61.5 s, and the half second is dropped.
  EXPECT_EQ(h.state().uptime_s(), 61u);
  EXPECT_EQ(h.state().permissions().role_colours(), h.store().roles().role_colours().value());
}

}  // namespace
}  // namespace harbek::server

namespace harbek::server {
namespace {

TEST(Notifier, keeps_one_signal_for_a_worker_that_was_not_waiting) {
  Notifier wake;
  int resumed = 0;
  wake.notify();
  wake.notify();
  // Both signals came before this wait and merged into one, so it runs at once and uses the signal
  // up; the next wait stays parked until a fresh notify.
  wake.wait([&] { ++resumed; });
  EXPECT_EQ(resumed, 1) << "a pending signal did not resume the wait at once";
  wake.wait([&] { ++resumed; });
  EXPECT_EQ(resumed, 1) << "two signals were kept";
  wake.notify();
  EXPECT_EQ(resumed, 2) << "the waiting worker was not resumed";
  wake.notify();
  EXPECT_EQ(resumed, 2) << "a finished wait was resumed again";
}

TEST(WatchFlag, a_dropped_subscription_is_no_longer_called) {
  auto flag = WatchFlag::create(false);
  auto watcher = flag->watch();
  int calls = 0;
  {
    // The registration lasts as long as this object, so the closing brace ends it before the flag
    // is set again.
    auto subscription = watcher.subscribe([&] { ++calls; });
    flag->set(true);
    EXPECT_EQ(calls, 1);
  }
  flag->set(true);
  EXPECT_EQ(calls, 1) << "a callback ran after its subscription was dropped";
}

}  // namespace
}  // namespace harbek::server
