#pragma once

// Chat messages: MSG_SEND with its checks, storage and fan-out, history pages, typing, pins, and the
// audiences every message frame goes to. The server stores and relays ciphertext it never reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frame.h"
#include "store/rows.h"

namespace harbek::server {

class ServerState;
class Session;
class Store;

namespace handlers {

using SessionList = std::vector<std::shared_ptr<Session>>;

// A channel as the message and attachment handlers first need it: its row (none when it does not exist)
// and, for a DM, its members.
struct ChannelFacts {
  std::optional<ChannelRecord> row;
  std::optional<std::vector<std::uint32_t>> dm_members;
  // A DM's members' sessions, taken in the step that read the members (by `existing_channel_facts`): a
  // member erased after it was in the DM then, and a newcomer on its id registers only after the erasure's
  // own step, so none of these is a newcomer's. Ids read before a wait give no such promise.
  SessionList dm_sessions;
};

// Runs on the store's thread.
Result<ChannelFacts> read_channel_facts(Store& store, std::uint64_t channel);

// Whether the user is kept out of the channel as a DM it is not in.
bool outsider(const ChannelFacts& facts, std::optional<std::uint32_t> user);

// The facts of a channel the session may enter; none after answering ERROR 6 for a channel that does not
// exist or a DM without the session's user, which an outsider cannot tell apart.
boost::asio::awaitable<Result<std::optional<ChannelFacts>>> member_channel_facts(ServerState& state, Session& session,
                                                                                 std::uint64_t channel);

// Whether a write into the channel (a message, an edit, typing, an upload) is to be refused for want of
// view channels. A channel's traffic reaches only those who may view it, so nobody else may write into it
// blind; a DM's members need no permission. The refusal is `refuse_perm` with view channels.
bool writes_blind(ServerState& state, Session& session, const ChannelFacts& facts);

// How far a client's `sent_at` may stray from the server's clock, either way: the value is stored and
// decides when retention prunes the message.
inline constexpr std::uint64_t kSentAtSkewMs = 300000;

// `sent_at` moved into the window around `now_ms`.
std::uint64_t clamp_sent_at(std::uint64_t sent_at, std::uint64_t now_ms);

// The authenticated sessions that see a channel's traffic, by ascending session id: all of them for a text
// channel, those in the voice channel for the other kinds. Nothing here checks the view permission.
SessionList channel_members(ServerState& state, std::uint64_t kind, std::uint64_t channel);

// `channel_members` of the sessions whose user may view the channel, all judged against one permission
// view, so a fan-out costs no store call and every recipient is judged by the same rules.
SessionList channel_viewers(ServerState& state, std::uint64_t kind, std::uint64_t channel);

// Every session of the listed users, in any phase, by ascending session id.
SessionList member_sessions(ServerState& state, std::span<const std::uint32_t> members);

// Queues one encoding of the frame to every session of the list; a full queue drops it for that one only.
void fan_out(const SessionList& sessions, const core::Frame& frame);

// The sessions of a DM's members; empty when the channel is not a DM.
boost::asio::awaitable<Result<SessionList>> dm_sessions(ServerState& state, std::uint64_t channel);

// MSG_SEND. A refusal is one ERROR to the sender and nothing stored. A relay copy that the other server would
// refuse on sight (see `relayed_copy_fault`) is answered with an ERROR after the message was stored and sent
// here, and never queued; any other relay copy that cannot be queued changes nothing the sender is told.
boost::asio::awaitable<Result<void>> handle_msg_send(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::MsgSend frame);

// HISTORY_REQ: one page older than `before` (0: the newest), oldest first.
boost::asio::awaitable<Result<void>> handle_history(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::HistoryReq& frame);

// TYPING: to the channel's other readers, never to the typist's own sessions.
boost::asio::awaitable<Result<void>> handle_typing(ServerState& state, const std::shared_ptr<Session>& session,
                                                   const core::Typing& frame);

boost::asio::awaitable<Result<void>> handle_pin_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                    const core::PinSet& frame);

boost::asio::awaitable<Result<void>> handle_pins_req(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::PinsReq& frame);

// The channel's pins as they stand, for whoever must be told after a change.
boost::asio::awaitable<Result<core::Pins>> pins_frame(ServerState& state, std::uint64_t channel);

}  // namespace handlers
}  // namespace harbek::server
