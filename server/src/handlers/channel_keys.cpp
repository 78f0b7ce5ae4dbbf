#include "handlers/channel_keys.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "crypto.h"
#include "handlers/checks.h"
#include "handlers/closings.h"
#include "handlers/roles.h"
#include "limits/permissions.h"
#include "log.h"
#include "runtime/blocking_pool.h"
#include "session/session.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channel_keys.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

namespace crypto = core::crypto;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kView = Permission::VIEW_CHANNELS;
// Epochs enter rotation proofs as 32-bit numbers.
constexpr std::uint64_t kLastEpoch = std::numeric_limits<std::uint32_t>::max();
// A client rotation may skip epochs, but only this far past every epoch the channel knows, and never onto
// the last one: however often members rotate, the server's own rotation after a removal still finds an
// epoch above all of theirs.
constexpr std::uint64_t kRotationReach = 16;

bool is_dm(const ChannelRecord& row) { return row.kind == static_cast<std::uint64_t>(ChannelKind::dm); }
bool is_category(const ChannelRecord& row) { return row.kind == static_cast<std::uint64_t>(ChannelKind::category); }

// A wire user id too wide for a stored one names nobody.
std::optional<std::uint32_t> as_user_id(std::uint64_t wire) {
  if (wire > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(wire);
}

std::string epoch_text(std::uint64_t channel, std::uint64_t epoch) {
  return "channel " + std::to_string(channel) + " epoch " + std::to_string(epoch);
}

void refuse_backward(Session& caller, std::uint64_t epoch, std::uint64_t before) {
  caller.reply_error(core::ErrorCode::invalid, "a rotation must move forward: epoch " + std::to_string(epoch) +
                                                   " does not follow epoch " + std::to_string(before));
}

std::size_t send_blob(ServerState& state, std::uint32_t user, core::KeyBlob blob) {
  return state.sessions().send_to_user(user, core::KeyBlobMsg{std::move(blob)});
}

// A member's copy of one epoch key: the one cached for it, or the custodian's still to be sealed to it.
struct KeySlot {
  std::optional<core::KeyBlob> cached;
  CustodianCopy custodian;
};

// What handing a member its keys needs, read in one store trip: its copies in order and, when one has to
// be sealed, its X25519 key.
struct HandOut {
  std::uint32_t user = 0;
  core::Bytes32 x25519{};
  std::vector<KeySlot> slots;
  // Each channel the slots come from, with its `VoiceState::deletes` as read before it was judged.
  std::map<std::uint64_t, std::uint64_t> deletes;
  // Judged by the permission view (a KEY_REQ's asker of a channel that is no DM): a copy is cached only while
  // the view lets the member see its channel, read in the step that caches it.
  bool by_view = false;

  // Whether the channel was deleted since it was judged; one never judged counts as deleted.
  bool closed(const VoiceState& voice, std::uint64_t channel) const {
    const auto found = deletes.find(channel);
    return found == deletes.end() || voice.deletes(channel) != found->second;
  }

  std::size_t to_seal() const {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const KeySlot& slot) { return !slot.cached; }));
  }
};

// Every epoch of the channel the custodian holds and the user is not denied, ascending. Runs on the
// store's thread.
Result<std::vector<KeySlot>> viewer_slots(Store& store, std::uint32_t user, std::uint64_t channel) {
  auto cached =
      HARBEK_TRY(store.channel_keys().keys_for_user_channel(user, channel), "reading a member's channel keys");
  std::map<std::uint64_t, const KeyRow*> by_epoch;
  for (const KeyRow& row : cached) {
    by_epoch.emplace(row.epoch, &row);
  }
  auto epochs =
      HARBEK_TRY(store.channel_keys().sealed_channel_epochs_for(channel), "reading the custodian's channel epochs");
  std::vector<KeySlot> slots;
  for (std::uint64_t epoch : epochs) {
    if (HARBEK_TRY(store.channel_keys().channel_key_denied(channel, epoch, user))) {
      continue;
    }
    if (auto found = by_epoch.find(epoch); found != by_epoch.end()) {
      slots.push_back(KeySlot{blob_from_row(*found->second), {}});
      continue;
    }
    auto sealed =
        HARBEK_TRY(store.channel_keys().sealed_channel_key(channel, epoch), "reading a custodian sealed channel key");
    if (sealed) {
      slots.push_back(KeySlot{std::nullopt, CustodianCopy{channel, epoch, std::move(*sealed)}});
    }
  }
  return slots;
}

// Reads the member's X25519 key when a slot has to be sealed to it. Runs on the store's thread.
Result<void> read_recipient(Store& store, HandOut& hand_out) {
  if (hand_out.to_seal() == 0) {
    return {};
  }
  auto member = HARBEK_TRY(store.users().user_by_id(hand_out.user), "looking up a key recipient");
  if (!member) {
    return fail("cannot hand a channel key to an unknown user");
  }
  hand_out.x25519 = member->x25519;
  return {};
}

// Runs `seal` off the store's thread: on the calling one for a single key, on the blocking pool for more.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> seal_off_the_store(ServerState& state, std::size_t keys, F seal) {
  if (keys <= 1) {
    co_return seal();
  }
  co_return co_await state.blocking_pool().run(std::move(seal));
}

// Caches the copies whose channels were not deleted since they were judged, and that the member still views
// when judged by the view; the others are refused.
Result<std::vector<bool>> cache_unclosed(const VoiceState& voice, const PermissionState& permissions, Store& store,
                                         const HandOut& hand_out, const std::vector<SealedCopy>& copies,
                                         std::uint64_t now_ms) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (!hand_out.closed(voice, copies[i].channel) &&
        (!hand_out.by_view || permissions.user_may_view(copies[i].channel, hand_out.user))) {
      open.push_back(i);
    }
  }
  if (open.size() == copies.size()) {
    return cache_copies(store, copies, now_ms);
  }
  std::vector<SealedCopy> kept;
  kept.reserve(open.size());
  for (const std::size_t i : open) {
    kept.push_back(copies[i]);
  }
  auto cached = HARBEK_TRY(cache_copies(store, kept, now_ms));
  std::vector<bool> stored(copies.size(), false);
  for (std::size_t k = 0; k < open.size(); ++k) {
    stored[open[k]] = cached[k];
  }
  return stored;
}

