/*
 * Drives the limits on one source or one user: failed logins and their cool-off, token buckets,
 * the mail limit, timeouts, slow mode, and notices that wait for untold sends. Most tests build a
 * StateHarness, move its fake clock by hand and ask the state again. A login cool-off lives twice,
 * in memory on the fake clock and in the store as wall-clock seconds; the two clocks move apart,
 * so checks of stored ends allow a range. Tests of the map bound fill the maps through
 * AbuseLimitsTestAccess, then make an ordinary call that has to find room.
 */
#include "state/abuse.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/statements.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::run_awaitable;
using testing_support::StateHarness;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Runs the coroutine to its end and answers true when this very failure started a cool-off, not
// while one is merely running.
bool fail_login(ServerState& state, const std::string& ip) {
  return run_awaitable(state.abuse().note_auth_failure(ip));
}

// Seconds the source still has to wait, from memory or else from the store; 0 means it may try
// now.
std::uint64_t cool_off(ServerState& state, const std::string& ip) {
  return run_awaitable(state.abuse().auth_cool_off(ip));
}

// Fails `count` logins and answers how many of them started a cool-off.
int fail_logins(ServerState& state, const std::string& ip, int count) {
  int started = 0;
  for (int i = 0; i < count; ++i) {
    started += fail_login(state, ip) ? 1 : 0;
  }
  return started;
}

// Reads the entry behind the state's back, as Unix seconds. A failed read also fails the test,
// while a missing entry or a text that is no number just gives nothing.
std::optional<std::uint64_t> stored_end(Store& store, const std::string& ip) {
  auto value = store.state_get(cool_off_key(ip));
  EXPECT_TRUE(value) << (value ? "" : value.error().report());
  if (!value || !*value) {
    return std::nullopt;
  }
  return store_sql::parse_u64(**value);
}

// ---- failed logins and the cool-off

TEST(AuthCoolOff, the_twentieth_failure_in_an_hour_starts_a_900_second_cool_off_and_a_new_count) {
  StateHarness h;
  ServerState& state = h.state();
  // Nineteen failures are one short of the limit; asking for the cool-off after each also shows
  // that the question itself adds nothing to the count.
  for (int i = 1; i <= 19; ++i) {
    EXPECT_FALSE(fail_login(state, "203.0.113.7")) << "failure " << i << " started a cool-off";
    EXPECT_EQ(cool_off(state, "203.0.113.7"), 0u) << "after failure " << i;
  }
  // The stored end is taken from the real clock, which the test does not control. Reading that
  // clock before and after the call gives the two seconds between which the end must lie.
  const std::uint64_t before_s = now_unix_secs();
  EXPECT_TRUE(fail_login(state, "203.0.113.7")) << "the 20th failure started no cool-off";
  const std::uint64_t after_s = now_unix_secs();
  // The answer is the whole seconds left plus one. With 899.999 s left that is 899 + 1 = 900; at
  // the very instant of the start it would be 901.
  h.clock().advance(1ms);
  EXPECT_EQ(cool_off(state, "203.0.113.7"), 900u);

  const auto end = stored_end(h.store(), "203.0.113.7");
  ASSERT_TRUE(end) << "the cool-off was not persisted";
  EXPECT_GE(*end, before_s + 900);
  EXPECT_LE(*end, after_s + 900);

  // Starting a cool-off clears the count, so these 19 failures stay below the limit although 20
  // came before them. They are counted even though the first cool-off still runs.
  EXPECT_EQ(fail_logins(state, "203.0.113.7", 19), 0) << "the count did not start again after the cool-off";
  EXPECT_TRUE(fail_login(state, "203.0.113.7")) << "20 more failures started no second cool-off";
}

TEST(AuthCoolOff, counts_each_source_apart) {
  StateHarness h;
  // One failure short of the limit, so a count shared between addresses would tip over with the
  // single failure of the next address.
  EXPECT_EQ(fail_logins(h.state(), "203.0.113.7", 19), 0);
  EXPECT_FALSE(fail_login(h.state(), "203.0.113.8")) << "another address's failures were counted";
  EXPECT_EQ(cool_off(h.state(), "203.0.113.8"), 0u);
  EXPECT_EQ(cool_off(h.state(), "203.0.113.7"), 0u);
}

TEST(AuthCoolOff, answers_the_whole_seconds_left_plus_one_while_the_memory_cool_off_runs) {
  struct Case {
    std::chrono::nanoseconds since_start;
    std::uint64_t answer;
  };
  // After 450 s, 450 remain and the answer is 451. After 899.5 s the half second left counts as no
  // whole second, and the added one keeps the answer from being 0 while the cool-off still runs.
  const Case cases[] = {
      {1ms, 900},
      {450s, 451},
      {899s + 500ms, 1},
  };
  for (const auto& c : cases) {
    StateHarness h;
    ASSERT_EQ(fail_logins(h.state(), "198.51.100.1", 20), 1);
    h.clock().advance(c.since_start);
    EXPECT_EQ(cool_off(h.state(), "198.51.100.1"), c.answer)
        << std::chrono::duration<double>(c.since_start).count() << " s after the cool-off started";
  }
}

TEST(AuthCoolOff, forgets_a_failure_once_it_is_an_hour_old) {
  struct Case {
    std::chrono::seconds first_failure_age;
    bool twentieth_starts;
  };
  // At 3599 s the first failure still counts and the last makes 20. At exactly 3600 s it has
  // dropped out, which leaves 18 + 1 = 19 and no cool-off.
  const Case cases[] = {
      {3599s, true},
      {3600s, false},
  };
  for (const auto& c : cases) {
    StateHarness h;
    ASSERT_FALSE(fail_login(h.state(), "192.0.2.9"));
    // The other 18 failures come one second later, so that only the first one reaches the age of
    // an hour in the second case.
    h.clock().advance(1s);
    ASSERT_EQ(fail_logins(h.state(), "192.0.2.9", 18), 0);
    // One second has already passed since the first failure, so it is taken off to give that
    // failure the exact age named in the case.
    h.clock().advance(c.first_failure_age - 1s);
    EXPECT_EQ(fail_login(h.state(), "192.0.2.9"), c.twentieth_starts)
        << "with the first failure " << c.first_failure_age.count() << " s old";
  }
}

