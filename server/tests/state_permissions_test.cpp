/*
 * Checks that the permission view the server state answers from gives the same masks as the
 * store's own resolution, and that code built on it (channel lists, broadcasts, ranks, role lists
 * and colours) behaves as callers expect. Tests write rows straight into the store, so they must
 * run reload() before asking the view, which otherwise keeps answering from its last load. A view
 * that failed to load grants nothing, not even to the superadmin. The channel tests share the Room
 * fixture, in which bob is denied sight of the text channel and alice is not.
 */
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/channel_view.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_role;
using testing_support::add_user;
using testing_support::break_table;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::set_override;
using testing_support::StateHarness;

constexpr std::uint64_t kView = Permission::VIEW_CHANNELS;
constexpr std::uint64_t kSend = Permission::SEND_MESSAGES;

// Random roles, tiers, held roles (some pointing at missing roles or users) and overrides, written through the
// store; the view must then answer every question exactly as the store's own resolution does.
TEST(PermissionView, agrees_with_the_store_on_every_user_and_channel_for_random_permission_sets) {
  // The seeds are fixed and mt19937_64 yields the same sequence everywhere, so the seed printed
  // with a failure is enough to replay it.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    StateHarness h;
    Store& store = h.store();
    std::mt19937_64 rng(seed);
    // Keeps only known permission bits and leaves ADMINISTRATOR out, so among the random masks
    // that bit appears just where the role loop adds it.
    auto bits = [&] { return rng() & Permission::ALL & ~Permission::ADMINISTRATOR; };

    std::vector<std::uint32_t> users;
    for (std::uint32_t u = 0; u < 40; ++u) {
      users.push_back(add_user(store, u + 1));
    }
    // The three built-in ids take indexes 0 to 2, so roles[4] further down is the second random
    // role, "role 1".
    std::vector<std::uint64_t> roles = {kEveryoneRoleId, kMemberRoleId, kAdminRoleId};
    for (int r = 0; r < 8; ++r) {
      // Now and then a role that carries ADMINISTRATOR.
      const std::uint64_t perms = rng() % 10 == 0 ? bits() | Permission::ADMINISTRATOR : bits();
      roles.push_back(add_role(store, "role " + std::to_string(r), perms));
    }
    // The everyone role gets a random mask as well, so the comparison does not rest on its
    // defaults.
    ASSERT_TRUE(
        store.roles().update_role(kEveryoneRoleId, std::nullopt, std::nullopt, std::nullopt, std::nullopt, bits()));
    for (std::uint32_t u : users) {
      // Gives tiers 1 to 4. The tier check at the end asks for 0 to 5, so it also covers a tier
      // below and one above those handed out here.
      ASSERT_TRUE(store.roles().set_role(u, 1 + rng() % 4));
      std::vector<std::uint64_t> held;
      // Picks zero to three roles with replacement. The same role can come up twice, so
      // set_member_roles has to accept a list with duplicates.
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        held.push_back(roles[rng() % roles.size()]);
      }
      ASSERT_TRUE(store.roles().set_member_roles(u, held).has_value());
    }
    // Held-role rows the store's writers would refuse: a user that does not exist, a role that does not.
    ASSERT_TRUE(StoreTestAccess::conn(store).exec("INSERT INTO member_roles (user, role) VALUES (5000, " +
                                                  std::to_string(roles[4]) + "), (" + std::to_string(users[3]) +
                                                  ", 777)"));
    std::vector<std::uint64_t> channels;
    for (int c = 0; c < 12; ++c) {
      // Every third channel, indexes 0, 3, 6 and 9, is voice; the other eight are text.
      channels.push_back(add_channel(store, c % 3 == 0 ? ChannelKind::voice : ChannelKind::text,
                                     "channel " + std::to_string(c)));
    }
    for (std::uint64_t c : channels) {
      // Leaves a channel with zero to six override draws, so channels without overrides are
      // compared too.
      for (int o = static_cast<int>(rng() % 7); o > 0; --o) {
        const std::uint64_t allow = bits();
        // Removes the allowed bits from the denied ones, so no row both allows and denies a bit.
        // With allow 0110 and a raw deny of 0011, deny becomes 0001.
        const std::uint64_t deny = bits() & ~allow;
        if (rng() % 3 == 0) {
          // A third of the draws target a member and a fifth of those go to the stray user, about
          // one in fifteen overall. The same channel can draw it twice, hence OR REPLACE: a second
          // row with the same key overwrites the first and does not fail the insert.
          if (rng() % 5 == 0) {
            // An override row the store's writers would refuse: a user that does not exist.
            ASSERT_TRUE(StoreTestAccess::conn(store).exec(
                "INSERT OR REPLACE INTO channel_overrides (channel, kind, target, allow, deny) VALUES (" +
                std::to_string(c) + ", 1, 5000, " + std::to_string(allow) + ", " + std::to_string(deny) + ")"));
          } else {
            set_override(store, c, OverrideKind::member, users[rng() % users.size()], allow, deny);
          }
        } else {
          set_override(store, c, OverrideKind::role, roles[rng() % roles.size()], allow, deny);
        }
      }
    }
    // Everything above bypassed the state, so without this reload the view would still describe
    // the store as it was before these writes.
    ASSERT_TRUE(run_awaitable(h.state().permissions().reload()));
    const auto view = h.state().permissions().view();
    // Checked before any mask, because a failed view answers 0 and the comparisons below would
    // then report mismatches in place of the cause.
    ASSERT_FALSE(view->failure()) << view->failure()->report();

    std::vector<std::uint32_t> everyone = users;
    everyone.push_back(5000);  // no user row, stray held role
    everyone.push_back(6000);  // nothing at all
    std::vector<std::uint64_t> all_channels = channels;
    all_channels.push_back(999);  // no such channel
    // Covers 42 users and 13 channels, which makes 546 pairs for each seed, including the pairs
    // where the user, the channel or both do not exist.
    for (std::uint32_t u : everyone) {
      auto base = store.permissions().base_mask(u);
      ASSERT_TRUE(base) << base.error().report();
      EXPECT_EQ(h.state().permissions().base_mask(u), base->mask) << "seed " << seed << ": base mask of user " << u;
      for (std::uint64_t c : all_channels) {
        auto mask = store.permissions().member_mask(c, u);
        ASSERT_TRUE(mask) << mask.error().report();
        EXPECT_EQ(h.state().permissions().member_mask(c, u), *mask)
            << "seed " << seed << ": user " << u << " in channel " << c;
        // The yes-or-no answer must follow the VIEW_CHANNELS bit of the very mask just compared.
        EXPECT_EQ(h.state().permissions().user_may_view(c, u), (*mask & kView) != 0) << "seed " << seed;
      }
    }
    for (std::uint64_t c : all_channels) {
      for (std::uint64_t tier = 0; tier <= 5; ++tier) {
        auto mask = store.permissions().tier_mask(c, tier);
        ASSERT_TRUE(mask) << mask.error().report();
        EXPECT_EQ(view->tier_mask(c, tier), *mask) << "seed " << seed << ": tier " << tier << " in channel " << c;
      }
    }
  }
}