// The member's keys in slot order: cached copies as they are, the custodian's sealed to the member off
// the store's thread and cached in one transaction. A copy the cache refused is left out, and so is every
// copy of a channel deleted since it was judged: a delete counts itself in its own store step, and the old
// channel's key is neither cached under the id the next channel may take nor handed out after the delete.
boost::asio::awaitable<Result<std::vector<core::KeyBlob>>> hand_out_keys(ServerState& state, HandOut hand_out,
                                                                         std::uint64_t now_ms) {
  std::vector<CustodianCopy> unsealed;
  for (KeySlot& slot : hand_out.slots) {
    if (!slot.cached) {
      unsealed.push_back(std::move(slot.custodian));
    }
  }
  std::vector<SealedCopy> copies;
  std::vector<bool> stored;
  if (!unsealed.empty()) {
    auto sealed = co_await seal_to_member(state, std::move(unsealed), hand_out.user, hand_out.x25519);
    HARBEK_CO_CHECK(sealed);
    copies = std::move(*sealed);
    auto write = [&voice = state.voice(), &permissions = state.permissions(), &hand_out, &copies,
                  now_ms](Store& store) { return cache_unclosed(voice, permissions, store, hand_out, copies, now_ms); };
    auto written = co_await state.db().transaction(std::move(write));
    HARBEK_CO_CHECK(written);
    stored = std::move(*written);
  }
  std::vector<core::KeyBlob> blobs;
  blobs.reserve(hand_out.slots.size());
  std::size_t next = 0;
  for (KeySlot& slot : hand_out.slots) {
    if (slot.cached) {
      if (!hand_out.closed(state.voice(), slot.cached->channel)) {
        blobs.push_back(std::move(*slot.cached));
      }
    } else if (const std::size_t i = next++; stored[i] && !hand_out.closed(state.voice(), copies[i].channel)) {
      blobs.push_back(core::KeyBlob{copies[i].channel, copies[i].epoch, std::move(copies[i].wrapped), {}, {}, {}});
    }
  }
  co_return blobs;
}

// The answer a KEY_REQ gets; a copy still to be sealed comes as a hand-out of one slot.
struct KeyAnswer {
  enum class Kind : std::uint8_t { blob, denied, missing };
  Kind kind = Kind::missing;
  HandOut hand_out;
};

Result<KeyAnswer> read_key_request(Store& store, std::uint64_t channel, std::uint64_t epoch, std::uint32_t user) {
  if (HARBEK_TRY(store.channel_keys().channel_key_denied(channel, epoch, user))) {
    return KeyAnswer{KeyAnswer::Kind::denied, {}};
  }
  KeyAnswer answer{KeyAnswer::Kind::blob, HandOut{user, {}, {}}};
  if (auto cached = HARBEK_TRY(store.channel_keys().key_row_for(channel, epoch, user))) {
    answer.hand_out.slots.push_back(KeySlot{blob_from_row(*cached), {}});
    return answer;
  }
  auto sealed =
      HARBEK_TRY(store.channel_keys().sealed_channel_key(channel, epoch), "reading a custodian sealed channel key");
  if (!sealed) {
    return KeyAnswer{KeyAnswer::Kind::missing, {}};
  }
  answer.hand_out.slots.push_back(KeySlot{std::nullopt, CustodianCopy{channel, epoch, std::move(*sealed)}});
  HARBEK_TRY(read_recipient(store, answer.hand_out));
  return answer;
}

// What the store says of a publisher before its keys are taken.
struct PublisherStanding {
  bool channel_exists = false;
  std::uint64_t current_epoch = 0;
  // Whether the publisher was given the epoch it builds on: the old epoch of a rotation, the current
  // epoch of a plain publication.
  bool holds = false;
  std::uint64_t highest_epoch = 0;
};

Result<PublisherStanding> publisher_standing(Store& store, std::uint64_t channel, std::optional<std::uint64_t> old_epoch,
                                             std::uint32_t user) {
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  PublisherStanding standing;
  if (!row) {
    return standing;
  }
  standing.channel_exists = true;
  standing.current_epoch = row->epoch;
  auto holds = store.channel_keys().user_holds_epoch(channel, old_epoch.value_or(standing.current_epoch), user);
  auto highest = store.channel_keys().highest_channel_epoch(channel);
  if (!holds) {
    return tl::unexpected(std::move(holds.error()));
  }
  if (!highest) {
    return tl::unexpected(std::move(highest.error()));
  }
  standing.holds = *holds;
  standing.highest_epoch = *highest;
  return standing;
}

// One published copy headed for a member.
struct Publication {
  std::uint32_t user = 0;
  // The member's Ed25519 key as read before it was judged.
  core::Bytes32 ed25519{};
  core::Bytes wrapped;
};

// A denied member gets nothing, and neither does the next holder of an erased member's id; another member's
// stored copy is never replaced, so a publisher cannot swap somebody's key for one of its own. Its own copy it
// may replace.
Result<bool> copy_refused(Store& store, std::uint64_t channel, std::uint64_t epoch, std::uint32_t publisher,
                          const Publication& copy) {
  if (!HARBEK_TRY(still_holds_id(store, copy.user, copy.ed25519))) {
    return true;
  }
  auto denied = store.channel_keys().channel_key_denied(channel, epoch, copy.user);
  if (!denied || *denied || copy.user == publisher) {
    return denied;
  }
  return store.channel_keys().user_holds_epoch(channel, epoch, copy.user);
}

// What became of a publication's copies.
struct Stored {
  // A rotation whose epoch another rotation took since it was checked: nothing was stored.
  std::optional<std::uint64_t> overtaken_by;
  // Per copy, in order: whether it was stored.
  std::vector<bool> copies;
};

