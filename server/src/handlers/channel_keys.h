#pragma once

// Channel keys as the control plane sees them: what a member is handed and when, wrapped keys that
// clients publish, and the server's own rotation after somebody loses a channel. The server holds every
// epoch it minted sealed to itself and only ever seals and re-seals keys; it never reads a message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_session.h"
#include "frame/records.h"
#include "frame/types.h"
#include "store/channel_keys.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;
struct KeyRow;

namespace handlers {

// One user's effective mask in one channel, taken before a permission change.
struct MaskEntry {
  std::uint64_t channel = 0;
  std::uint32_t user = 0;
  std::uint64_t mask = 0;

  bool operator==(const MaskEntry&) const = default;
};
using MaskSnapshot = std::vector<MaskEntry>;

struct ReconcileCounts {
  // Sessions reached by the keys of channels that came into view.
  std::size_t delivered = 0;
  std::size_t rotated = 0;

  bool operator==(const ReconcileCounts&) const = default;
};

// (member, key sealed to that member), in the order the members were given.
using WrappedKeys = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// A blob as a cached row gives it: with the row's rotation data, the proof only when it is a whole one.
core::KeyBlob blob_from_row(const KeyRow& row);

// The keys of AUTH_OK: every channel the user may hold keys of, in the store's channel order, read in one
// store trip (a DM's members from one query, everybody else's view from the permission view).
boost::asio::awaitable<Result<std::vector<core::KeyBlob>>> dump_keys(ServerState& state, std::uint32_t user);

// The custodian's sealed copy of one epoch key.
struct CustodianCopy {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> sealed;
};

// A channel key sealed to a member off the store's thread, on its way to the member's cached copies.
struct SealedCopy {
  // What a rotation stores with its copies.
  struct Rotation {
    core::Bytes64 proof{};
    std::uint64_t old_epoch = 0;
    core::Bytes32 new_key_hash{};
  };

  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;
  std::uint32_t user = 0;
  // The member's X25519 key the copy is sealed to, as it was read.
  core::Bytes32 x25519{};
  std::vector<std::uint8_t> wrapped;
  // Without one, a cached row keeps the rotation data it has.
  std::optional<Rotation> rotation;
};

// The custodian's copies opened and sealed to `x25519`, `user`'s key, off the store's thread: on the
// calling thread for a single key, on the blocking pool for more.
boost::asio::awaitable<Result<std::vector<SealedCopy>>> seal_to_member(ServerState& state,
                                                                       std::vector<CustodianCopy> copies,
                                                                       std::uint32_t user, core::Bytes32 x25519);

// Caches the copies; runs on the store's thread, inside the caller's transaction. A copy for an epoch
// denied to the member since it was read, or sealed to a key the member no longer has, is dropped. Per
// copy, whether it was stored.
Result<std::vector<bool>> cache_copies(Store& store, const std::vector<SealedCopy>& copies, std::uint64_t now_ms);

// Epoch 1 of a new channel, minted when absent, sealed to each member the store knows (one erased since it
// was chosen is left out). `deletes` is the channel's `VoiceState::deletes`, read in the store step that
// made it: none when the channel was deleted since, and nothing is left under its id. The caller sends each
// copy as a KEY_BLOB.
boost::asio::awaitable<Result<std::optional<WrappedKeys>>> mint_key_for(ServerState& state, std::uint64_t channel,
                                                                        std::uint64_t deletes,
                                                                        std::vector<std::uint32_t> members,
                                                                        std::uint64_t now_ms);

// KEY_REQ: the one epoch's key, answered to this session only.
boost::asio::awaitable<Result<void>> handle_key_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::KeyReq& frame);

// CHAN_KEY: wrapped keys of one epoch a member publishes for others; with `old_epoch` a rotation to a new
// epoch, signed by the publisher's identity.
boost::asio::awaitable<Result<void>> handle_chan_key(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::ChanKey frame);

// A new epoch above every epoch the channel knows, signed by the server, sealed to every remaining member
// and denied to the removed ones. `deletes` is the channel's `VoiceState::deletes`, read before the removed
// were judged: a channel deleted since is not rotated, and nothing is left under its id. False when nothing
// was rotated: no such channel, a DM (its members are its membership, not a permission), no custodian
// epoch, or no 32-bit epoch left.
boost::asio::awaitable<Result<bool>> rotate_channel_after_removal(ServerState& state, std::uint64_t channel,
                                                                  std::uint64_t deletes,
                                                                  std::vector<std::uint32_t> removed);

// Every channel but DMs that the user may hold keys of right now is rotated without it; the count rotated.
// With `ed25519`, the key the user was judged by, a newcomer given the id since is denied nothing.
boost::asio::awaitable<Result<std::size_t>> rotate_channels_after_user_removal(
    ServerState& state, std::uint32_t user, const std::optional<std::array<std::uint8_t, 32>>& ed25519 = std::nullopt);

// Every user's mask in each of the channels, users ascending outside, channels as given inside. Read
// from the permission view, which must hold the state before the change.
boost::asio::awaitable<Result<MaskSnapshot>> mask_snapshot(ServerState& state, std::vector<std::uint64_t> channels);

// After a permission change: keys for users who came to view a channel, one rotation per channel that
// some users stopped viewing. Reloads the permission view first, so the change is seen even when the
// writer has not reloaded yet.
boost::asio::awaitable<Result<ReconcileCounts>> reconcile_masks(ServerState& state, MaskSnapshot snapshot,
                                                                std::uint64_t now_ms);

}  // namespace handlers
}  // namespace harbek::server