TEST(PermissionView, answers_from_the_last_reload_and_sees_a_write_once_reloaded) {
  StateHarness h;
  add_owner(h);
  const std::uint32_t user = add_user(h.store(), 1);
  const std::uint64_t channel = add_channel(h.store(), ChannelKind::text, "general");
  EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
  ASSERT_TRUE(h.state().permissions().user_may_view(channel, user));

  // Allows nothing and denies VIEW_CHANNELS to this one user. The view still holds the first load,
  // so the answer may change only after the second reload.
  set_override(h.store(), channel, OverrideKind::member, user, 0, kView);
  EXPECT_TRUE(h.state().permissions().user_may_view(channel, user)) << "the view changed without a reload";
  EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
  EXPECT_FALSE(h.state().permissions().user_may_view(channel, user)) << "a reload missed the override";
  EXPECT_EQ(h.state().permissions().member_mask(channel, user), h.store().permissions().member_mask(channel, user).value());
}

TEST(PermissionView, is_loaded_when_the_state_is_created) {
  StateHarness first;
  const std::uint32_t owner = add_owner(first);
  // A second state over the same database file loads what the first one's store wrote.
  auto store = Store::open(first.dir().db(), 5000).value();
  // No reload() follows, so the owner's full mask below can only come from a load done inside
  // create(). The first harness stays in scope because its directory holds the database file
  // opened here.
  auto [state, watcher] = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, store);
  EXPECT_FALSE(state->permissions().view()->failure());
  EXPECT_EQ(state->permissions().base_mask(owner), Permission::ALL) << "the owner's tier was not in the view";
}