// Stores the copies the members may take, in order. Checking and writing in one store call keeps a
// concurrent publication from slipping between the two.
Result<Stored> store_publications(Store& store, std::uint64_t channel, std::uint64_t epoch,
                                             std::uint32_t publisher, const std::vector<Publication>& copies,
                                             std::optional<std::uint64_t> old_epoch,
                                             const std::optional<core::Bytes32>& new_key_hash,
                                             const std::optional<core::Bytes64>& proof, std::uint64_t now_ms) {
  std::optional<std::span<const std::uint8_t>> proof_bytes;
  if (proof) {
    proof_bytes = std::span<const std::uint8_t>(*proof);
  }
  Stored stored;
  if (old_epoch) {
    auto highest = HARBEK_TRY(store.channel_keys().highest_channel_epoch(channel));
    if (highest >= epoch) {
      stored.overtaken_by = highest;
      return stored;
    }
  }
  stored.copies.reserve(copies.size());
  for (const Publication& copy : copies) {
    auto refused = HARBEK_TRY(copy_refused(store, channel, epoch, publisher, copy));
    if (!refused) {
      if (auto put = store.channel_keys().put_channel_key(channel, epoch, copy.user, copy.wrapped, proof_bytes,
                                                          old_epoch, new_key_hash, now_ms);
          !put) {
        return tl::unexpected(std::move(put.error()));
      }
    }
    stored.copies.push_back(!refused);
  }
  return stored;
}

// Raises the channel's current epoch to `epoch` when it is below and the channel is still the one judged
// (`held`), and writes the audit row. Answers whether the epoch was raised.
Result<bool> close_publication(Store& store, std::uint64_t channel, std::uint64_t epoch, bool held,
                               std::uint32_t actor, std::string_view action, const std::string& detail,
                               std::uint64_t now_ms) {
  std::optional<ChannelRecord> row;
  if (held) {
    row = HARBEK_TRY(store.channels().channel_by_id(channel));
  }
  const bool raise = row && row->epoch < epoch;
  if (raise) {
    HARBEK_TRY(store.channels().set_channel_epoch(channel, epoch));
  }
  HARBEK_TRY(store.moderation().audit(actor, action, detail, now_ms));
  return raise;
}

// The first half of a server rotation: the new epoch is chosen and its key stored in one store call, so
// two rotations of one channel never pick the same epoch. The key comes minted and sealed to the custodian.
struct RotationPlan {
  std::uint64_t old_epoch = 0;
  std::uint64_t new_epoch = 0;
  Custodian::Key key{};
  std::vector<UserRecord> users;
};

Result<std::optional<RotationPlan>> plan_rotation(Store& store, std::uint64_t channel,
                                                  const Custodian::Minted& minted) {
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  if (!row) {
    return std::optional<RotationPlan>();
  }
  if (is_dm(*row)) {
    log::debug(kTarget, "a direct-message channel is not rotated", {{"channel", channel}});
    return std::optional<RotationPlan>();
  }
  auto held = HARBEK_TRY(store.channel_keys().sealed_channel_epochs_for(channel));
  if (held.empty()) {
    log::debug(kTarget, "no stored epoch to rotate", {{"channel", channel}});
    return std::optional<RotationPlan>();
  }
  // Above every epoch anybody may hold, not just the custodian's: a member's rotation may have gone higher,
  // and reusing its epoch would give two keys one number.
  auto highest = HARBEK_TRY(store.channel_keys().highest_channel_epoch(channel));
  if (highest >= kLastEpoch) {
    log::warn(kTarget, "channel epoch does not fit in 32 bits", {{"channel", channel}, {"old_epoch", highest}});
    return std::optional<RotationPlan>();
  }
  RotationPlan plan;
  plan.old_epoch = highest;
  plan.new_epoch = highest + 1;
  plan.key = minted.key;
  HARBEK_TRY(store.channel_keys().put_sealed_channel_key(channel, plan.new_epoch, minted.sealed),
             "storing a custodian sealed channel key");
  auto users = store.users().list_users();
  if (!users) {
    return tl::unexpected(std::move(users.error()));
  }
  plan.users = std::move(*users);
  return std::optional<RotationPlan>(std::move(plan));
}

// What a view gain hands over: nothing for a channel gone (or deleted since `deletes` was read) or a DM,
// else every epoch the user may hold, after lifting a denial of the current one. Runs on the store's thread.
Result<HandOut> read_gain(const VoiceState& voice, Store& store, std::uint64_t channel, std::uint64_t deletes,
                          std::uint32_t user) {
  HandOut out{user, {}, {}, {{channel, deletes}}};
  if (voice.deletes(channel) != deletes) {
    return out;
  }
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  // A DM's keys follow its membership, which no permission changes.
  if (!row || is_dm(*row)) {
    return out;
  }
  HARBEK_TRY(store.channel_keys().allow_channel_key(channel, row->epoch, user));
  out.slots = HARBEK_TRY(viewer_slots(store, user, channel));
  HARBEK_TRY(read_recipient(store, out));
  return out;
}

// Whether the view lets `user` see `channel`; nobody sees anything in a view that could not be read.
bool views(const PermissionView& view, std::uint64_t channel, std::uint32_t user) {
  return !view.failure() && (view.member_mask(channel, user) & kView) != 0;
}

}  // namespace

core::KeyBlob blob_from_row(const KeyRow& row) {
  core::KeyBlob blob{row.channel_id, row.epoch, row.wrapped, row.old_epoch, row.new_key_hash, std::nullopt};
  if (row.proof && row.proof->size() == std::tuple_size_v<core::Bytes64>) {
    core::Bytes64 proof{};
    std::copy(row.proof->begin(), row.proof->end(), proof.begin());
    blob.proof = proof;
  }
  return blob;
}

boost::asio::awaitable<Result<std::vector<SealedCopy>>> seal_to_member(ServerState& state,
                                                                       std::vector<CustodianCopy> copies,
                                                                       std::uint32_t user, core::Bytes32 x25519) {
  const Custodian custodian = Custodian::from_identity(state.identity());
  auto seal = [&custodian, &copies, user, &x25519]() -> Result<std::vector<SealedCopy>> {
    std::vector<SealedCopy> out;
    out.reserve(copies.size());
    for (CustodianCopy& copy : copies) {
      auto wrapped = HARBEK_TRY(custodian.reseal_to(copy.sealed, x25519));
      out.push_back(SealedCopy{.channel = copy.channel,
                               .epoch = copy.epoch,
                               .user = user,
                               .x25519 = x25519,
                               .wrapped = std::move(wrapped),
                               .rotation = std::nullopt});
    }
    return out;
  };
  co_return co_await seal_off_the_store(state, copies.size(), std::move(seal));
}