TEST(AuthCoolOff, falls_back_on_the_stored_end_once_the_memory_cool_off_is_over) {
  StateHarness h;
  ASSERT_EQ(fail_logins(h.state(), "203.0.113.7", 20), 1);
  // At exactly 900 s the cool-off in memory counts as over, which is what sends the next question
  // to the store.
  h.clock().advance(900s);
  // The wall clock has not moved with the fake one: the stored end is still ahead.
  const auto end = stored_end(h.store(), "203.0.113.7");
  ASSERT_TRUE(end);
  const std::uint64_t before_s = now_unix_secs();
  const std::uint64_t answer = cool_off(h.state(), "203.0.113.7");
  const std::uint64_t after_s = now_unix_secs();
  // The answer is the stored end minus the wall clock at some moment between the two readings. The
  // later reading therefore gives the smallest allowed answer and the earlier one the largest.
  EXPECT_GE(answer, *end - after_s);
  EXPECT_LE(answer, *end - before_s);
  // Asking is what clears the entry: a lookup that finds a cool-off over removes it from the map.
  EXPECT_FALSE(AbuseLimitsTestAccess::failures(h.state().abuse())->cool_offs.contains("203.0.113.7"))
      << "the cool-off found over was kept";
}

TEST(AuthCoolOff, answers_zero_once_memory_and_store_are_both_past) {
  StateHarness h;
  ASSERT_EQ(fail_logins(h.state(), "203.0.113.7", 20), 1);
  // The stored end would still lie ahead, since the real clock hardly moved. It is replaced with
  // one a second in the past, so that both sources are over.
  ASSERT_TRUE(h.store().state_set(cool_off_key("203.0.113.7"), std::to_string(now_unix_secs() - 1)));
  h.clock().advance(900s);
  EXPECT_EQ(cool_off(h.state(), "203.0.113.7"), 0u);
}

TEST(AuthCoolOff, a_new_state_on_the_same_store_answers_the_stored_remainder) {
  StateHarness h;
  ASSERT_EQ(fail_logins(h.state(), "2001:db8::7", 20), 1);
  const auto end = stored_end(h.store(), "2001:db8::7");
  ASSERT_TRUE(end);

  // A second Store on the same database file plays the restart. The new state begins with empty
  // maps and a clock of its own, so an answer other than 0 can come only from the stored end.
  auto reopened = Store::open(h.dir().db(), 5000);
  ASSERT_TRUE(reopened) << (reopened ? "" : reopened.error().report());
  FakeClock later_clock;
  auto [restarted, watcher] =
      ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *reopened, later_clock);
  const std::uint64_t before_s = now_unix_secs();
  const std::uint64_t answer = cool_off(*restarted, "2001:db8::7");
  const std::uint64_t after_s = now_unix_secs();
  EXPECT_GE(answer, *end - after_s) << "the restart lifted the cool-off";
  // The extra second belongs to the cool-off in memory. The stored remainder is a plain difference
  // of whole seconds, so the upper limit here is exact.
  EXPECT_LE(answer, *end - before_s) << "a restart adds the in-memory extra second";
  EXPECT_EQ(cool_off(*restarted, "2001:db8::8"), 0u) << "another address inherited the cool-off";
}

TEST(AuthCoolOff, reads_a_stored_end_only_as_unsigned_decimal_seconds_in_the_future) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t now_s;
    std::uint64_t left;
  };
  // One leading plus is accepted, but a minus, a second plus, spaces or an exponent make the text
  // count as no cool-off. The largest 64-bit number still reads, and one more overflows and counts
  // as nothing. An end equal to now leaves 0, so the subtraction never goes below zero.
  const Case cases[] = {
      {std::nullopt, 100, 0},
      {"900", 100, 800},
      {"+900", 100, 800},
      {"+900", 1000, 0},
      {"900", 900, 0},
      {"901", 900, 1},
      {"-5", 0, 0},
      {"x", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"++900", 0, 0},
      {" 900", 0, 0},
      {"900 ", 0, 0},
      {"9e2", 0, 0},
      {"18446744073709551615", 5, kMaxU64 - 5},
      {"18446744073709551616", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_cool_off_left(c.stored, c.now_s), c.left)
        << "stored " << (c.stored ? "\"" + *c.stored + "\"" : "nothing") << " at " << c.now_s;
  }
}

TEST(AuthCoolOff, a_state_reads_the_stored_texts_the_same_way) {
  StateHarness h;
  const std::uint64_t now_s = now_unix_secs();
  struct Case {
    std::string ip;
    std::string stored;
    bool counts;
  };
  // \"+900\" reads well as a number but means 900 seconds after the Unix epoch, long past on the
  // real clock, so it gives no cool-off here.
  const Case cases[] = {
      {"192.0.2.1", "+" + std::to_string(now_s + 500), true},
      {"192.0.2.2", std::to_string(now_s + 500), true},
      {"192.0.2.3", "+900", false},
      {"192.0.2.4", "-5", false},
      {"192.0.2.5", "x", false},
      {"192.0.2.6", "", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.store().state_set(cool_off_key(c.ip), c.stored));
    const std::uint64_t answer = cool_off(h.state(), c.ip);
    if (c.counts) {
      // The end was set 500 s ahead of a clock reading taken before the loop; two seconds of slack
      // allow for the real clock moving on during the test.
      EXPECT_GE(answer, 498u) << "stored \"" << c.stored << "\"";
      EXPECT_LE(answer, 500u) << "stored \"" << c.stored << "\"";
    } else {
      EXPECT_EQ(answer, 0u) << "stored \"" << c.stored << "\"";
    }
  }
}