TEST(PermissionView, keeps_the_newer_view_when_an_older_load_is_installed_late) {
  StateHarness h;
  const std::uint32_t owner = add_owner(h);
  // Both loads read the same rows, so they differ only in generation: the later load has the
  // higher number, and install() goes by that order and not by the order of the calls.
  PermissionView older = PermissionView::load(h.store());
  PermissionView newer = PermissionView::load(h.store());
  const std::uint64_t newest = newer.generation();
  ASSERT_LT(older.generation(), newest);
  h.state().permissions().install(std::move(newer));
  // A failed view made now counts as later than both loads, so it replaces the good one. Otherwise
  // the server would go on granting from permissions it can no longer read.
  h.state().permissions().install(PermissionView::failed(Error("stale")));
  EXPECT_NE(h.state().permissions().view()->generation(), newest) << "a later failure must still replace the view";
  EXPECT_EQ(h.state().permissions().base_mask(owner), 0u);
  // This load predates the installed failure, so install() must drop it. If it were accepted, a
  // slow reload that finishes last could bring back permissions that have since been revoked.
  h.state().permissions().install(std::move(older));
  EXPECT_TRUE(h.state().permissions().view()->failure()) << "an older view replaced a newer one";
}

TEST(PermissionView, refuses_everything_when_it_cannot_be_loaded) {
  StateHarness h;
  const std::uint32_t owner = add_owner(h);
  const std::uint32_t user = add_user(h.store(), 1);
  const std::uint64_t channel = add_channel(h.store(), ChannelKind::text, "general");
  EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
  ASSERT_TRUE(h.state().permissions().user_may_view(channel, user));

  break_table(h, "channel_overrides");
  // Capturing starts before the reload, so the count further down covers the reload and the mask
  // lookups after it.
  log::Capture capture;
  EXPECT_FALSE(run_awaitable(h.state().permissions().reload())) << "a reload without the override table succeeded";
  EXPECT_EQ(h.state().permissions().base_mask(owner), 0u) << "the superadmin kept a mask from an unreadable view";
  EXPECT_EQ(h.state().permissions().member_mask(channel, owner), 0u);
  EXPECT_EQ(h.state().permissions().member_mask(channel, user), 0u);
  // The test is whether the mask contains the asked bits. For no bits that holds even with an
  // empty mask, so a caller passing 0 is not protected by a failed view.
  EXPECT_TRUE(h.state().permissions().user_may(owner, 0)) << "asking for no bit is always granted";
  EXPECT_FALSE(h.state().permissions().user_may(owner, kView));
  EXPECT_EQ(capture.count("permission lookup failed; refusing"), 0u) << "masks are refused without a log";

  // Unlike base_mask, member_mask and user_may, this call logs its refusal. It is made once, so
  // exactly one warning is expected.
  EXPECT_FALSE(h.state().permissions().user_may_view(channel, user));
  std::vector<log::Record> refusals;
  for (auto& r : capture.records()) {
    if (r.message == "permission lookup failed; refusing") {
      refusals.push_back(r);
    }
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].level, log::Level::warn);
  EXPECT_EQ(refusals[0].field("channel"), std::to_string(channel));
  EXPECT_EQ(refusals[0].field("user"), std::to_string(user));
  // The error text names the load that failed, which the failed view carries along, and not the
  // lookup that was refused.
  EXPECT_EQ(refusals[0].field("error"), "loading the permission view");
}