Result<std::vector<bool>> cache_copies(Store& store, const std::vector<SealedCopy>& copies, std::uint64_t now_ms) {
  std::map<std::uint32_t, std::optional<core::Bytes32>> keys;
  std::vector<bool> stored;
  stored.reserve(copies.size());
  for (const SealedCopy& copy : copies) {
    auto key = keys.find(copy.user);
    if (key == keys.end()) {
      auto member = HARBEK_TRY(store.users().user_by_id(copy.user), "looking up a key recipient");
      key = keys.emplace(copy.user, member ? std::optional<core::Bytes32>(member->x25519) : std::nullopt).first;
    }
    if (key->second != copy.x25519 ||
        HARBEK_TRY(store.channel_keys().channel_key_denied(copy.channel, copy.epoch, copy.user))) {
      stored.push_back(false);
      continue;
    }
    // Without rotation data a row keeps what it has: a proof stored with it earlier stays.
    std::optional<std::span<const std::uint8_t>> proof;
    std::optional<std::uint64_t> old_epoch;
    std::optional<core::Bytes32> new_key_hash;
    if (copy.rotation) {
      proof = std::span<const std::uint8_t>(copy.rotation->proof);
      old_epoch = copy.rotation->old_epoch;
      new_key_hash = copy.rotation->new_key_hash;
    }
    HARBEK_TRY(store.channel_keys().put_channel_key(copy.channel, copy.epoch, copy.user, copy.wrapped, proof, old_epoch,
                                                    new_key_hash, now_ms),
               "caching a handed out channel key");
    stored.push_back(true);
  }
  return stored;
}

boost::asio::awaitable<Result<std::vector<core::KeyBlob>>> dump_keys(ServerState& state, std::uint32_t user) {
  // Which channels the member may hold keys of is judged in the trip, from the permission view as it is now.
  std::shared_ptr<const PermissionView> view = state.permissions().view();
  if (view->failure()) {
    log::warn(kTarget, "permission lookup failed; refusing", {{"user", user}, {"error", view->failure()->message()}});
  }
  auto read = [&voice = state.voice(), user, view = std::move(view)](Store& store) -> Result<HandOut> {
    auto channels = HARBEK_TRY(store.channels().list_channels(), "listing channels for a member's keys");
    auto dms = HARBEK_TRY(store.dm().list_dms_for_user(user), "listing the direct messages of a member");
    std::set<std::uint64_t> member_of;
    for (const DmRow& dm : dms) {
      member_of.insert(dm.channel_id);
    }
    HandOut out{user, {}, {}};
    for (const ChannelRecord& row : channels) {
      // A DM's key belongs to its members whatever their permissions.
      if (is_dm(row) ? member_of.count(row.id) == 0 : !views(*view, row.id, user)) {
        continue;
      }
      // Read in the step that finds the row: a delete counts itself in the step that deletes it.
      out.deletes.emplace(row.id, voice.deletes(row.id));
      auto slots = HARBEK_TRY(viewer_slots(store, user, row.id));
      std::move(slots.begin(), slots.end(), std::back_inserter(out.slots));
    }
    HARBEK_TRY(read_recipient(store, out));
    return out;
  };
  auto hand_out = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(hand_out);
  co_return co_await hand_out_keys(state, std::move(*hand_out), server::now_ms());
}

