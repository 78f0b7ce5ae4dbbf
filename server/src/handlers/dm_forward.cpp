/*
 * Queues a copy of a direct message for delivery to the peer's server. `dm_forward_target` finds
 * the thread and the two parties' keys; `enqueue_dm_forward` then normalises the route, builds the
 * JSON envelope, and in one store step checks for a ban, writes the outbox row and records the
 * attachment shares. Nothing is sent to the other server here: the sender is told the copy is
 * queued and the outbox is woken. A copy stopped by a ban or an outbox limit is reported to the
 * sender as failed, while a bad route, an unwritable envelope or a store error is only logged.
 */
#include "handlers/dm_forward.h"

#include <algorithm>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "log.h"
#include "net/https_client.h"
#include "net/response.h"
#include "people/accounts.h"
#include "people/invites.h"
#include "session/session.h"
#include "state/listeners.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/moderation.h"
#include "store/outbox.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";
// The sender's copy waits in the outbox; the worker reports what becomes of it later.
constexpr std::uint64_t kRelayQueued = 1;
// The copy will never leave: the same word the worker gives for one it gave up on.
constexpr std::uint64_t kRelayFailed = 3;

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// Looks for the thread in two ways. A channel tagged as a relayed thread already names its thread
// and peer key; otherwise the peer is the DM's other member, and the thread is derived from both
// keys. A failed read gives no target, just like a missing row.
std::optional<ForwardTarget> find_target(Store& store, std::uint64_t channel, std::uint32_t sender) {
  auto me = store.users().user_by_id(sender);
  if (!me || !*me) {
    return std::nullopt;
  }
  const core::Bytes32 from = (*me)->ed25519;
  auto tag = store.relay().thread_of_channel(channel);
  if (!tag) {
    return std::nullopt;
  }
  if (*tag) {
    return ForwardTarget{(*tag)->thread, from, (*tag)->peer};
  }
  auto members = store.dm().dm_members(channel);
  if (!members || !*members) {
    return std::nullopt;
  }
  // With members 7 and 12 and sender 7 this finds 12. A DM in which only the sender is left has no
  // peer, and so no target.
  const auto other = std::find_if((*members)->begin(), (*members)->end(), [&](std::uint32_t m) { return m != sender; });
  if (other == (*members)->end()) {
    return std::nullopt;
  }
  auto peer = store.users().user_by_id(*other);
  if (!peer || !*peer) {
    return std::nullopt;
  }
  return ForwardTarget{dm_thread(from, (*peer)->ed25519), from, (*peer)->ed25519};
}

// What became of the outbox row and the shares.
struct Queued {
  // Holds no row when the outbox refused the copy; `refused` then says which limit was met.
  OutboxQueued outbox;
  // A share that could not be recorded does not fail the step: the copy stays queued, and the
  // errors travel out to be logged after it.
  std::vector<Error> share_failures;
  // Banned since the send was judged: nothing was queued.
  bool banned = false;
};

Result<Queued> queue_copy(Store& store, const ForwardTarget& target, const RelayCopy& copy, std::uint32_t sender,
                          const std::string& network, const std::string& to_server, const std::string& body,
                          std::uint64_t now) {
  // A ban ends the member's pending copies in the step that stores it; one queued after it would outlive it.
  const auto ban = HARBEK_TRY(store.moderation().active_ban(sender, now));
  if (ban) {
    return Queued{{}, {}, true};
  }
  auto queued = HARBEK_TRY(
      store.outbox().enqueue_outbox(target.thread, copy.msg_id, to_server, net::place_key(to_server), sender, network,
                                    std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), now));
  Queued out{queued, {}};
  // Without a row the copy will not leave, so the peer must not be given a share in its
  // attachments either.
  if (!out.outbox.row) {
    return out;
  }
  // Only a blob that really belongs to this message may be fetched by the peer.
  for (const auto& id : copy.attach_ids) {
    auto attachment = store.attachments().attachment_row(id);
    // The order matters, as each test guards the dereference after it. An attachment that cannot
    // be read, is missing, is not linked or belongs to another message is skipped without an entry
    // among the failures.
    if (!attachment || !*attachment || (*attachment)->state != static_cast<std::uint8_t>(AttachmentState::Linked) ||
        (*attachment)->message_id != copy.msg_id) {
      continue;
    }
    if (auto shared = store.peers().record_attachment_share(id, target.thread, to_server, now); !shared) {
      out.share_failures.push_back(std::move(shared.error()));
    }
  }
  return out;
}

}  // namespace

// The lookups all run in one store step, and the caller gets an empty result both when there is no
// peer and when a read failed.
boost::asio::awaitable<std::optional<ForwardTarget>> dm_forward_target(ServerState& state, std::uint64_t channel,
                                                                       std::uint32_t sender) {
  auto find = [channel, sender](Store& store) { return find_target(store, channel, sender); };
  co_return co_await state.db().run(std::move(find));
}

