/*
 * Carries one direct message posted by another server from its raw body to the recipient's
 * sessions. read_relay_envelope does the checks that need no store and gives either an envelope or
 * a finished refusal. dm_relay then shares that envelope, unchangeable, with a store job that
 * looks up the grant, the recipient and an earlier copy before it writes, and turns the job's
 * outcome into a log line and an answer. Only a newly stored message goes on to the live frames
 * and to a second store job that queues its attachment fetches.
 */
#include "web/relay_dm.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/text.h"
#include "crypto.h"
#include "frame/frame.h"
#include "log.h"
#include "net/https_client.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/users.h"
#include "web/fixed_bytes.h"
#include "web/routes.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using core::crypto::to_hex;

constexpr std::string_view kTarget = "harbek_server::http";
// Goes out in the DmState frame and has nothing to do with the envelope's own kind, which travels
// in DmRelay.
constexpr std::uint64_t kDirectMessageKind = 2;
// Shared by the early size check in attach_ids_of and the attachments fault in
// read_relay_envelope. The number is spelled out here, so it has to change together with
// kMaxRelayedAttachments.
constexpr std::string_view kTooManyAttachments = "at most four attach_ids on one message";

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_field(const Json& body, std::string_view key) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto member = body.find(key);
  if (member == body.end()) {
    return std::nullopt;
  }
  // The parser stores 5 as unsigned and -5 as signed. 5.0 is a float and "5" a string, so both
  // give none, just as a missing key does.
  if (member->is_number_unsigned()) {
    return member->get<std::uint64_t>();
  }
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  }
  return std::nullopt;
}

// The attachment ids, or the malformed answer they give.
std::variant<std::vector<std::array<std::uint8_t, 16>>, Answer> attach_ids_of(const Json& body) {
  std::vector<std::array<std::uint8_t, 16>> ids;
  const auto member = body.find("attach_ids");
  // A missing member means no attachments. A null does not: it is no array and gets the 400 below.
  if (member == body.end()) {
    return ids;
  }
  if (!member->is_array()) {
    return relay_bad("attach_ids must be an array of blob ids");
  }
  // Tested before the loop, so an oversized list is refused without decoding any of its entries.
  if (member->size() > kMaxRelayedAttachments) {
    return relay_bad(kTooManyAttachments);
  }
  // One bad entry refuses the whole message rather than dropping that attachment. Order and
  // repeats are kept as sent.
  for (const auto& entry : *member) {
    if (!entry.is_string()) {
      return relay_bad("attach_ids must be hex strings");
    }
    const auto id = fixed_hex<16>(entry.get_ref<const std::string&>());
    if (!id) {
      return relay_bad("attach_ids must be 16 bytes of hex");
    }
    ids.push_back(*id);
  }
  return ids;
}

// What steps 15 to 19 (the grant, the recipient, the duplicate check and the store) came to.
struct Stored {
  // Listed in the order the steps can stop. Both seen and held are answered as accepted, but seen
  // is found before admit charges the grant, while held comes from the append after the charge.
  enum class Outcome : std::uint8_t { no_grant, no_identity, seen_check_failed, seen, over_rate, channel_failed,
                                      store_failed, held, stored };
  Outcome outcome = Outcome::stored;
  // Filled only for seen_check_failed, channel_failed and store_failed; dm_relay logs it and never
  // puts it in an answer.
  std::string error;
  std::string grant_server;
  std::uint32_t user = 0;
  // Stays 0 until ensure_thread_channel has succeeded; dm_relay takes any other value as a channel
  // to announce.
  std::uint64_t channel = 0;
};