TEST(AuthCoolOff, a_store_that_cannot_keep_the_cool_off_leaves_it_in_memory_and_warns) {
  StateHarness h;
  // Without this table both the write when the cool-off starts and the read after it is over fail,
  // so one step sets up both halves of the test.
  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec("DROP TABLE admin_state"));
  log::Capture capture;
  // The 20th failure must still answer true: the caller learns of the cool-off from this result,
  // whether or not it could be stored.
  EXPECT_EQ(fail_logins(h.state(), "203.0.113.7", 20), 1) << "a store failure hid the cool-off from the caller";
  const auto records = capture.records();
  const auto warned = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "could not persist the auth cool-off";
  });
  ASSERT_NE(warned, records.end()) << "the failed write was not logged";
  EXPECT_EQ(warned->level, log::Level::warn);
  EXPECT_TRUE(warned->field("error")) << "the log line carries no error";

  h.clock().advance(1ms);
  EXPECT_EQ(cool_off(h.state(), "203.0.113.7"), 900u) << "the memory cool-off did not stand";
  // Memory is over now, so the store is asked and cannot answer. The error ends in 0, which lets
  // the source log in again rather than shutting it out.
  h.clock().advance(900s);
  EXPECT_EQ(cool_off(h.state(), "203.0.113.7"), 0u) << "an unreadable store should count as no cool-off";
}

TEST(AuthCoolOff, keys_a_mapped_ipv4_client_and_its_ipv4_form_as_one_source) {
  StateHarness h;
  // Ten failures in the mapped form and nine in the dotted one make 19 for one client. The third
  // spelling, with the address in hex, adds the 20th.
  EXPECT_EQ(fail_logins(h.state(), "::ffff:203.0.113.7", 10), 0);
  EXPECT_EQ(fail_logins(h.state(), "203.0.113.7", 9), 0);
  EXPECT_TRUE(fail_login(h.state(), "::FFFF:cb00:7107")) << "the three forms of one client were counted apart";
  h.clock().advance(1ms);
  EXPECT_EQ(cool_off(h.state(), "203.0.113.7"), 900u);
  EXPECT_EQ(cool_off(h.state(), "::ffff:203.0.113.7"), 900u);
  EXPECT_TRUE(stored_end(h.store(), "203.0.113.7")) << "the stored key is not the dotted form";
  // Looking under the mapped text finds nothing, because the address is brought to one form before
  // the key is built.
  EXPECT_FALSE(stored_end(h.store(), "::ffff:203.0.113.7"));
}

TEST(AuthCoolOff, stores_an_ipv6_source_under_its_shortest_form) {
  StateHarness h;
  // Long groups and capital letters go in, and the entry is found under the short lower-case form;
  // two spellings of one address would otherwise get separate entries.
  ASSERT_EQ(fail_logins(h.state(), "2001:0DB8:0000:0000:0000:0000:0000:0001", 20), 1);
  EXPECT_TRUE(stored_end(h.store(), "2001:db8::1"));
}

TEST(AuthCoolOff, at_the_bound_drops_only_sources_without_a_recent_failure) {
  StateHarness h;
  ServerState& state = h.state();
  // Kept because the stale and the climbing entries are placed at different times counted from
  // here.
  const MonoTime start = h.clock().now();
  {
    // The handle lives only inside this block, so it is gone before fail_login works on the same
    // maps.
    auto failures = AbuseLimitsTestAccess::failures(state.abuse());
    // The loop adds two fewer than the bound; the emptied and the climbing source fill it exactly,
    // so the next new source has to make room.
    for (std::size_t i = 0; i + 2 < kLimitMapBound; ++i) {
      failures->failures.put("stale-" + std::to_string(i)) = {start};
    }
    failures->failures.put("emptied") = {};
    // These names are no addresses, and such text is kept unchanged as a key, so fail_login(state,
    // \"climbing\") further down reaches this very entry.
    failures->failures.put("climbing") = std::vector<MonoTime>(19, start + 1800s);
  }
  // The stale failures are now exactly an hour old and no longer count, while those of the
  // climbing source are 1800 s old and do. What remains is that source and the new one.
  h.clock().advance(3600s);
  EXPECT_FALSE(fail_login(state, "203.0.113.99"));
  {
    auto failures = AbuseLimitsTestAccess::failures(state.abuse());
    EXPECT_EQ(failures->failures.size(), 2u) << "idle sources were kept at the bound";
    EXPECT_TRUE(failures->failures.contains("climbing")) << "a live count was dropped";
  }
  // One more failure gives 20 only if all 19 placed above survived the pruning.
  EXPECT_TRUE(fail_login(state, "climbing")) << "pruning lost the 19 failures of a live source";
}

TEST(AuthCoolOff, below_the_bound_keeps_every_source) {
  StateHarness h;
  ServerState& state = h.state();
  {
    auto failures = AbuseLimitsTestAccess::failures(state.abuse());
    // One source fewer than the bound: the new one brings the map exactly to the bound, and
    // nothing is dropped although every list here is empty.
    for (std::size_t i = 0; i + 1 < kLimitMapBound; ++i) {
      failures->failures.put("stale-" + std::to_string(i)) = {};
    }
  }
  EXPECT_FALSE(fail_login(state, "203.0.113.99"));
  EXPECT_EQ(AbuseLimitsTestAccess::failures(state.abuse())->failures.size(), kLimitMapBound);
}