boost::asio::awaitable<Result<std::optional<WrappedKeys>>> mint_key_for(ServerState& state, std::uint64_t channel,
                                                                        std::uint64_t deletes,
                                                                        std::vector<std::uint32_t> members,
                                                                        std::uint64_t now_ms) {
  const Custodian custodian = Custodian::from_identity(state.identity());
  // Minted and sealed to the custodian before the trip. The insert decides: when the epoch has a key
  // already, this one is dropped and the stored one opened instead.
  auto minted = HARBEK_CO_TRY(custodian.mint());
  struct Claimed {
    std::optional<std::vector<std::uint8_t>> stored_before;
    // The members the store still knows, with the keys their copies are sealed to.
    std::vector<std::uint32_t> members;
    std::vector<core::Bytes32> keys;
  };
  // A channel deleted since it was made takes nothing of its key along to the channel given the id next.
  auto claim = [&](Store& store) -> Result<std::optional<Claimed>> {
    if (!HARBEK_TRY(channel_still_held(state, store, channel, deletes))) {
      return std::nullopt;
    }
    Claimed out;
    if (!HARBEK_TRY(store.channel_keys().put_sealed_channel_key_if_absent(channel, 1, minted.sealed),
                    "storing a custodian sealed channel key")) {
      auto stored =
          HARBEK_TRY(store.channel_keys().sealed_channel_key(channel, 1), "reading a custodian sealed channel key");
      if (!stored) {
        return fail(epoch_text(channel, 1) + " vanished from the store");
      }
      out.stored_before = std::move(*stored);
    }
    for (std::uint32_t member : members) {
      auto row = HARBEK_TRY(store.users().user_by_id(member), "looking up a key recipient");
      if (row) {
        out.members.push_back(member);
        out.keys.push_back(row->x25519);
      }
    }
    return std::optional<Claimed>(std::move(out));
  };
  auto claimed_or_gone = co_await state.db().run(std::move(claim));
  HARBEK_CO_CHECK(claimed_or_gone);
  if (!*claimed_or_gone) {
    co_return std::nullopt;
  }
  Claimed& claimed = **claimed_or_gone;
  Custodian::Key key = minted.key;
  if (claimed.stored_before) {
    key = HARBEK_CO_TRY(custodian.unseal(*claimed.stored_before));
  }
  auto seal = [&]() -> Result<std::vector<SealedCopy>> {
    std::vector<SealedCopy> out;
    out.reserve(claimed.members.size());
    for (std::size_t i = 0; i < claimed.members.size(); ++i) {
      auto wrapped = HARBEK_TRY(Custodian::seal_to(key, claimed.keys[i]));
      out.push_back(SealedCopy{.channel = channel,
                               .epoch = 1,
                               .user = claimed.members[i],
                               .x25519 = claimed.keys[i],
                               .wrapped = std::move(wrapped),
                               .rotation = std::nullopt});
    }
    return out;
  };
  auto sealed = co_await seal_off_the_store(state, claimed.members.size(), std::move(seal));
  HARBEK_CO_CHECK(sealed);
  WrappedKeys out;
  if (sealed->empty()) {
    co_return out;
  }
  auto write = [&](Store& store) -> Result<std::optional<std::vector<bool>>> {
    if (!HARBEK_TRY(channel_still_held(state, store, channel, deletes))) {
      return std::nullopt;
    }
    return cache_copies(store, *sealed, now_ms).map([](std::vector<bool> stored) {
      return std::optional<std::vector<bool>>(std::move(stored));
    });
  };
  auto stored = co_await state.db().transaction(std::move(write));
  HARBEK_CO_CHECK(stored);
  if (!*stored) {
    co_return std::nullopt;
  }
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    if ((**stored)[i]) {
      out.emplace_back((*sealed)[i].user, std::move((*sealed)[i].wrapped));
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<void>> handle_key_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::KeyReq& frame) {
  const auto& channel = frame.channel;
  const auto& epoch = frame.epoch;
  Session& caller = *session;
  // Read before the channel is looked up, and again where the key is read, cached and handed out.
  auto& voice = state.voice();
  const std::uint64_t deletes = voice.deletes(channel);
  auto row = co_await channel_for_member(state, caller, channel);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return Result<void>{};
  }
  if (is_category(**row)) {
    caller.reply_error(core::ErrorCode::invalid, "a category has no channel key");
    co_return Result<void>{};
  }
  // A DM's members hold its key by membership, settled just above; its permissions play no part, as
  // they do not when the same keys are handed out at authentication.
  const bool dm = is_dm(**row);
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user || (!dm && !may(state, caller, channel, kView))) {
    refuse_perm(caller, kView);
    co_return Result<void>{};
  }
  auto body = [&voice, deletes, channel, epoch, user = *user](Store& store) -> Result<std::optional<KeyAnswer>> {
    // Deleted since the look-up: what the id holds now is the next channel's.
    if (voice.deletes(channel) != deletes) {
      return std::nullopt;
    }
    auto read = HARBEK_TRY(read_key_request(store, channel, epoch, user));
    return std::optional<KeyAnswer>(std::move(read));
  };
  auto answer = co_await state.db().run(std::move(body));
  HARBEK_CO_CHECK(answer);
  std::optional<core::KeyBlob> blob;
  // Whether the copy is sealed and cached for this request, not one cached before.
  bool seals = false;
  if (*answer && (*answer)->kind == KeyAnswer::Kind::blob) {
    (*answer)->hand_out.deletes.emplace(channel, deletes);
    (*answer)->hand_out.by_view = !dm;
    seals = (*answer)->hand_out.to_seal() != 0;
    auto blobs = co_await hand_out_keys(state, std::move((*answer)->hand_out), server::now_ms());
    HARBEK_CO_CHECK(blobs);
    if (!blobs->empty()) {
      blob = std::move(blobs->front());
    } else {
      // Denied, or the member's key replaced, while the copy was sealed.
      (*answer)->kind = KeyAnswer::Kind::denied;
    }
  }
  // The view judged before the waits is judged again where the key would go out.
  bool view_lost = false;
  const bool open = *answer && answer_unless_closed(state, channel, deletes, [&] {
    if (!dm && !may(state, caller, channel, kView)) {
      refuse_perm(caller, kView);
      view_lost = true;
      return;
    }
    switch ((*answer)->kind) {
      case KeyAnswer::Kind::blob:
        caller.reply(core::KeyBlobMsg{std::move(*blob)});
        break;
      case KeyAnswer::Kind::denied:
        caller.reply_error(core::ErrorCode::no_key,
                           "no key blob for " + epoch_text(channel, epoch) + " is stored for you");
        break;
      case KeyAnswer::Kind::missing:
        caller.reply_error(core::ErrorCode::no_key,
                           "no key blob for " + epoch_text(channel, epoch) + " is stored on this server");
        break;
    }
  });
  if (!open) {
    not_found(caller, "channel", channel);
  }
  // Cached while the asker still viewed the channel and refused once it did not: the copy is taken back, as
  // the request is answered as one that came after the loss. A delete since took it already, and the id's
  // next channel keeps its own.
  if (view_lost && seals && blob) {
    auto take_back = [&voice, deletes, channel, epoch, user = *user](Store& store) -> Result<void> {
      if (voice.deletes(channel) != deletes) {
        return {};
      }
      return store.channel_keys().delete_channel_key_for(channel, epoch, user);
    };
    auto taken = co_await state.db().run(std::move(take_back));
    HARBEK_CO_CHECK(taken);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_chan_key(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::ChanKey frame) {
  auto& channel = frame.channel;
  auto& epoch = frame.epoch;
  auto& wrapped = frame.wrapped;
  auto& old_epoch = frame.old_epoch;
  auto& new_key_hash = frame.new_key_hash;
  auto& proof = frame.proof;
  Session& caller = *session;
  // Read before the channel is looked up, and again in each step that writes under its id.
  auto& voice = state.voice();
  const std::uint64_t deletes = voice.deletes(channel);
  auto row = co_await channel_for_member(state, caller, channel);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return Result<void>{};
  }
  if (epoch == 0) {
    caller.reply_error(core::ErrorCode::invalid, "epoch starts at 1");
    co_return Result<void>{};
  }
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return Result<void>{};
  }
  // Whoever may not hold the channel's key has no business handing it to others.
  const bool publisher_may_hold = co_await user_may_hold_key(state, channel, *user);
  if (!publisher_may_hold) {
    refuse_perm(caller, kView);
    co_return Result<void>{};
  }
  const bool rotation = old_epoch.has_value();
  if (rotation) {
    if (!new_key_hash || !proof) {
      caller.reply_error(core::ErrorCode::invalid, "a rotation to epoch " + std::to_string(epoch) +
                                                       " must carry the new key hash (field 6) and its proof (field 7)");
      co_return Result<void>{};
    }
    if (*old_epoch == 0 || epoch <= *old_epoch) {
      refuse_backward(caller, epoch, *old_epoch);
      co_return Result<void>{};
    }
    const std::optional<Key32> identity = caller.with([](SessionState& s) { return s.ed25519_key; });
    if (!identity) {
      caller.reply_error(core::ErrorCode::auth_required, "authenticate before rotating a channel key");
      co_return Result<void>{};
    }
    if (*old_epoch > kLastEpoch || epoch > kLastEpoch) {
      caller.reply_error(core::ErrorCode::invalid, "epochs must fit in 32 bits");
      co_return Result<void>{};
    }
    if (!crypto::verify_rotation_proof(*identity, channel, *old_epoch, epoch, *new_key_hash, *proof)) {
      log::warn(kTarget, "refused a channel key rotation whose proof did not verify",
                {{"session", caller.id()}, {"user", *user}, {"channel", channel}, {"epoch", epoch}});
      caller.reply_error(core::ErrorCode::invalid,
                         "the rotation proof does not verify: it must be an Ed25519 signature by this session's own "
                         "identity over channel_id || old_epoch || new_epoch || hash(K_new)");
      co_return Result<void>{};
    }
  }
  auto standing_body = [&](Store& store) { return publisher_standing(store, channel, old_epoch, *user); };
  auto standing = co_await state.db().run(std::move(standing_body));
  HARBEK_CO_CHECK(standing);
  if (!standing->channel_exists) {
    not_found(caller, "channel", channel);
    co_return Result<void>{};
  }
  if (rotation) {
    if (!standing->holds) {
      log::warn(kTarget, "refused a rotation from a session that was never given the old epoch key",
                {{"session", caller.id()}, {"user", *user}, {"channel", channel}, {"old_epoch", *old_epoch}});
      caller.reply_error(core::ErrorCode::forbidden, "only a member who was given the epoch " +
                                                         std::to_string(*old_epoch) + " key may rotate channel " +
                                                         std::to_string(channel));
      co_return Result<void>{};
    }
    // A rotation makes a new epoch: onto one that exists, some members would hold two keys under one number.
    if (epoch <= standing->highest_epoch) {
      refuse_backward(caller, epoch, standing->highest_epoch);
      co_return Result<void>{};
    }
    const std::uint64_t reach = std::min(standing->highest_epoch + kRotationReach, kLastEpoch - 1);
    if (epoch > reach) {
      caller.reply_error(core::ErrorCode::invalid, "a rotation may take channel " + std::to_string(channel) +
                                                       " at most to epoch " + std::to_string(reach));
      co_return Result<void>{};
    }
  } else if (epoch != standing->current_epoch || !standing->holds) {
    // Without a proof a publication only shares the key members already use; it makes no epoch.
    caller.reply_error(core::ErrorCode::forbidden, "only a member who was given the current epoch " +
                                                       std::to_string(standing->current_epoch) +
                                                       " key may publish keys of channel " + std::to_string(channel));
    co_return Result<void>{};
  }

  const std::uint64_t now = server::now_ms();
  const std::size_t recipients = wrapped.size();
  // Who holds each recipient's id, read before the recipients are judged: a copy goes to that holder only.
  auto read_holders = [&wrapped](Store& store) -> Result<std::map<std::uint32_t, core::Bytes32>> {
    std::map<std::uint32_t, core::Bytes32> out;
    for (const auto& [wire_user, bytes] : wrapped) {
      if (const std::optional<std::uint32_t> id = as_user_id(wire_user)) {
        if (auto row = HARBEK_TRY(store.users().user_by_id(*id), "looking up a key recipient")) {
          out.emplace(*id, row->ed25519);
        }
      }
    }
    return out;
  };
  auto holders = co_await state.db().run(std::move(read_holders));
  HARBEK_CO_CHECK(holders);
  // The publisher was judged by the key its session shows: erased since, its own copy is not the newcomer's.
  if (const auto own = holders->find(*user); own != holders->end()) {
    if (const std::optional<Key32> shown = caller.with([](SessionState& s) { return s.ed25519_key; })) {
      own->second = *shown;
    }
  }
  std::vector<Publication> copies;
  copies.reserve(wrapped.size());
  for (auto& [wire_user, bytes] : wrapped) {
    const std::optional<std::uint32_t> recipient = as_user_id(wire_user);
    const auto holder = recipient ? holders->find(*recipient) : holders->end();
    bool may_hold = false;
    if (holder != holders->end()) {
      may_hold = co_await user_may_hold_key(state, channel, *recipient);
    }
    if (!may_hold) {
      log::debug(kTarget, "dropped a rotation blob for somebody who may not hold it",
                 {{"session", caller.id()}, {"channel", channel}, {"user", wire_user}});
      continue;
    }
    copies.push_back(Publication{*recipient, holder->second, std::move(bytes)});
  }
  // A delete counts its closing in its own store step: one that landed since the look-up took the channel
  // these copies were judged for, and nothing is written under the id the next channel may take.
  auto store_body = [&](Store& store) -> Result<std::optional<Stored>> {
    if (voice.deletes(channel) != deletes) {
      return std::nullopt;
    }
    return store_publications(store, channel, epoch, *user, copies, old_epoch, new_key_hash, proof, now);
  };
  auto stored_or_gone = co_await state.db().run(std::move(store_body));
  HARBEK_CO_CHECK(stored_or_gone);
  if (!*stored_or_gone) {
    not_found(caller, "channel", channel);
    co_return Result<void>{};
  }
  Stored* stored = &**stored_or_gone;
  if (stored->overtaken_by) {
    refuse_backward(caller, epoch, *stored->overtaken_by);
    co_return Result<void>{};
  }
  std::size_t delivered = 0;
  // Sent only while the channel judged is the one the id names: a delete since the copies went in took them,
  // and the publication is refused as one that came after it.
  const bool open = answer_unless_closed(state, channel, deletes, [&] {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (!stored->copies[i]) {
        log::debug(kTarget, "dropped a published key for somebody denied the epoch or holding a copy already",
                   {{"session", caller.id()}, {"channel", channel}, {"user", copies[i].user}});
        continue;
      }
      core::KeyBlob blob{channel, epoch, std::move(copies[i].wrapped), std::nullopt, std::nullopt, std::nullopt};
      if (rotation) {
        blob.old_epoch = old_epoch;
        blob.new_key_hash = new_key_hash;
        blob.proof = proof;
      }
      // To the sessions of the holder judged only: a newcomer on an erased recipient's id is not it.
      for (const std::shared_ptr<Session>& target : state.sessions().of(copies[i].user)) {
        if (target->with([](const SessionState& s) { return s.ed25519_key; }) == copies[i].ed25519) {
          target->reply(core::KeyBlobMsg{blob});
          ++delivered;
        }
      }
    }
  });
  if (!open) {
    not_found(caller, "channel", channel);
    co_return Result<void>{};
  }

  const std::string detail = epoch_text(channel, epoch) + " for " + std::to_string(recipients) + " users";
  const std::string_view action = rotation ? "chan_key_rotate" : "chan_key_publish";
  // The relay takes a raised epoch as that of a receiver that has not spoken yet: it must have it at once.
  auto close_body = [&](Store& store) -> Result<bool> {
    // Deleted since the copies went out, they went with it: the channel given the id keeps its own epoch.
    // The copies were sent before the delete, so the publication is recorded.
    const bool held = voice.deletes(channel) == deletes;
    const std::uint64_t since = store.channel_rows_generation();
    auto raised = HARBEK_TRY(close_publication(store, channel, epoch, held, *user, action, detail, now));
    if (raised) {
      state.media().channel_changed(store, since, channel);
    }
    return raised;
  };
  auto raised = co_await state.db().run(std::move(close_body));
  HARBEK_CO_CHECK(raised);
  log::debug(kTarget, "stored wrapped channel keys",
             {{"session", caller.id()},
              {"user", *user},
              {"channel", channel},
              {"epoch", epoch},
              {"rotation", rotation},
              {"recipients", recipients},
              {"delivered", delivered}});
  co_return Result<void>{};
}

