#include "handlers/channel_keys.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "crypto.h"
#include "handlers/checks.h"
#include "limits/permissions.h"
#include "log.h"
#include "session/session.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channel_keys.h"
#include "store/channels.h"
#include "store/database.h"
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

// The relay keeps each channel's epoch for a moment; a new one must reach media at once.
void forget_relay_epoch(ServerState& state, std::uint64_t channel) {
  if (channel <= std::numeric_limits<std::uint16_t>::max()) {
    state.media().forget_channel_epoch(static_cast<std::uint16_t>(channel));
  }
}

void refuse_backward(Session& caller, std::uint64_t epoch, std::uint64_t before) {
  caller.reply_error(core::ErrorCode::invalid, "a rotation must move forward: epoch " + std::to_string(epoch) +
                                                   " does not follow epoch " + std::to_string(before));
}

std::size_t send_blob(ServerState& state, std::uint32_t user, core::KeyBlob blob) {
  return state.sessions().send_to_user(user, core::KeyBlobMsg{std::move(blob)});
}

// The answer a KEY_REQ gets.
struct KeyAnswer {
  enum class Kind : std::uint8_t { blob, denied, missing };
  Kind kind = Kind::missing;
  core::KeyBlob blob;
};

Result<KeyAnswer> answer_key_request(Store& store, const Custodian& custodian, std::uint64_t channel,
                                     std::uint64_t epoch, std::uint32_t user, std::uint64_t now_ms) {
  auto denied = HARBEK_TRY(store.channel_keys().channel_key_denied(channel, epoch, user));
  if (denied) {
    return KeyAnswer{KeyAnswer::Kind::denied, {}};
  }
  auto cached = HARBEK_TRY(store.channel_keys().key_row_for(channel, epoch, user));
  if (cached) {
    return KeyAnswer{KeyAnswer::Kind::blob, blob_from_row(*cached)};
  }
  auto handed = HARBEK_TRY(custodian.hand_out(store, channel, epoch, user, now_ms));
  if (!handed) {
    return KeyAnswer{KeyAnswer::Kind::missing, {}};
  }
  return KeyAnswer{KeyAnswer::Kind::blob, core::KeyBlob{channel, epoch, std::move(*handed), {}, {}, {}}};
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
  core::Bytes wrapped;
};