// `admit` charges the grant for a message it has not delivered yet.
Stored store_relayed(Store& store, const RelayEnvelope& envelope, std::uint64_t now,
                     const std::function<bool()>& admit) {
  using Outcome = Stored::Outcome;
  // The recipient comes first: the grant is the one the recipient gave for this sender. A failed
  // look-up ends as no_grant too, which the sender may retry.
  auto grant = store.relay().route_grant(envelope.to, envelope.from, now);
  if (!grant || !*grant) {
    return {Outcome::no_grant};
  }
  Stored out{Outcome::stored, {}, (*grant)->peer_server};
  auto user = store.users().user_by_ed25519(envelope.to);
  if (!user || !*user) {
    out.outcome = Outcome::no_identity;
    return out;
  }
  out.user = (*user)->id;
  auto seen = store.relay().message_seen_by(out.user, envelope.msg_id);
  if (!seen) {
    out.outcome = Outcome::seen_check_failed;
    out.error = seen.error().message();
    return out;
  }
  if (*seen) {
    out.outcome = Outcome::seen;
    return out;
  }
  // Placed before ensure_thread_channel, so a message over the rate opens no channel and adds no
  // row.
  if (!admit()) {
    out.outcome = Outcome::over_rate;
    return out;
  }
  auto channel = store.relay().ensure_thread_channel(envelope.thread, envelope.from, out.user, now);
  if (!channel) {
    out.outcome = Outcome::channel_failed;
    out.error = channel.error().message();
    return out;
  }
  // Set before the append: if that fails the channel exists all the same, and the caller must
  // still hear of it.
  out.channel = *channel;
  // A kind beyond the store's signed column would come back as another number.
  const auto kind = envelope.kind <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? static_cast<std::int64_t>(envelope.kind)
                        : std::int64_t{1};
  // The members are matched by position. A kind of 9223372036854775807 is kept here, while
  // 9223372036854775808, one past the signed maximum, arrives as 1.
  auto appended = store.relay().append_relayed_message(RelayedMessage{out.channel, envelope.msg_id, envelope.from,
                                                                      envelope.ct, envelope.sig, envelope.sent_at, kind,
                                                                      envelope.reply_to, envelope.attach_ids});
  if (!appended) {
    out.outcome = Outcome::store_failed;
    out.error = appended.error().message();
    return out;
  }
  out.outcome = *appended ? Outcome::stored : Outcome::held;
  return out;
}

// Queues a fetch for each blob not held here; how many were queued (or already were).
std::size_t queue_fetches(Store& store, const RelayEnvelope& envelope, const Stored& stored, std::string_view origin,
                          std::string_view place, std::uint64_t now) {
  std::size_t queued = 0;
  for (const auto& id : envelope.attach_ids) {
    // A failed look-up queues all the same: the worker checks again before it records anything.
    if (auto known = store.attachments().attachment_row(id); known && *known) {
      continue;
    }
    // Reads to_server without a test, so the caller must have made sure it is set. The channel and
    // user come from the finished store step, not from the envelope.
    auto enqueued = store.peers().attachment_fetch_enqueue(id, envelope.thread, envelope.msg_id, stored.channel,
                                                           stored.user, origin, place, *envelope.to_server,
                                                           envelope.to, now);
    // A failure costs this blob only: the message is stored already, and the remaining ids still
    // get their turn.
    if (!enqueued) {
      log::warn(kTarget, "relayed DM: a blob fetch could not be queued", {{"error", enqueued.error().message()}});
      continue;
    }
    if (*enqueued == FetchQueued::origin_full) {
      log::warn(kTarget, "relayed DM: a blob fetch failed: too many fetches wait for that server",
                {{"blob", [&] { return to_hex(id); }}, {"origin", origin}});
      continue;
    }
    ++queued;
  }
  return queued;
}

}  // namespace

Answer relay_bad(std::string_view text) { return json_answer("400 Bad Request", json_error_body(8, text)); }

// One text for a missing grant, an unknown recipient, a wrong thread and a bad signature. The
// answer does not say which it was; the log does.
Answer relay_refused() {
  return json_answer("200 OK", json_error_body(8, "this server did not accept that message"));
}

Answer relay_failed() { return json_answer("200 OK", json_error_body(8, "the server could not store that message")); }

// Given for a new message and for one already held alike, so a sender whose first answer got lost
// can repeat the copy and be done.
Answer relay_accepted() { return json_answer("200 OK", "{\"ok\":true}"); }

// The extra member is raw header text that serve_request appends unchanged after any cross-origin
// lines, so each line in it must bring its own CRLF.
Answer relay_too_many() {
  Answer answer = json_answer("429 Too Many Requests",
                              json_error_body(7, "too many messages under that route grant; try again later"));
  // The sender's outbox comes back when the grant has room again, not after its back-off for a server that is down.
  answer.extra = "Retry-After: " + std::to_string(AbuseLimits::kRelayedDmRetryAfterS) + "\r\n";
  return answer;
}