TEST(AuthCoolOff, at_the_bound_drops_only_cool_offs_that_are_over) {
  StateHarness h;
  ServerState& state = h.state();
  const MonoTime now = h.clock().now();
  {
    auto failures = AbuseLimitsTestAccess::failures(state.abuse());
    // One fewer than the bound, and the running cool-off below fills the map. An end equal to now
    // counts as over, so all of these may go.
    for (std::size_t i = 0; i + 1 < kLimitMapBound; ++i) {
      failures->cool_offs.put("over-" + std::to_string(i)) = now;
    }
    failures->cool_offs.put("running") = now + 10s;
  }
  ASSERT_EQ(fail_logins(state, "203.0.113.7", 20), 1);
  // The running cool-off and the one just started are left.
  EXPECT_EQ(AbuseLimitsTestAccess::failures(state.abuse())->cool_offs.size(), 2u);
  // The clock has not moved, so 10 whole seconds are left, plus the one that is added.
  EXPECT_EQ(cool_off(state, "running"), 11u) << "a running cool-off was dropped";
}

// ---- per-source and per-user buckets

struct BucketFamilyCase {
  const char* name;
  std::function<bool(ServerState&)> admit;
  int burst;
  // Time for one token to come back: 10 an hour make 360 s, 10 a minute 6 s, and 3 an hour 1200 s.
  std::chrono::seconds refill;
};

TEST(AbuseBuckets, a_fresh_key_gets_its_whole_burst_then_one_per_refill_period) {
  const BucketFamilyCase cases[] = {
      {"signups", [](ServerState& s) { return s.abuse().admit_new_account("203.0.113.7"); }, 10, 360s},
      {"lookups", [](ServerState& s) { return s.abuse().admit_account_lookup("203.0.113.7"); }, 10, 6s},
      {"support mails", [](ServerState& s) { return s.abuse().admit_support(42); }, 3, 1200s},
  };
  for (const auto& c : cases) {
    StateHarness h;
    for (int i = 1; i <= c.burst; ++i) {
      EXPECT_TRUE(c.admit(h.state())) << c.name << ": call " << i << " of the burst was refused";
    }
    EXPECT_FALSE(c.admit(h.state())) << c.name << ": the call past the burst was admitted";
    // The refusals before this point must cost nothing: a bucket that went into debt would not
    // have a whole token ready after one refill period.
    h.clock().advance(c.refill - 1s);
    EXPECT_FALSE(c.admit(h.state())) << c.name << ": admitted before a whole token came back";
    // The extra millisecond takes the time just past the full period, so that rounding in the
    // fractional tokens does not decide the result. It brings far less than a second token, which
    // the last check relies on.
    h.clock().advance(1s + 1ms);
    EXPECT_TRUE(c.admit(h.state())) << c.name << ": no token came back after one refill period";
    EXPECT_FALSE(c.admit(h.state())) << c.name << ": more than one token came back";
  }
}

TEST(AbuseBuckets, the_eleventh_signup_within_the_hour_is_refused) {
  StateHarness h;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(h.state().abuse().admit_new_account("198.51.100.4"));
  }
  EXPECT_FALSE(h.state().abuse().admit_new_account("198.51.100.4"));
  // The same instant and the same call, so only the address can explain the different answer.
  EXPECT_TRUE(h.state().abuse().admit_new_account("198.51.100.5")) << "another address shared the bucket";
}

TEST(AbuseBuckets, counts_support_mails_per_user_not_per_address) {
  StateHarness h;
  // The second user starts after the first one's bucket is empty; a bucket common to all users
  // would refuse user 8 at once.
  for (std::uint32_t user : {7u, 8u}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(h.state().abuse().admit_support(user)) << "user " << user << " mail " << i + 1;
    }
    EXPECT_FALSE(h.state().abuse().admit_support(user)) << "user " << user << " got a fourth mail";
  }
}

TEST(AbuseBuckets, keys_a_mapped_ipv4_client_and_its_ipv4_form_as_one_source) {
  struct Case {
    const char* name;
    std::function<bool(ServerState&, std::string_view)> admit;
  };
  const Case cases[] = {
      {"signups", [](ServerState& s, std::string_view ip) { return s.abuse().admit_new_account(ip); }},
      {"lookups", [](ServerState& s, std::string_view ip) { return s.abuse().admit_account_lookup(ip); }},
  };
  for (const auto& c : cases) {
    StateHarness h;
    // Five rounds of two calls use the burst of 10 exactly. With a bucket for each form, five
    // tokens would be left in both and the checks below would pass the calls.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(c.admit(h.state(), "::ffff:203.0.113.7")) << c.name;
      ASSERT_TRUE(c.admit(h.state(), "203.0.113.7")) << c.name;
    }
    EXPECT_FALSE(c.admit(h.state(), "::ffff:203.0.113.7")) << c.name << ": the two forms had a bucket each";
    EXPECT_FALSE(c.admit(h.state(), "203.0.113.7")) << c.name << ": the two forms had a bucket each";
  }
}