TEST(PermissionView, a_state_built_without_create_refuses_until_loaded) {
  auto store = Store::in_memory(0).value();
  // The constructor alone loads nothing and starts with a failed view. Code that skips create()
  // has to call reload() itself before any permission is granted.
  ServerState state(Config::defaults(), ServerIdentity::generate(), std::nullopt, store, {}, steady_clock());
  EXPECT_TRUE(state.permissions().view()->failure());
  EXPECT_EQ(state.permissions().base_mask(1), 0u);
  EXPECT_FALSE(state.permissions().user_may_view(1, 1));
}

TEST(StatePermissions, user_may_wants_every_asked_bit) {
  StateHarness h;
  add_owner(h);
  const std::uint32_t user = add_user(h.store(), 1);
  // Narrows the everyone role to two bits, so the cases below know exactly what the user holds.
  ASSERT_TRUE(h.store().roles().update_role(kEveryoneRoleId, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            kView | kSend));
  EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
  struct Case {
    std::uint64_t bits;
    bool expected;
  };
  // The case with VIEW_CHANNELS and MANAGE_ROLES tells "all bits" from "some bit": the user holds
  // the first but not the second, so the answer is no.
  for (const Case& c : {Case{0, true}, Case{kView, true}, Case{kView | kSend, true},
                        Case{kView | Permission::MANAGE_ROLES, false}, Case{Permission::ADMINISTRATOR, false}}) {
    EXPECT_EQ(h.state().permissions().user_may(user, c.bits), c.expected) << "bits " << c.bits;
  }
}

TEST(StatePermissions, highest_position_ranks_the_superadmin_above_all_and_a_user_by_the_top_role_held) {
  StateHarness h;
  const std::uint32_t owner = add_owner(h);
  const std::uint32_t plain = add_user(h.store(), 1);
  const std::uint32_t ranked = add_user(h.store(), 2);
  const std::uint64_t low = add_role(h.store(), "low", 0);
  const std::uint64_t high = add_role(h.store(), "high", 0);
  // The role list is emptied explicitly, so the expected 0 does not depend on what add_user hands
  // out.
  ASSERT_TRUE(h.store().roles().set_member_roles(plain, std::vector<std::uint64_t>{}).has_value());
  // No reload follows these writes, yet the rank below reflects them: role positions are read from
  // the store on each call and not taken from the view.
  ASSERT_TRUE(h.store().roles().set_member_roles(ranked, std::vector<std::uint64_t>{low, high}).has_value());
  const std::uint64_t high_position = h.store().roles().role_by_id(high).value().value().position;

  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(owner)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(plain)), 0u) << "a user holding no role";
  // This user holds both roles, so the result must be the greater position and not the sum or the
  // first one found.
  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(ranked)), high_position);
  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(4242)), 0u) << "a user that does not exist";

  // The superadmin's rank does not need the role list and survives its loss. Everyone else drops
  // to 0, the lowest rank, so a read failure never raises anyone.
  break_table(h, "roles");
  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(owner)), std::numeric_limits<std::uint64_t>::max())
      << "the superadmin lost its rank with the role list";
  EXPECT_EQ(run_awaitable(h.state().permissions().highest_position(ranked)), 0u) << "an unreadable role list ranks 0";
}

// Sessions of the two users of `channels_for` tests; the voice channel is set per session.
struct Room {
  StateHarness h;
  std::uint32_t alice = 0;
  std::uint32_t bob = 0;
  std::uint64_t category = 0;
  std::uint64_t text = 0;
  std::uint64_t voice = 0;
  std::uint64_t dm = 0;