namespace {

// A member a rotation leaves out: its id, and the key it held when it was judged (none: whoever holds the id).
struct Removed {
  std::uint32_t id = 0;
  std::optional<std::array<std::uint8_t, 32>> ed25519;
};

boost::asio::awaitable<Result<bool>> rotate_without(ServerState& state, std::uint64_t channel, std::uint64_t deletes,
                                                    std::vector<Removed> removed) {
  const Custodian custodian = Custodian::from_identity(state.identity());
  // Minted and sealed to the custodian here, so the store's thread only writes it.
  auto minted = HARBEK_CO_TRY(custodian.mint());
  auto plan_body = [&](Store& store) -> Result<std::optional<RotationPlan>> {
    if (state.voice().deletes(channel) != deletes) {
      return std::nullopt;
    }
    return plan_rotation(store, channel, minted);
  };
  auto planned = co_await state.db().run(std::move(plan_body));
  HARBEK_CO_CHECK(planned);
  if (!*planned) {
    co_return false;
  }
  const RotationPlan& plan = **planned;
  const core::Bytes32 key_hash = crypto::channel_key_hash(plan.key);
  const core::Bytes64 proof =
      crypto::sign_rotation_proof(state.identity().seed, channel, static_cast<std::uint32_t>(plan.old_epoch),
                                  static_cast<std::uint32_t>(plan.new_epoch), plan.key);
  // The plan refused DMs, so holding the key is viewing the channel: read from memory, user by user.
  std::vector<const UserRecord*> recipients;
  for (const UserRecord& user : plan.users) {
    if (std::none_of(removed.begin(), removed.end(), [&user](const Removed& r) { return r.id == user.id; }) &&
        state.permissions().user_may_view(channel, user.id)) {
      recipients.push_back(&user);
    }
  }
  const std::uint64_t now = server::now_ms();
  auto seal = [&]() -> Result<std::vector<SealedCopy>> {
    std::vector<SealedCopy> copies;
    copies.reserve(recipients.size());
    for (const UserRecord* user : recipients) {
      auto wrapped = crypto::seal_key(plan.key, user->x25519);
      if (!wrapped) {
        return fail("sealing a rotated channel key for a member failed: " + wrapped.error().message());
      }
      copies.push_back(SealedCopy{.channel = channel,
                                  .epoch = plan.new_epoch,
                                  .user = user->id,
                                  .x25519 = user->x25519,
                                  .wrapped = std::vector<std::uint8_t>(wrapped->begin(), wrapped->end()),
                                  .rotation = SealedCopy::Rotation{proof, plan.old_epoch, key_hash}});
    }
    return copies;
  };
  auto sealed = co_await seal_off_the_store(state, recipients.size(), std::move(seal));
  HARBEK_CO_CHECK(sealed);
  // The copies are cached with the rotation data; the removed users are denied the epoch and lose any copy
  // they had of it. One erased since was judged, not the newcomer its id may have gone to: the erasure took
  // what it had, and the newcomer is denied nothing.
  auto write = [&](Store& store) -> Result<std::optional<std::vector<bool>>> {
    if (!HARBEK_TRY(channel_still_held(state, store, channel, deletes))) {
      return std::nullopt;
    }
    auto stored = HARBEK_TRY(cache_copies(store, *sealed, now));
    for (const Removed& user : removed) {
      if (!HARBEK_TRY(still_holds_id(store, user.id, user.ed25519))) {
        continue;
      }
      HARBEK_TRY(store.channel_keys().deny_channel_key(channel, plan.new_epoch, user.id, now));
      HARBEK_TRY(store.channel_keys().delete_channel_key_for(channel, plan.new_epoch, user.id));
    }
    return std::optional<std::vector<bool>>(std::move(stored));
  };
  auto stored_or_gone = co_await state.db().transaction(std::move(write));
  HARBEK_CO_CHECK(stored_or_gone);
  if (!*stored_or_gone) {
    co_return false;
  }
  const std::vector<bool>& stored = **stored_or_gone;
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    if (stored[i]) {
      SealedCopy& copy = (*sealed)[i];
      delivered +=
          send_blob(state, copy.user,
                    core::KeyBlob{channel, plan.new_epoch, std::move(copy.wrapped), plan.old_epoch, key_hash, proof});
    }
  }
  const std::string detail = epoch_text(channel, plan.new_epoch) + " by the server, " +
                             std::to_string(removed.size()) + " removed, " + std::to_string(delivered) + " delivered";
  auto close_body = [&](Store& store) -> Result<void> {
    // Deleted since the copies went in, they went with it: the channel given the id keeps its own epoch.
    if (state.voice().deletes(channel) == deletes) {
      const std::uint64_t since = store.channel_rows_generation();
      HARBEK_TRY(store.channels().set_channel_epoch(channel, plan.new_epoch));
      state.media().channel_changed(store, since, channel);
    }
    return store.moderation().audit(0, "chan_key_rotate", detail, now);
  };
  auto closed = co_await state.db().run(std::move(close_body));
  HARBEK_CO_CHECK(closed);
  log::info(kTarget, "rotated a channel key after a removal",
            {{"channel", channel},
             {"old_epoch", plan.old_epoch},
             {"new_epoch", plan.new_epoch},
             {"removed", removed.size()},
             {"delivered", delivered}});
  co_return true;
}

}  // namespace