// Stops at the first field that fails, so the order of the blocks decides which text a body with
// several faults gets. Malformed fields give a 400; of the faults found at the end, only the
// attachment count does.
std::variant<RelayEnvelope, Answer> read_relay_envelope(std::span<const std::uint8_t> body) {
  auto json = parse_json_body(body);
  if (!json) {
    return relay_bad(json.error());
  }
  RelayEnvelope e;
  if (auto thread = fixed_field<32>(*json, "thread")) {
    e.thread = *thread;
  } else {
    return relay_bad("thread must be 32 bytes, hex or base64");
  }
  if (auto from = fixed_field<32>(*json, "from")) {
    e.from = *from;
  } else {
    return relay_bad("from must be a 32 byte fingerprint");
  }
  if (auto to = fixed_field<32>(*json, "to")) {
    e.to = *to;
  } else {
    return relay_bad("to must be a 32 byte fingerprint");
  }
  if (auto msg_id = fixed_field<16>(*json, "msg_id")) {
    e.msg_id = *msg_id;
  } else {
    return relay_bad("msg_id must be 16 bytes");
  }
  if (auto sig = fixed_field<64>(*json, "sig")) {
    e.sig = *sig;
  } else {
    return relay_bad("sig must be 64 bytes");
  }
  // A missing ct and one that cannot be decoded share an answer. Its length is judged later, by
  // relayed_copy_fault.
  const auto ct_text = text_field(*json, "ct");
  auto ct = ct_text ? base64_any_to_vec(*ct_text) : std::nullopt;
  if (!ct) {
    return relay_bad("ct must be base64 or hex");
  }
  e.ct = std::move(*ct);
  if (auto sent_at = unsigned_field(*json, "sent_at")) {
    e.sent_at = *sent_at;
  } else {
    return relay_bad("sent_at must be unix milliseconds");
  }
  // From here the optional fields are lenient: a kind that is missing or not a non-negative
  // integer becomes 1, and an unreadable reply_to is left out instead of refusing the message.
  e.kind = unsigned_field(*json, "kind").value_or(1);
  e.reply_to = fixed_field<16>(*json, "reply_to");
  // Only a claim by the sending side; it is used for the final log line and decides nothing.
  e.from_server = text_field(*json, "from_server").value_or("unknown");
  auto ids = attach_ids_of(*json);
  if (auto* refusal = std::get_if<Answer>(&ids)) {
    return std::move(*refusal);
  }
  e.attach_ids = std::move(std::get<0>(ids));
  // An address that host_port cannot use leaves this empty. The message is still delivered, but
  // its attachments are not queued.
  if (const auto to_server = text_field(*json, "to_server")) {
    e.to_server = host_port(*to_server);
  }

  // Needs every field above in place, since it judges the thread, the ciphertext, the signature
  // and the attachment count together.
  const auto fault = relayed_copy_fault({e.thread, e.from, e.to, e.msg_id, e.ct, e.sig, e.attach_ids.size()});
  if (!fault) {
    return e;
  }
  switch (*fault) {
    case RelayedCopyFault::attachments:
      return relay_bad(kTooManyAttachments);
    case RelayedCopyFault::thread:
      log::warn(kTarget, "relayed DM refused: thread does not match", {{"from", [&] { return to_hex(e.from); }}});
      break;
    case RelayedCopyFault::ciphertext_length:
      log::warn(kTarget, "relayed DM refused: ciphertext length", {{"len", e.ct.size()}});
      break;
    case RelayedCopyFault::signature:
      log::warn(kTarget, "relayed DM refused: bad signature", {{"from", [&] { return to_hex(e.from); }}});
      break;
  }
  return relay_refused();
}

// Reads the clock once, so the grant look-up, the channel and the fetch queue all work with the
// same time. The overload below lets the caller choose it.
asio::awaitable<Answer> dm_relay(std::shared_ptr<ServerState> state, std::span<const std::uint8_t> body) {
  co_return co_await dm_relay(std::move(state), body, now_ms());
}