// Each envelope carries the same set of keys: no attachments give an empty array and no reply
// gives null, not a missing member. Ids, keys and the signature are written as hex, the ciphertext
// as URL-style base64. The signature is passed on as it came in `copy`; nothing is signed here.
std::optional<std::string> dm_envelope(const ForwardTarget& target, const RelayCopy& copy, std::string_view to_server,
                                       std::string_view from_server) {
  // An object's members are kept sorted by key, so the text comes out in byte order of the keys.
  nlohmann::json envelope = nlohmann::json::object();
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : copy.attach_ids) {
    ids.push_back(hex(id));
  }
  envelope["attach_ids"] = std::move(ids);
  envelope["ct"] = accounts::base64_url(copy.ct);
  envelope["from"] = hex(target.from);
  envelope["from_server"] = std::string(from_server);
  envelope["kind"] = copy.kind;
  envelope["msg_id"] = hex(copy.msg_id);
  envelope["reply_to"] = copy.reply_to ? nlohmann::json(hex(*copy.reply_to)) : nlohmann::json(nullptr);
  envelope["sent_at"] = copy.sent_at;
  envelope["sig"] = hex(copy.sig);
  envelope["thread"] = hex(target.thread);
  envelope["to"] = hex(target.to);
  envelope["to_server"] = std::string(to_server);
  try {
    return envelope.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return std::nullopt;
  }
}

std::string own_server_address(const ServerState& state) {
  const auto bound = state.listeners().bound();
  // The port the listener really holds goes before the configured one, since the two can differ:
  // binding to port 0, for instance, gets a port the system picks. Before the listener is bound
  // only the configured one is known.
  const std::uint16_t port = bound ? bound->control.port() : state.config().control_port;
  return invites::share_address(state.config(), port);
}

// `target` is only a reference and is used again after the coroutine suspends, so the caller must
// keep it alive until this has finished. `network` and `copy` are held by the coroutine itself.
boost::asio::awaitable<void> enqueue_dm_forward(ServerState& state, std::uint32_t sender, std::string network,
                                                const ForwardTarget& target, RelayCopy copy) {
  // From here on the normalised form is used for the envelope, the outbox row and the shares, so
  // that all three name the server alike.
  const std::optional<std::string> to_server = http::host_port(copy.route);
  if (!to_server) {
    log::warn(kTarget, "relayed copy not queued: the route is not host:port", {{"route", copy.route}});
    co_return;
  }
  std::optional<std::string> body = dm_envelope(target, copy, *to_server, own_server_address(state));
  if (!body) {
    log::warn(kTarget, "relayed copy not queued: the envelope did not serialise",
              {{"error", "a text of the envelope is not UTF-8"}});
    co_return;
  }
  auto queue = [&target, &copy, sender, &network, &to_server, &body](Store& store) {
    // The clock is read when the step runs, not when it is handed over, so a ban that starts or
    // runs out during the wait is judged at the time of the write.
    return queue_copy(store, target, copy, sender, network, *to_server, *body, now_ms());
  };
  auto queued = co_await state.db().run(std::move(queue));
  // After a store error the sender gets no RelayState at all, unlike after the refusals below.
  if (!queued) {
    log::warn(kTarget, "relayed copy not queued", {{"error", queued.error().message()}, {"route", *to_server}});
    co_return;
  }
  if (queued->banned) {
    log::info(kTarget, "relayed copy not queued: the sender is banned", {{"route", *to_server}, {"user", sender}});
    tell_copies_failed(state, sender, std::span(&copy.msg_id, 1));
    co_return;
  }
  if (!queued->outbox.row) {
    // A limit is no passing fault: the sender hears that this copy will not leave.
    if (queued->outbox.refused == OutboxLimit::sender) {
      log::warn(kTarget, "relayed copy not queued: the sender holds its share of the outbox",
                {{"route", *to_server}, {"user", sender}});
    } else if (queued->outbox.refused == OutboxLimit::network) {
      log::warn(kTarget, "relayed copy not queued: the sender's network holds its share of the outbox",
                {{"network", network}, {"route", *to_server}, {"user", sender}});
    } else {
      log::warn(kTarget, "relayed copy not queued: the outbox is full", {{"route", *to_server}});
    }
    tell_copies_failed(state, sender, std::span(&copy.msg_id, 1));
    co_return;
  }
  for (const Error& failure : queued->share_failures) {
    log::warn(kTarget, "could not record an attachment share", {{"error", failure.message()}, {"peer", *to_server}});
  }
  // Sent before the wake, so that the outcome of a delivery this wake sets off cannot reach the
  // sender ahead of the queued state.
  state.sessions().send_to_user(sender, core::RelayState{copy.msg_id, kRelayQueued});
  state.outbox_wake.notify();
}

// Sends one frame per id, because a RelayState carries a single message id; an empty span sends
// nothing. Only the sender's sessions are told: the store is not touched, so ending a stored copy
// is up to the caller.
void tell_copies_failed(ServerState& state, std::uint32_t sender, std::span<const core::Bytes16> msg_ids) {
  for (const core::Bytes16& msg_id : msg_ids) {
    state.sessions().send_to_user(sender, core::RelayState{msg_id, kRelayFailed});
  }
}

}  // namespace harbek::server::handlers