boost::asio::awaitable<Result<bool>> rotate_channel_after_removal(ServerState& state, std::uint64_t channel,
                                                                  std::uint64_t deletes,
                                                                  std::vector<std::uint32_t> removed) {
  std::vector<Removed> judged;
  judged.reserve(removed.size());
  for (const std::uint32_t id : removed) {
    judged.push_back(Removed{id, std::nullopt});
  }
  co_return co_await rotate_without(state, channel, deletes, std::move(judged));
}

boost::asio::awaitable<Result<std::size_t>> rotate_channels_after_user_removal(
    ServerState& state, std::uint32_t user, const std::optional<std::array<std::uint8_t, 32>>& ed25519) {
  // Each channel with its deletes count, read in the step that finds its row: the rotation judged for it
  // leaves alone a channel given its id since.
  auto list = [&voice = state.voice()](Store& store) -> Result<std::vector<std::pair<ChannelRecord, std::uint64_t>>> {
    auto rows = HARBEK_TRY(store.channels().list_channels(), "listing channels to rotate");
    std::vector<std::pair<ChannelRecord, std::uint64_t>> out;
    out.reserve(rows.size());
    for (ChannelRecord& row : rows) {
      const std::uint64_t deletes = voice.deletes(row.id);
      out.emplace_back(std::move(row), deletes);
    }
    return out;
  };
  auto channels = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(channels);
  std::size_t rotated = 0;
  for (const auto& [row, deletes] : *channels) {
    if (is_dm(row)) {
      continue;
    }
    const bool held = co_await user_may_hold_key(state, row.id, user);
    if (!held) {
      continue;
    }
    std::vector<Removed> removed{Removed{user, ed25519}};
    auto done = co_await rotate_without(state, row.id, deletes, std::move(removed));
    HARBEK_CO_CHECK(done);
    rotated += *done ? 1 : 0;
  }
  co_return rotated;
}