  Room() {
    add_owner(h);
    alice = add_user(h.store(), 1);
    bob = add_user(h.store(), 2);
    category = add_channel(h.store(), ChannelKind::category, "Lobby");
    text = add_channel(h.store(), ChannelKind::text, "general", category);
    voice = add_channel(h.store(), ChannelKind::voice, "Talk", category);
    dm = add_channel(h.store(), ChannelKind::dm, "dm");
    // The one difference between the two users: bob is denied VIEW_CHANNELS on the text channel,
    // and alice serves as the contrast.
    set_override(h.store(), text, OverrideKind::member, bob, 0, kView);
    // Has to come after the override, or the view would miss bob's denial. EXPECT is used because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    // The server reads the relay's channel view at start; these rows went straight into the store.
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
  }
};

// Returns a pointer into rows, so the vector must outlive it and stay unchanged. Null means the
// channel was not listed, which tests use to prove that a row was left out.
const core::Channel* find_row(const std::vector<core::Channel>& rows, std::uint64_t id) {
  for (const auto& r : rows) {
    if (r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

TEST(ChannelsFor, shows_categories_only_to_clients_that_understand_them_and_never_direct_messages) {
  Room room;
  // The last value of the viewer says whether its client understands categories; the same user
  // asks again below with it off.
  auto modern = run_awaitable(room.h.state().channels_for(ChannelViewer{room.alice, 2, true}));
  ASSERT_TRUE(modern) << modern.error().report();
  std::vector<std::uint64_t> ids;
  for (const auto& r : *modern) {
    ids.push_back(r.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{room.category, room.text, room.voice}))
      << "a category-aware client gets the category and no direct-message channel, in the store's order";
  EXPECT_EQ(find_row(*modern, room.text)->parent, room.category) << "the true parent was hidden";

  auto old = run_awaitable(room.h.state().channels_for(ChannelViewer{room.alice, 2, false}));
  ASSERT_TRUE(old);
  EXPECT_EQ(find_row(*old, room.category), nullptr) << "an old client got a category row";
  EXPECT_EQ(find_row(*old, room.dm), nullptr) << "an old client got a direct-message channel";
  ASSERT_NE(find_row(*old, room.text), nullptr);
  // The old client gets no category row, so the parent is sent as 0 and not as an id it could not
  // look up.
  EXPECT_EQ(find_row(*old, room.text)->parent, 0u) << "an old client saw a category parent";
}

TEST(ChannelsFor, counts_distinct_users_in_voice_and_every_authenticated_session_elsewhere) {
  Room room;
  const auto voice = static_cast<std::uint16_t>(room.voice);
  // Alice is in voice on two devices, bob is connected outside voice, and user 77 names the voice
  // channel but has not got past the greeting, so it counts nowhere.
  room.h.connect({.user = room.alice, .voice_channel = voice});
  room.h.connect({.user = room.alice, .voice_channel = voice});
  room.h.connect({.user = room.bob});
  room.h.connect({.user = 77, .phase = Phase::Greeted, .voice_channel = voice});
  room.h.state().voice().set_status(room.voice, room.alice, "planning");

  auto rows = run_awaitable(room.h.state().channels_for(ChannelViewer{room.bob, 2, true}));
  ASSERT_TRUE(rows) << rows.error().report();
  // Voice counts distinct authenticated users, here alice alone, so 1.
  EXPECT_EQ(find_row(*rows, room.voice)->members, 1u) << "one user on two devices counts once in voice";
  // Two sessions of alice and one of bob make 3. Bob counts although he may not view this channel,
  // so the number says nothing about who can read it.
  EXPECT_EQ(find_row(*rows, room.text)->members, 3u) << "a text channel counts every authenticated session";
  EXPECT_EQ(find_row(*rows, room.voice)->status, "planning");
  EXPECT_EQ(find_row(*rows, room.text)->status, "");
}

TEST(ChannelsFor, carries_each_viewers_own_permissions) {
  Room room;
  auto alice = run_awaitable(room.h.state().channels_for(ChannelViewer{room.alice, 2, true}));
  auto bob = run_awaitable(room.h.state().channels_for(ChannelViewer{room.bob, 2, true}));
  // Asks by tier with no user, so member overrides cannot apply and the row must carry the mask of
  // tier 1.
  auto tiered = run_awaitable(room.h.state().channels(1, true));
  ASSERT_TRUE(alice && bob && tiered);
  EXPECT_EQ(find_row(*alice, room.text)->perms,
            room.h.store().permissions().member_mask(room.text, room.alice).value());
  EXPECT_EQ(find_row(*bob, room.text)->perms, room.h.store().permissions().member_mask(room.text, room.bob).value());
  // Bob still gets a row for the channel he may not view. The denial shows only in the permission
  // bits, so a client has to check them and not rely on the row being absent.
  EXPECT_EQ(find_row(*bob, room.text)->perms & kView, 0u) << "the member override was not applied";
  EXPECT_EQ(find_row(*tiered, room.text)->perms, room.h.store().permissions().tier_mask(room.text, 1).value())
      << "a viewer without a user id gets its tier's mask";
}

TEST(ChannelsFor, returns_the_stores_error) {
  Room room;
  // Only the key table is broken; the channel record read below still loads. The builders must
  // return the error and not report the channels as having no key.
  break_table(room.h, "channel_keys");
  auto rows = run_awaitable(room.h.state().channels_for(ChannelViewer{room.alice, 2, true}));
  EXPECT_FALSE(rows) << "a list was built without the key table";
  auto row = run_awaitable(room.h.state().channel_row(
      room.h.store().channels().channel_by_id(room.text).value().value(), ChannelViewer{room.alice, 2, true}, 1, {}));
  EXPECT_FALSE(row) << "a row was built without the key table";
}

TEST(ChannelsFor, channel_row_builds_one_viewers_row) {
  Room room;
  const ChannelRecord text = room.h.store().channels().channel_by_id(room.text).value().value();
  // The 7 is a member count handed in by the caller and copied to the row; no session is connected
  // here. The set names the known categories, which is how the parent becomes 0 for a client that
  // does not understand them.
  auto row = run_awaitable(room.h.state().channel_row(text, ChannelViewer{room.bob, 2, false}, 7, {room.category}));
  ASSERT_TRUE(row) << row.error().report();
  EXPECT_EQ(row->id, room.text);
  EXPECT_EQ(row->parent, 0u);
  EXPECT_EQ(row->members, 7u);
  EXPECT_FALSE(row->has_key);
  EXPECT_EQ(row->perms & kView, 0u);
}

TEST(BroadcastChannel, gives_each_viewer_the_permissions_of_the_view) {
  Room room;
  auto alice = room.h.connect({.user = room.alice});
  auto bob = room.h.connect({.user = room.bob});
  const ChannelRecord text = room.h.store().channels().channel_by_id(room.text).value().value();
  // One call sends each session its own frame, with permissions worked out for that session's
  // user. A single shared frame would show bob the bits that alice has.
  ASSERT_TRUE(run_awaitable(room.h.state().broadcast_channel(2, text, 2)));
  auto a = frames_of<core::ChanEvent>(drain(*alice));
  auto b = frames_of<core::ChanEvent>(drain(*bob));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].channel->perms & kView, 0u);
  EXPECT_EQ(b[0].channel->perms & kView, 0u) << "bob's denial did not reach his row";
}

// A session appears on the roster only once its keys are set, so tests that want it listed call
// this after connecting.
void give_keys(Session& session) {
  session.with([](SessionState& s) {
    s.x25519_key = Key32{};
    s.ed25519_key = Key32{};
  });
}

TEST(Members, lists_one_entry_per_user_by_id) {
  StateHarness h;
  std::vector<std::shared_ptr<Session>> sessions;
  // User 9 connects twice and the ids arrive out of order, so the expected 3, 5, 9 checks both the
  // merging and the sorting.
  for (std::uint32_t user : {9u, 3u, 9u, 5u}) {
    auto s = h.connect({.user = user});
    give_keys(*s);
    sessions.push_back(s);
  }
  h.connect({.user = 4});  // no keys yet: not on the roster
  auto members = h.state().sessions().members();
  std::vector<std::uint32_t> ids;
  for (const auto& m : members) {
    ids.push_back(static_cast<std::uint32_t>(m.id));
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 5, 9}));
}