TEST(AbuseBuckets, at_the_bound_a_new_key_drops_the_full_buckets_and_keeps_a_drained_one) {
  // Key i of a family's map; the new key is one that was never filled in.
  struct Family {
    const char* name;
    double burst;
    double rate;
    // These functions hide the different key types of the three maps, text for addresses and a
    // number for users, so that one loop can test them all.
    std::function<void(ServerState&, std::size_t, TokenBucket)> put;
    std::function<bool(ServerState&)> admit_new;
    std::function<bool(ServerState&, std::size_t)> holds;
    std::function<std::size_t(ServerState&)> size;
  };
  const auto address = [](std::size_t i) { return "src-" + std::to_string(i); };
  const Family families[] = {
      {"signups", 10.0, 10.0 / 3600.0,
       [&](ServerState& s, std::size_t i, TokenBucket b) {
         AbuseLimitsTestAccess::signup_limits(s.abuse())->place(address(i), [&] { return b; });
       },
       [](ServerState& s) { return s.abuse().admit_new_account("203.0.113.7"); },
       [&](ServerState& s, std::size_t i) {
         return AbuseLimitsTestAccess::signup_limits(s.abuse())->contains(address(i));
       },
       [](ServerState& s) { return AbuseLimitsTestAccess::signup_limits(s.abuse())->size(); }},
      {"lookups", 10.0, 10.0 / 60.0,
       [&](ServerState& s, std::size_t i, TokenBucket b) {
         AbuseLimitsTestAccess::lookup_limits(s.abuse())->place(address(i), [&] { return b; });
       },
       [](ServerState& s) { return s.abuse().admit_account_lookup("203.0.113.7"); },
       [&](ServerState& s, std::size_t i) {
         return AbuseLimitsTestAccess::lookup_limits(s.abuse())->contains(address(i));
       },
       [](ServerState& s) { return AbuseLimitsTestAccess::lookup_limits(s.abuse())->size(); }},
      {"support mails", 3.0, 3.0 / 3600.0,
       [](ServerState& s, std::size_t i, TokenBucket b) {
         // User ids start at 1 here, so entry i belongs to user i + 1.
         AbuseLimitsTestAccess::support_limits(s.abuse())->place(static_cast<std::uint32_t>(i + 1), [&] { return b; });
       },
       [](ServerState& s) { return s.abuse().admit_support(100000); },
       [](ServerState& s, std::size_t i) {
         return AbuseLimitsTestAccess::support_limits(s.abuse())->contains(static_cast<std::uint32_t>(i + 1));
       },
       [](ServerState& s) { return AbuseLimitsTestAccess::support_limits(s.abuse())->size(); }},
  };
  struct Count {
    std::size_t present;
    std::size_t after;
  };
  // One below the bound, the new key just fills the map and nothing goes. At the bound the
  // untouched buckets go, since a full bucket limits no more than a fresh one would, and two stay:
  // the drained one and the new one.
  const Count counts[] = {
      {kLimitMapBound - 1, kLimitMapBound},
      {kLimitMapBound, 2},
  };
  for (const auto& family : families) {
    for (const auto& count : counts) {
      StateHarness h;
      const MonoTime now = h.clock().now();
      TokenBucket drained(family.rate, family.burst, now);
      // A single token taken is enough to tell this bucket from the full ones.
      ASSERT_TRUE(drained.try_take(1.0, now));
      // The drained bucket is placed first and so is the oldest entry; dropping by age instead of
      // by content would lose it.
      family.put(h.state(), 0, drained);
      for (std::size_t i = 1; i < count.present; ++i) {
        family.put(h.state(), i, TokenBucket(family.rate, family.burst, now));
      }
      // Long enough for the drained bucket to be full again: it stays, judged by what it stored.
      h.clock().advance(2h);
      EXPECT_TRUE(family.admit_new(h.state())) << family.name;
      EXPECT_EQ(family.size(h.state()), count.after) << family.name << " with " << count.present << " present";
      // Asked after the admit call, because adding the new key is what sets off the pruning.
      EXPECT_TRUE(family.holds(h.state(), 0)) << family.name << ": the partly drained bucket was dropped";
    }
  }
}

// ---- the mail limit

TEST(MailLimit, refuses_a_second_mail_to_one_address_within_the_minute) {
  StateHarness h;
  EXPECT_TRUE(h.state().abuse().check_mail_limit("ab12", "203.0.113.7").allowed());
  // 20.5 s into the minute 39.5 s are left, and the decision carries the whole seconds, 39. The
  // next advance of 39.5 s completes the 60 s.
  h.clock().advance(20s + 500ms);
  // A different source address asks, so the refusal can come only from the mailbox key \"ab12\"
  // that both calls share.
  const MailDecision refused = h.state().abuse().check_mail_limit("ab12", "198.51.100.4");
  EXPECT_EQ(refused, (MailDecision{MailDecision::Kind::AddressPerMinute, 39}));
  h.clock().advance(39s + 500ms);
  EXPECT_TRUE(h.state().abuse().check_mail_limit("ab12", "198.51.100.4").allowed());
}

TEST(MailLimit, keys_a_mapped_ipv4_client_and_its_ipv4_form_as_one_source) {
  StateHarness h;
  // Every mail has a key of its own, so the limit for one address never applies, and the two forms
  // of the source take turns. All 30 must count together for the next mail to be refused.
  for (int i = 0; i < 30; ++i) {
    const char* source = i % 2 == 0 ? "::ffff:203.0.113.7" : "203.0.113.7";
    ASSERT_TRUE(h.state().abuse().check_mail_limit("key-" + std::to_string(i), source).allowed()) << "mail " << i + 1;
  }
  const MailDecision refused = h.state().abuse().check_mail_limit("key-fresh", "::ffff:203.0.113.7");
  EXPECT_EQ(refused.kind, MailDecision::Kind::SourcePerHour) << "the two forms of one client were counted apart";
}

// ---- moderation timeouts