boost::asio::awaitable<Result<MaskSnapshot>> mask_snapshot(ServerState& state, std::vector<std::uint64_t> channels) {
  auto list = [](Store& store) {
    return with_context(store.users().list_users(), "listing users for a mask snapshot");
  };
  auto users = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(users);
  const std::shared_ptr<const PermissionView> view = state.permissions().view();
  // A view that could not be read answers 0 everywhere; compared later, that would look like everybody
  // gaining every channel.
  if (view->failure()) {
    co_return tl::unexpected(Error(*view->failure()).context("taking a mask snapshot"));
  }
  MaskSnapshot snapshot;
  snapshot.reserve(users->size() * channels.size());
  for (const UserRecord& user : *users) {
    for (std::uint64_t channel : channels) {
      snapshot.push_back(MaskEntry{channel, user.id, view->member_mask(channel, user.id)});
    }
  }
  co_return snapshot;
}

boost::asio::awaitable<Result<ReconcileCounts>> reconcile_masks(ServerState& state, MaskSnapshot snapshot,
                                                                std::uint64_t now_ms) {
  // Read before the reload the channels are judged by, and again in each step that writes under their ids.
  std::map<std::uint64_t, std::uint64_t> deletes;
  for (const MaskEntry& entry : snapshot) {
    deletes.emplace(entry.channel, state.voice().deletes(entry.channel));
  }
  // A view that failed to load reads every mask as 0: taken for a loss of view, it would rotate every
  // channel away from everybody.
  const bool loaded = co_await reload_permissions(state);
  if (!loaded) {
    co_return fail("the permissions could not be read after a change");
  }
  const std::shared_ptr<const PermissionView> view = state.permissions().view();
  ReconcileCounts counts;
  std::map<std::uint64_t, std::vector<std::uint32_t>> removed;
  for (const MaskEntry& entry : snapshot) {
    const bool viewed = (entry.mask & kView) != 0;
    const bool views = (view->member_mask(entry.channel, entry.user) & kView) != 0;
    if (viewed && !views) {
      removed[entry.channel].push_back(entry.user);
    } else if (!viewed && views) {
      auto gain = [&voice = state.voice(), &entry, judged = deletes[entry.channel]](Store& store) {
        return read_gain(voice, store, entry.channel, judged, entry.user);
      };
      auto gained = co_await state.db().run(std::move(gain));
      HARBEK_CO_CHECK(gained);
      auto keys = co_await hand_out_keys(state, std::move(*gained), now_ms);
      HARBEK_CO_CHECK(keys);
      for (core::KeyBlob& blob : *keys) {
        counts.delivered += send_blob(state, entry.user, std::move(blob));
      }
    }
  }
  for (auto& [channel, users] : removed) {
    auto done = co_await rotate_channel_after_removal(state, channel, deletes[channel], std::move(users));
    HARBEK_CO_CHECK(done);
    counts.rotated += *done ? 1 : 0;
  }
  co_return counts;
}

}  // namespace harbek::server::handlers