asio::awaitable<Answer> dm_relay(std::shared_ptr<ServerState> state, std::span<const std::uint8_t> body,
                                 std::uint64_t now) {
  // Done before the first suspension. The envelope owns its fields, so nothing after this reads
  // the body.
  auto read = read_relay_envelope(body);
  if (auto* refusal = std::get_if<Answer>(&read)) {
    co_return std::move(*refusal);
  }
  // Shared because the admit callback and both store jobs hold it across suspensions. Being const,
  // what is stored and sent stays exactly what passed the signature check.
  auto envelope = std::make_shared<const RelayEnvelope>(std::move(std::get<RelayEnvelope>(read)));
  // These are callables rather than strings, so the hex is built only if a log line asks for it.
  const auto from_hex = [&] { return to_hex(envelope->from); };
  const auto to_hex_text = [&] { return to_hex(envelope->to); };

  // Charged on the store's thread once the grant is known and the message is new here: a copy sent again
  // costs nothing, and what no grant lets in is refused without a charge.
  std::function<bool()> admit = [state, envelope] {
    return state->abuse().admit_relayed_dm(envelope->to, envelope->from);
  };
  // The message may have opened its thread's channel, which the recipient may call on at once.
  auto store_it = [&media = state->media(), envelope, now, admit = std::move(admit)](Store& store) {
    // Must be read before store_relayed can open the channel: channel_changed is handed the
    // generation from before the write.
    const std::uint64_t since = store.channel_rows_generation();
    Stored stored = store_relayed(store, *envelope, now, admit);
    // Also true after a failed append or a held copy, because the channel was ensured before
    // either.
    if (stored.channel != 0) {
      media.channel_changed(store, since, stored.channel);
    }
    return stored;
  };
  const Stored stored = co_await state->db().run(std::move(store_it));
  using Outcome = Stored::Outcome;
  switch (stored.outcome) {
    case Outcome::no_grant:
      log::warn(kTarget, "relayed DM refused: no route grant", {{"from", from_hex}, {"to", to_hex_text}});
      co_return relay_refused();
    case Outcome::no_identity:
      log::warn(kTarget, "relayed DM refused: no such identity here", {{"to", to_hex_text}});
      co_return relay_refused();
    case Outcome::seen_check_failed:
      log::error(kTarget, "relayed DM duplicate check failed", {{"error", stored.error}});
      co_return relay_failed();
    case Outcome::seen:
      log::info(kTarget, "relayed DM already held here, answered as delivered",
                {{"from", from_hex}, {"to", to_hex_text}, {"msg", [&] { return to_hex(envelope->msg_id); }}});
      co_return relay_accepted();
    case Outcome::over_rate:
      log::warn(kTarget, "relayed DM refused: too many under that route grant",
                {{"from", from_hex}, {"to", to_hex_text}});
      co_return relay_too_many();
    case Outcome::channel_failed:
      log::error(kTarget, "relayed DM could not open its channel", {{"error", stored.error}});
      co_return relay_failed();
    case Outcome::store_failed:
      log::error(kTarget, "relayed DM could not be stored", {{"error", stored.error}});
      co_return relay_failed();
    // The append added nothing new, so the sender gets its acceptance but no frame or fetch goes
    // out a second time.
    case Outcome::held:
      co_return relay_accepted();
    case Outcome::stored:
      break;
  }

  // Sent ahead of DmRelay so that a session knows the channel and its thread before a message
  // refers to them. Both frames leave after the store job, when the message is already recorded.
  state->sessions().send_to_user(
      stored.user, core::DmState{stored.channel, kDirectMessageKind, {stored.user}, envelope->thread, envelope->from});
  state->sessions().send_to_user(
      stored.user, core::DmRelay{stored.channel, envelope->msg_id, envelope->from, envelope->ct, envelope->sig,
                                 envelope->sent_at, envelope->kind, envelope->reply_to, envelope->thread});

  // The blobs are fetched from the server the recipient's grant names, never from the one the envelope claims.
  const auto origin = host_port(stored.grant_server);
  // queue_fetches relies on to_server being set, and without a usable origin there is nowhere to
  // fetch from. Either gap skips the blobs but still ends in an accepted message.
  if (envelope->to_server && origin && !envelope->attach_ids.empty()) {
    auto queue = [envelope, stored, origin = *origin, place = net::place_key(*origin), now](Store& store) {
      return queue_fetches(store, *envelope, stored, origin, place, now);
    };
    // The count includes fetches that were waiting already, so a repeated request wakes the worker
    // too; with nothing queued it is left alone.
    if (co_await state->db().run(std::move(queue)) > 0) {
      state->fetch_wake.notify();
    }
  }
  log::info(kTarget, "relayed DM delivered",
            {{"from", from_hex},
             {"to", to_hex_text},
             {"from_server", envelope->from_server},
             {"grant", stored.grant_server},
             {"channel", stored.channel}});
  co_return relay_accepted();
}

}  // namespace harbek::server::http