TEST(Timeouts, a_timeout_runs_until_its_end_and_is_over_at_it) {
  struct Case {
    std::uint64_t now_ms;
    std::uint64_t until;
  };
  constexpr std::uint64_t kEnd = 1'700'000'000'000;
  // The end itself is already outside the timeout: one millisecond before it the timeout still
  // runs, and at it the answer is 0.
  const Case cases[] = {
      {0, kEnd},
      {kEnd - 1, kEnd},
      {kEnd, 0},
      {kEnd + 1, 0},
  };
  for (const auto& c : cases) {
    StateHarness h;
    h.state().abuse().note_timeout(9, kEnd);
    EXPECT_EQ(h.state().abuse().timeout_until(9, c.now_ms), c.until) << "at " << c.now_ms;
    EXPECT_EQ(h.state().abuse().is_timed_out(9, c.now_ms), c.until != 0) << "at " << c.now_ms;
    // timeout_until also removes an entry it finds over, so the map is looked at after the
    // questions above and not before.
    EXPECT_EQ(AbuseLimitsTestAccess::timeouts(h.state().abuse())->contains(9), c.until != 0)
        << "an entry found over was kept, or a running one lost";
  }
}

TEST(Timeouts, an_end_of_zero_lifts_the_timeout) {
  StateHarness h;
  h.state().abuse().note_timeout(9, 5000);
  h.state().abuse().note_timeout(10, 5000);
  h.state().abuse().note_timeout(9, 0);
  EXPECT_EQ(h.state().abuse().timeout_until(9, 1000), 0u);
  EXPECT_EQ(h.state().abuse().timeout_until(10, 1000), 5000u) << "lifting one user's timeout lifted another's";
  // Zero erases and is never stored as an end, so lifting the timeout of user 11, who has none,
  // leaves the map with user 10 alone.
  h.state().abuse().note_timeout(11, 0);
  EXPECT_EQ(AbuseLimitsTestAccess::timeouts(h.state().abuse())->size(), 1u)
      << "lifting an absent timeout added an entry";
}

TEST(Timeouts, a_later_timeout_replaces_the_earlier_one) {
  StateHarness h;
  h.state().abuse().note_timeout(9, 5000);
  // The second end is earlier than the first, which shows that the newer call wins, not the longer
  // timeout; a moderator can shorten one.
  h.state().abuse().note_timeout(9, 3000);
  EXPECT_EQ(h.state().abuse().timeout_until(9, 1000), 3000u);
}

// ---- slow mode