// A denied member gets nothing; another member's stored copy is never replaced, so a publisher cannot
// swap somebody's key for one of its own. Its own copy it may replace.
Result<bool> copy_refused(Store& store, std::uint64_t channel, std::uint64_t epoch, std::uint32_t publisher,
                          std::uint32_t user) {
  auto denied = store.channel_keys().channel_key_denied(channel, epoch, user);
  if (!denied || *denied || user == publisher) {
    return denied;
  }
  return store.channel_keys().user_holds_epoch(channel, epoch, user);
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
    auto refused = HARBEK_TRY(copy_refused(store, channel, epoch, publisher, copy.user));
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

// Raises the channel's current epoch to `epoch` when it is below, and writes the audit row. Answers
// whether the epoch was raised.
Result<bool> close_publication(Store& store, std::uint64_t channel, std::uint64_t epoch, std::uint32_t actor,
                               std::string_view action, const std::string& detail, std::uint64_t now_ms) {
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  const bool raise = row && row->epoch < epoch;
  if (raise) {
    HARBEK_TRY(store.channels().set_channel_epoch(channel, epoch));
  }
  HARBEK_TRY(store.moderation().audit(actor, action, detail, now_ms));
  return raise;
}

// The first half of a server rotation: the new epoch is chosen and its key stored in one store call, so
// two rotations of one channel never pick the same epoch.
struct RotationPlan {
  std::uint64_t old_epoch = 0;
  std::uint64_t new_epoch = 0;
  Custodian::Key key{};
  std::vector<UserRecord> users;
};

Result<std::optional<RotationPlan>> plan_rotation(Store& store, const Custodian& custodian, std::uint64_t channel) {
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
  plan.key = crypto::random_32();
  HARBEK_TRY(custodian.store_key(store, channel, plan.new_epoch, plan.key));
  auto users = store.users().list_users();
  if (!users) {
    return tl::unexpected(std::move(users.error()));
  }
  plan.users = std::move(*users);
  return std::optional<RotationPlan>(std::move(plan));
}

// Seals the new key to each recipient and caches it with the rotation data, then denies the epoch to the
// removed users and drops any copy they had of it.
Result<WrappedKeys> seal_rotation(Store& store, std::uint64_t channel, const RotationPlan& plan,
                                  const std::vector<const UserRecord*>& recipients,
                                  const std::vector<std::uint32_t>& removed, const core::Bytes32& key_hash,
                                  const core::Bytes64& proof, std::uint64_t now_ms) {
  WrappedKeys sealed;
  sealed.reserve(recipients.size());
  for (const UserRecord* user : recipients) {
    auto wrapped = crypto::seal_key(plan.key, user->x25519);
    if (!wrapped) {
      return fail("sealing a rotated channel key for a member failed: " + wrapped.error().message());
    }
    std::vector<std::uint8_t> bytes(wrapped->begin(), wrapped->end());
    if (auto put = store.channel_keys().put_channel_key(channel, plan.new_epoch, user->id, bytes,
                                                        std::span<const std::uint8_t>(proof), plan.old_epoch, key_hash,
                                                        now_ms);
        !put) {
      return tl::unexpected(std::move(put.error()));
    }
    sealed.emplace_back(user->id, std::move(bytes));
  }
  for (std::uint32_t user : removed) {
    HARBEK_TRY(store.channel_keys().deny_channel_key(channel, plan.new_epoch, user, now_ms));
    HARBEK_TRY(store.channel_keys().delete_channel_key_for(channel, plan.new_epoch, user));
  }
  return sealed;
}

// What a view gain hands over: nothing for a channel gone or a DM, else every epoch the user may hold,
// after lifting a denial of the current one.
Result<std::vector<core::KeyBlob>> keys_after_gain(Store& store, const Custodian& custodian, std::uint64_t channel,
                                                   std::uint32_t user, std::uint64_t now_ms) {
  auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
  // A DM's keys follow its membership, which no permission changes.
  if (!row || is_dm(*row)) {
    return std::vector<core::KeyBlob>();
  }
  HARBEK_TRY(store.channel_keys().allow_channel_key(channel, row->epoch, user));
  return keys_for_viewer(store, custodian, user, channel, now_ms);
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

Result<std::vector<core::KeyBlob>> keys_for_viewer(Store& store, const Custodian& custodian, std::uint32_t user,
                                                   std::uint64_t channel, std::uint64_t now_ms) {
  auto cached = HARBEK_TRY(
      with_context(store.channel_keys().keys_for_user_channel(user, channel), "reading a member's channel keys"));
  std::map<std::uint64_t, const KeyRow*> by_epoch;
  for (const KeyRow& row : cached) {
    by_epoch.emplace(row.epoch, &row);
  }
  auto epochs = HARBEK_TRY(
      with_context(store.channel_keys().sealed_channel_epochs_for(channel), "reading the custodian's channel epochs"));
  std::vector<core::KeyBlob> blobs;
  for (std::uint64_t epoch : epochs) {
    auto denied = HARBEK_TRY(store.channel_keys().channel_key_denied(channel, epoch, user));
    if (denied) {
      continue;
    }
    if (auto found = by_epoch.find(epoch); found != by_epoch.end()) {
      blobs.push_back(blob_from_row(*found->second));
      continue;
    }
    auto handed = HARBEK_TRY(custodian.hand_out(store, channel, epoch, user, now_ms));
    if (handed) {
      blobs.push_back(core::KeyBlob{channel, epoch, std::move(*handed), {}, {}, {}});
    }
  }
  return blobs;
}

boost::asio::awaitable<Result<std::vector<core::KeyBlob>>> keys_for_viewer(ServerState& state, Custodian custodian,
                                                                           std::uint32_t user, std::uint64_t channel,
                                                                           std::uint64_t now_ms) {
  auto body = [&](Store& store) { return keys_for_viewer(store, custodian, user, channel, now_ms); };
  co_return co_await state.db().run(std::move(body));
}

boost::asio::awaitable<Result<std::vector<core::KeyBlob>>> dump_keys(ServerState& state, std::uint32_t user) {
  auto list = [](Store& store) {
    return with_context(store.channels().list_channels(), "listing channels for a member's keys");
  };
  auto channels = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(channels);
  std::vector<std::uint64_t> held;
  for (const ChannelRecord& row : *channels) {
    const bool may_hold = co_await user_may_hold_key(state, row.id, user);
    if (may_hold) {
      held.push_back(row.id);
    }
  }
  const Custodian custodian = Custodian::from_identity(state.identity());
  const std::uint64_t now = server::now_ms();
  auto gather = [&](Store& store) -> Result<std::vector<core::KeyBlob>> {
    std::vector<core::KeyBlob> all;
    for (std::uint64_t channel : held) {
      auto keys = HARBEK_TRY(keys_for_viewer(store, custodian, user, channel, now));
      std::move(keys.begin(), keys.end(), std::back_inserter(all));
    }
    return all;
  };
  co_return co_await state.db().run(std::move(gather));
}

boost::asio::awaitable<Result<WrappedKeys>> mint_key_for(ServerState& state, std::uint64_t channel,
                                                         std::vector<std::uint32_t> members, std::uint64_t now_ms) {
  const Custodian custodian = Custodian::from_identity(state.identity());
  auto body = [&](Store& store) -> Result<WrappedKeys> {
    auto minted = HARBEK_TRY(custodian.mint_if_absent(store, channel, 1));
    if (!minted) {
      auto loaded = HARBEK_TRY(custodian.load_key(store, channel, 1));
      if (!loaded) {
        return fail(epoch_text(channel, 1) + " vanished from the store");
      }
    }
    WrappedKeys out;
    for (std::uint32_t member : members) {
      auto handed = HARBEK_TRY(custodian.hand_out(store, channel, 1, member, now_ms));
      if (handed) {
        out.emplace_back(member, std::move(*handed));
      }
    }
    return out;
  };
  co_return co_await state.db().run(std::move(body));
}

boost::asio::awaitable<Result<void>> handle_key_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                    std::uint64_t channel, std::uint64_t epoch) {
  Session& caller = *session;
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
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user || (!is_dm(**row) && !may(state, caller, channel, kView))) {
    refuse_perm(caller, kView);
    co_return Result<void>{};
  }
  const Custodian custodian = Custodian::from_identity(state.identity());
  const std::uint64_t now = server::now_ms();
  auto body = [&](Store& store) { return answer_key_request(store, custodian, channel, epoch, *user, now); };
  auto answer = co_await state.db().run(std::move(body));
  HARBEK_CO_CHECK(answer);
  switch (answer->kind) {
    case KeyAnswer::Kind::blob:
      caller.reply(core::KeyBlobMsg{std::move(answer->blob)});
      break;
    case KeyAnswer::Kind::denied:
      caller.reply_error(core::ErrorCode::no_key, "no key blob for " + epoch_text(channel, epoch) + " is stored for you");
      break;
    case KeyAnswer::Kind::missing:
      caller.reply_error(core::ErrorCode::no_key,
                         "no key blob for " + epoch_text(channel, epoch) + " is stored on this server");
      break;
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_chan_key(ServerState& state, const std::shared_ptr<Session>& session,
                                                     std::uint64_t channel, std::uint64_t epoch,
                                                     core::WrappedMap wrapped, std::optional<std::uint64_t> old_epoch,
                                                     std::optional<core::Bytes32> new_key_hash,
                                                     std::optional<core::Bytes64> proof) {
  Session& caller = *session;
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
  std::vector<Publication> copies;
  copies.reserve(wrapped.size());
  for (auto& [wire_user, bytes] : wrapped) {
    const std::optional<std::uint32_t> recipient = as_user_id(wire_user);
    bool may_hold = false;
    if (recipient) {
      may_hold = co_await user_may_hold_key(state, channel, *recipient);
    }
    if (!may_hold) {
      log::debug(kTarget, "dropped a rotation blob for somebody who may not hold it",
                 {{"session", caller.id()}, {"channel", channel}, {"user", wire_user}});
      continue;
    }
    copies.push_back(Publication{*recipient, std::move(bytes)});
  }
  auto store_body = [&](Store& store) {
    return store_publications(store, channel, epoch, *user, copies, old_epoch, new_key_hash, proof, now);
  };
  auto stored = co_await state.db().run(std::move(store_body));
  HARBEK_CO_CHECK(stored);
  if (stored->overtaken_by) {
    refuse_backward(caller, epoch, *stored->overtaken_by);
    co_return Result<void>{};
  }
  std::size_t delivered = 0;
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
    delivered += send_blob(state, copies[i].user, std::move(blob));
  }

  const std::string detail = epoch_text(channel, epoch) + " for " + std::to_string(recipients) + " users";
  const std::string_view action = rotation ? "chan_key_rotate" : "chan_key_publish";
  auto close_body = [&](Store& store) {
    return close_publication(store, channel, epoch, *user, action, detail, now);
  };
  auto raised = co_await state.db().run(std::move(close_body));
  HARBEK_CO_CHECK(raised);
  if (*raised) {
    forget_relay_epoch(state, channel);
  }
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

boost::asio::awaitable<Result<bool>> rotate_channel_after_removal(ServerState& state, std::uint64_t channel,
                                                                  std::vector<std::uint32_t> removed) {
  const Custodian custodian = Custodian::from_identity(state.identity());
  auto plan_body = [&](Store& store) { return plan_rotation(store, custodian, channel); };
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
    if (std::find(removed.begin(), removed.end(), user.id) == removed.end() &&
        state.permissions().user_may_view(channel, user.id)) {
      recipients.push_back(&user);
    }
  }
  const std::uint64_t now = server::now_ms();
  auto seal_body = [&](Store& store) {
    return seal_rotation(store, channel, plan, recipients, removed, key_hash, proof, now);
  };
  auto sealed = co_await state.db().run(std::move(seal_body));
  HARBEK_CO_CHECK(sealed);
  std::size_t delivered = 0;
  for (auto& [user, wrapped] : *sealed) {
    delivered += send_blob(state, user, core::KeyBlob{channel, plan.new_epoch, std::move(wrapped), plan.old_epoch,
                                                      key_hash, proof});
  }
  const std::string detail = epoch_text(channel, plan.new_epoch) + " by the server, " +
                             std::to_string(removed.size()) + " removed, " + std::to_string(delivered) + " delivered";
  auto close_body = [&](Store& store) -> Result<void> {
    if (auto set = store.channels().set_channel_epoch(channel, plan.new_epoch); !set) {
      return set;
    }
    return store.moderation().audit(0, "chan_key_rotate", detail, now);
  };
  auto closed = co_await state.db().run(std::move(close_body));
  HARBEK_CO_CHECK(closed);
  forget_relay_epoch(state, channel);
  log::info(kTarget, "rotated a channel key after a removal",
            {{"channel", channel},
             {"old_epoch", plan.old_epoch},
             {"new_epoch", plan.new_epoch},
             {"removed", removed.size()},
             {"delivered", delivered}});
  co_return true;
}

boost::asio::awaitable<Result<std::size_t>> rotate_channels_after_user_removal(ServerState& state,
                                                                               std::uint32_t user) {
  auto list = [](Store& store) { return with_context(store.channels().list_channels(), "listing channels to rotate"); };
  auto channels = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(channels);
  std::size_t rotated = 0;
  for (const ChannelRecord& row : *channels) {
    if (is_dm(row)) {
      continue;
    }
    const bool held = co_await user_may_hold_key(state, row.id, user);
    if (!held) {
      continue;
    }
    std::vector<std::uint32_t> removed{user};
    auto done = co_await rotate_channel_after_removal(state, row.id, std::move(removed));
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
  // A view that failed to load reads every mask as 0: taken for a loss of view, it would rotate every
  // channel away from everybody.
  const bool loaded = co_await state.permissions().reload();
  if (!loaded) {
    co_return fail("the permissions could not be read after a change");
  }
  const std::shared_ptr<const PermissionView> view = state.permissions().view();
  const Custodian custodian = Custodian::from_identity(state.identity());
  ReconcileCounts counts;
  std::map<std::uint64_t, std::vector<std::uint32_t>> removed;
  for (const MaskEntry& entry : snapshot) {
    const bool viewed = (entry.mask & kView) != 0;
    const bool views = (view->member_mask(entry.channel, entry.user) & kView) != 0;
    if (viewed && !views) {
      removed[entry.channel].push_back(entry.user);
    } else if (!viewed && views) {
      auto gain = [&](Store& store) { return keys_after_gain(store, custodian, entry.channel, entry.user, now_ms); };
      auto keys = co_await state.db().run(std::move(gain));
      HARBEK_CO_CHECK(keys);
      for (core::KeyBlob& blob : *keys) {
        counts.delivered += send_blob(state, entry.user, std::move(blob));
      }
    }
  }
  for (auto& [channel, users] : removed) {
    auto done = co_await rotate_channel_after_removal(state, channel, std::move(users));
    HARBEK_CO_CHECK(done);
    counts.rotated += *done ? 1 : 0;
  }
  co_return counts;
}

}  // namespace harbek::server::handlers