TEST(StateRoles, lists_the_stores_roles_and_nothing_when_they_cannot_be_read) {
  StateHarness h;
  add_role(h.store(), "Mods", kView);
  auto roles = run_awaitable(h.state().permissions().roles());
  // The three built-in roles plus the one added make four.
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(roles.front().name, "Mods") << "the highest position comes first";
  break_table(h, "roles");
  // A failed read comes back as an empty list and not as an error, so a caller cannot tell it from
  // a store without roles.
  EXPECT_TRUE(run_awaitable(h.state().permissions().roles()).empty());
}

TEST(RoleColours, set_role_colour_keeps_one_pair_per_tier_in_tier_order_and_zero_clears) {
  StateHarness h;
  // The second colour for tier 3 replaces the first, and tier 1 sorts ahead although it was set
  // later. That leaves 1 and 3; setting tier 1 to 0 then removes its pair, leaving 3 alone.
  h.state().permissions().set_role_colour(3, 0x00ff00);
  h.state().permissions().set_role_colour(1, 0x0000ff);
  h.state().permissions().set_role_colour(3, 0xff0000);
  EXPECT_EQ(h.state().permissions().role_colours(), (std::vector<RoleColourRow>{{1, 0x0000ff}, {3, 0xff0000}}));
  h.state().permissions().set_role_colour(1, 0);
  EXPECT_EQ(h.state().permissions().role_colours(), (std::vector<RoleColourRow>{{3, 0xff0000}}));
}