TEST(SlowMode, waits_the_rest_of_the_interval_in_whole_seconds_rounded_up) {
  struct Case {
    const char* name;
    std::uint64_t interval_s;
    std::uint64_t last_ms;
    std::uint64_t now_ms;
    std::uint64_t wait_s;
  };
  constexpr std::uint64_t kT = 1'700'000'000'000;
  // The ready time is the last send plus the interval. After 10.5 s of 30, 19.5 s are left and
  // give 20; a clock 1 s behind gives 31. Near 2^64 both sum and product stop at the largest value
  // instead of wrapping: the last two rows leave 5000 ms and 1500 ms up to it, hence 5 and 2.
  const Case cases[] = {
      {"no slow mode", 0, kT, kT, 0},
      {"right after a send", 30, kT, kT, 30},
      {"10.5 s after a send", 30, kT, kT + 10'500, 20},
      {"1 ms before the end", 30, kT, kT + 29'999, 1},
      {"exactly at the end", 30, kT, kT + 30'000, 0},
      {"after the end", 30, kT, kT + 90'000, 0},
      {"a clock behind the send", 30, kT, kT - 1'000, 31},
      {"a ready time past 2^64", 10, kMaxU64 - 5'000, kMaxU64 - 5'000, 5},
      {"an interval past 2^64 ms", kMaxU64, 1'000, kMaxU64 - 1'500, 2},
  };
  for (const auto& c : cases) {
    StateHarness h;
    // The mark holds only the time of the send. The interval comes with each question, so a
    // changed slow mode applies to sends already made.
    h.state().abuse().note_slowmode_send(3, 9, c.last_ms);
    EXPECT_EQ(h.state().abuse().slowmode_wait(3, 9, c.interval_s, c.now_ms), c.wait_s) << c.name;
  }
}

TEST(SlowMode, marks_each_channel_and_user_apart) {
  StateHarness h;
  h.state().abuse().note_slowmode_send(3, 9, 1'000'000);
  // Asked at the instant of the send, so the whole interval is left; both neighbours below must
  // find no mark at all.
  EXPECT_EQ(h.state().abuse().slowmode_wait(3, 9, 30, 1'000'000), 30u);
  EXPECT_EQ(h.state().abuse().slowmode_wait(3, 10, 30, 1'000'000), 0u) << "another user inherited the mark";
  EXPECT_EQ(h.state().abuse().slowmode_wait(4, 9, 30, 1'000'000), 0u) << "another channel inherited the mark";
  // 20 s after the first send. Had the old mark been kept, 10 s would be left and not 30.
  h.state().abuse().note_slowmode_send(3, 9, 1'020'000);
  EXPECT_EQ(h.state().abuse().slowmode_wait(3, 9, 30, 1'020'000), 30u) << "a later send did not replace the mark";
}

// ---- what ends with a channel or a user, whose id is given again

// What is kept under channel 3 and user 9 ends with each; the same kept under channel 4 and user 10 stays.
TEST(ForgottenIds, a_channel_or_a_user_that_goes_leaves_nothing_to_the_next_holder_of_its_id) {
  struct Kept {
    const char* name;
    std::function<void(ServerState&, std::uint64_t channel, std::uint32_t user)> note;
    std::function<bool(ServerState&, std::uint64_t channel, std::uint32_t user)> holds;
    // These two say which event has to end the entry. A slow-mode mark belongs to a channel and a
    // user and ends with either; the others belong to a user and outlive a deleted channel.
    bool by_channel;
    bool by_user;
  };
  const auto drain_support = [](ServerState& s, std::uint64_t, std::uint32_t user) {
    // Ends at the first refusal; the fake clock stands still, so no token comes back while the
    // loop runs.
    while (s.abuse().admit_support(user)) {
    }
  };
  const Kept kept[] = {
      {"a slow-mode mark", [](ServerState& s, std::uint64_t channel, std::uint32_t user) {
         s.abuse().note_slowmode_send(channel, user, 1'000'000);
       },
       [](ServerState& s, std::uint64_t channel, std::uint32_t user) {
         return s.abuse().slowmode_wait(channel, user, 30, 1'000'000) != 0;
       },
       true, true},
      {"a timeout", [](ServerState& s, std::uint64_t, std::uint32_t user) { s.abuse().note_timeout(user, 5000); },
       [](ServerState& s, std::uint64_t, std::uint32_t user) { return s.abuse().timeout_until(user, 1000) != 0; },
       false, true},
      {"the relay's copy of a timeout",
       [](ServerState& s, std::uint64_t, std::uint32_t user) { s.abuse().note_timeout(user, 5000); },
       [](ServerState& s, std::uint64_t, std::uint32_t user) {
         // The media state keeps its own set of timed-out users, so clearing the entry in the
         // abuse limits alone would leave the relay still holding the old one.
         MediaState::Locked media(s.media());
         return media.timeouts().contains(user);
       },
       false, true},
      {"a drained support-mail bucket", drain_support,
       [](ServerState& s, std::uint64_t, std::uint32_t user) { return !s.abuse().admit_support(user); }, false, true},
  };
  struct Gone {
    const char* name;
    std::function<void(ServerState&)> forget;
    bool channel;
  };
  const Gone gones[] = {
      {"channel 3 deleted", [](ServerState& s) { s.abuse().forget_channel(3); }, true},
      {"user 9 erased", [](ServerState& s) { s.abuse().forget_user(9); }, false},
  };
  for (const Kept& k : kept) {
    for (const Gone& gone : gones) {
      StateHarness h;
      ServerState& state = h.state();
      // All four pairs of channel and user are noted, so that whatever is wrongly kept or wrongly
      // dropped shows in one of the checks below.
      for (const std::uint64_t channel : {3, 4}) {
        for (const std::uint32_t user : {9, 10}) {
          k.note(state, channel, user);
        }
      }
      gone.forget(state);
      const bool ends = gone.channel ? k.by_channel : k.by_user;
      // For the support-mail bucket this check takes a token itself. A user is asked at most
      // twice, and a fresh bucket holds three, so the second answer is not spoiled by the first.
      EXPECT_EQ(k.holds(state, 3, 9), !ends) << k.name << ", " << gone.name;
      EXPECT_EQ(k.holds(state, 4, 10), true) << k.name << ", " << gone.name << ": another channel's and user's went";
      // Deleting channel 3 must also end what user 10 has there, and leave user 9's entry in
      // channel 4. Erasing user 9 is the reverse: the entry in channel 4 goes and user 10's in
      // channel 3 stays.
      if (gone.channel) {
        EXPECT_EQ(k.holds(state, 3, 10), !ends) << k.name << ", " << gone.name << ": another user's in the channel";
        EXPECT_TRUE(k.holds(state, 4, 9)) << k.name << ", " << gone.name << ": the user's in another channel went";
      } else {
        EXPECT_EQ(k.holds(state, 4, 9), !ends) << k.name << ", " << gone.name << ": the user's in another channel";
        EXPECT_TRUE(k.holds(state, 3, 10)) << k.name << ", " << gone.name << ": another user's in the channel went";
      }
    }
  }
}

// ---- the hard bound: at the bound the oldest entry goes, every other entry keeps its limit

struct BoundCount {
  std::size_t present;
  std::size_t after;
  // Whether the first entry put in survives once the new one is added.
  bool oldest_kept;
};

// The bound is inclusive: a map one short of it takes the new entry and keeps them all, and only a
// map already at it gives up one, so the size afterwards is the bound in both rows.
constexpr BoundCount kBoundCounts[] = {
    {kLimitMapBound - 1, kLimitMapBound, true},
    {kLimitMapBound, kLimitMapBound, false},
};

TEST(ModerationMaps, at_the_bound_a_new_entry_evicts_the_oldest_and_the_others_stay_limited) {
  struct Map {
    const char* name;
    // The three functions take only a user id, and the slow-mode row uses channel 1 throughout, so
    // user ids alone tell the entries apart.
    std::function<void(ServerState&, std::uint32_t)> add;
    std::function<bool(ServerState&, std::uint32_t)> holds;
    std::function<std::size_t(ServerState&)> size;
  };
  const Map maps[] = {
      {"timeouts", [](ServerState& s, std::uint32_t user) { s.abuse().note_timeout(user, 5000); },
       [](ServerState& s, std::uint32_t user) {
         // The questions use the time 1000 against an end of 5000, so no timeout is over and
         // asking removes nothing that a later check needs.
         const bool limited = s.abuse().timeout_until(user, 1000) == 5000;
         MediaState::Locked media(s.media());
         // An entry evicted from the limits must leave the relay's copy too, so both have to agree
         // for evicted users as well as for kept ones.
         EXPECT_EQ(media.timeouts().contains(user), limited) << "the relay's copy of user " << user << " disagrees";
         return limited;
       },
       [](ServerState& s) { return AbuseLimitsTestAccess::timeouts(s.abuse())->size(); }},
      {"slow-mode marks", [](ServerState& s, std::uint32_t user) { s.abuse().note_slowmode_send(1, user, 1000); },
       [](ServerState& s, std::uint32_t user) { return s.abuse().slowmode_wait(1, user, 30, 1000) == 30; },
       [](ServerState& s) { return AbuseLimitsTestAccess::slowmode_marks(s.abuse()); }},
  };
  for (const auto& map : maps) {
    for (const auto& count : kBoundCounts) {
      StateHarness h;
      // Users are added in order of their ids, which makes user 1 the oldest entry and user 2 the
      // one that would go next if more than one were evicted.
      for (std::uint32_t user = 1; user <= count.present; ++user) {
        map.add(h.state(), user);
      }
      // This id has to lie beyond the filled ones, so the test needs kLimitMapBound to stay below
      // 100000.
      map.add(h.state(), 100000);
      EXPECT_TRUE(map.holds(h.state(), 100000)) << map.name << ": the new entry is missing";
      EXPECT_EQ(map.size(h.state()), count.after) << map.name << " with " << count.present << " entries present";
      EXPECT_EQ(map.holds(h.state(), 1), count.oldest_kept) << map.name << " with " << count.present << " present";
      EXPECT_TRUE(map.holds(h.state(), 2)) << map.name << ": an entry other than the oldest lost its limit";
      EXPECT_TRUE(map.holds(h.state(), static_cast<std::uint32_t>(count.present)))
          << map.name << ": the newest entry before the flood lost its limit";
    }
  }
}

TEST(AuthCoolOff, at_the_bound_with_no_idle_source_the_oldest_goes_and_a_climbing_count_stays) {
  for (const auto& count : kBoundCounts) {
    StateHarness h;
    ServerState& state = h.state();
    const MonoTime now = h.clock().now();
    {
      auto failures = AbuseLimitsTestAccess::failures(state.abuse());
      // All failures carry the present time, so no source is idle and age in the map is the only
      // ground left for choosing one.
      failures->failures.put("oldest") = {now};
      // The loop adds two fewer than the wanted number, as the oldest and the climbing source make
      // up the rest.
      for (std::size_t i = 0; i + 2 < count.present; ++i) {
        failures->failures.put("recent-" + std::to_string(i)) = {now};
      }
      failures->failures.put("climbing") = std::vector<MonoTime>(19, now);
    }
    EXPECT_FALSE(fail_login(state, "203.0.113.99"));
    {
      auto failures = AbuseLimitsTestAccess::failures(state.abuse());
      EXPECT_EQ(failures->failures.size(), count.after) << "with " << count.present << " sources present";
      EXPECT_EQ(failures->failures.contains("oldest"), count.oldest_kept) << "with " << count.present << " present";
      EXPECT_TRUE(failures->failures.contains("203.0.113.99")) << "the new source's failure was not counted";
    }
    // The 20th failure of this source. Clearing the whole map to make room, or evicting the newest
    // entry, would have cost it the 19 before.
    EXPECT_TRUE(fail_login(state, "climbing")) << "the bound cost a climbing count its 19 failures";
  }
}

TEST(AuthCoolOff, at_the_bound_with_every_cool_off_running_the_oldest_goes_and_the_others_stand) {
  for (const auto& count : kBoundCounts) {
    StateHarness h;
    ServerState& state = h.state();
    const MonoTime now = h.clock().now();
    {
      auto failures = AbuseLimitsTestAccess::failures(state.abuse());
      // Every entry ends at the same time, so the first to go is chosen by when it was put in and
      // not by when it would end.
      failures->cool_offs.put("oldest") = now + 10s;
      for (std::size_t i = 0; i + 2 < count.present; ++i) {
        failures->cool_offs.put("running-" + std::to_string(i)) = now + 10s;
      }
      failures->cool_offs.put("running") = now + 10s;
    }
    // The new source fails 20 times, but room among the cool-offs is needed only once, when the
    // last of them starts one.
    ASSERT_EQ(fail_logins(state, "203.0.113.7", 20), 1);
    {
      auto failures = AbuseLimitsTestAccess::failures(state.abuse());
      EXPECT_EQ(failures->cool_offs.size(), count.after) << "with " << count.present << " cool-offs present";
      EXPECT_EQ(failures->cool_offs.contains("oldest"), count.oldest_kept) << "with " << count.present << " present";
    }
    EXPECT_EQ(cool_off(state, "running"), 11u) << "a running cool-off other than the oldest was lifted";
    // No time has passed, so the full 900 s are left and the added second makes 901.
    EXPECT_EQ(cool_off(state, "203.0.113.7"), 901u) << "the new cool-off did not start";
  }
}

TEST(UntoldSends, a_timeouts_notice_waits_for_the_last_send_stored_before_it_and_only_for_its_own_member) {
  StateHarness h;
  AbuseLimits& abuse = h.state().abuse();
  std::vector<std::string> told;
  // With no send outstanding the callback runs inside this very call, before it returns.
  abuse.after_sends_told(7, [&] { told.push_back("7 with none untold"); });
  EXPECT_EQ(told, std::vector<std::string>{"7 with none untold"}) << "a notice with no send to wait for waited";

  told.clear();
  // The sends are counted, not just marked: two are noted, so one told send is not enough to
  // release the notice.
  abuse.note_send_untold(7);
  abuse.note_send_untold(7);
  abuse.after_sends_told(7, [&] { told.push_back("7"); });
  abuse.after_sends_told(8, [&] { told.push_back("8"); });
  // The notice for member 8 has gone out at once while that for member 7 still waits, so each
  // member has a count of its own.
  EXPECT_EQ(told, std::vector<std::string>{"8"}) << "another member's notice waited, or this one did not";
  abuse.note_send_told(7);
  EXPECT_EQ(told, std::vector<std::string>{"8"}) << "told before the last untold send went out";
  abuse.note_send_told(7);
  EXPECT_EQ(told, (std::vector<std::string>{"8", "7"})) << "the last send did not tell what waited for it";
  // One more told than untold. The count must stay at zero here; below zero or wrapped round, it
  // would hold back the next notice.
  abuse.note_send_told(7);
  abuse.after_sends_told(7, [&] { told.push_back("7 again"); });
  EXPECT_EQ(told.back(), "7 again") << "a send told once too often left the member waiting";
}

}  // namespace
}  // namespace harbek::server