TEST(RoleColours, effective_role_colour_falls_back_to_the_nearest_tier_below) {
  const std::vector<RoleColourRow> low = {{1, 0x111111}, {2, 0x222222}};
  const std::vector<RoleColourRow> only_admin = {{3, 0x333333}};
  const std::vector<RoleColourRow> only_admin_guest = {{1, 0x111111}, {3, 0x333333}};
  struct Case {
    std::uint64_t tier;
    const std::vector<RoleColourRow>* table;
    std::optional<std::uint64_t> expected;
  };
  // The answer is the colour of the highest listed tier that is not above the asked one. Tier 9
  // with entries 1 and 2 takes the colour of 2; tier 2 with entries 1 and 3 skips 3 and takes 1;
  // tier 2 with only 3 has none.
  const Case cases[] = {
      {0, &low, std::nullopt},         {1, &low, 0x111111},          {2, &low, 0x222222},
      {3, &low, 0x222222},             {4, &low, 0x222222},          {9, &low, 0x222222},
      {2, &only_admin, std::nullopt},  {3, &only_admin, 0x333333},   {4, &only_admin, 0x333333},
      {2, &only_admin_guest, 0x111111}, {1, &only_admin, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_role_colour(c.tier, *c.table), c.expected) << "tier " << c.tier;
  }
  EXPECT_EQ(effective_role_colour(4, {}), std::nullopt);
}

TEST(Names, effective_name_prefers_a_trimmed_nickname_over_the_display_name) {
  struct Case {
    std::optional<std::string> nickname;
    std::string expected;
  };
  // A nickname of blanks trims to nothing and counts as unset, so nobody can end up with an
  // invisible name.
  const Case cases[] = {
      {std::nullopt, "Ada"}, {"", "Ada"}, {"   ", "Ada"}, {"  Countess  ", "Countess"}, {"Lovelace", "Lovelace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_name("Ada", c.nickname), c.expected) << "nickname '" << c.nickname.value_or("<none>") << "'";
  }
}

}  // namespace
}  // namespace harbek::server
