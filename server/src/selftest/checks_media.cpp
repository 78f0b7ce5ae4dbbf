// Messages, roles, channels and media.

#include <algorithm>
#include <numeric>

#include "media.h"
#include "selftest/checks_run.h"

namespace harbek::server::selftest::checks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The voice payload both media checks send, 0 to 39.
core::Bytes voice_payload() {
  core::Bytes payload(40);
  // Each byte differs from its neighbours, so a shifted or shortened payload cannot compare equal.
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  return payload;
}

// The voice-state event about `user` itself. The server tells a caller nothing of its own change, so the wait
// runs its whole limit and gives the server that long to settle the caller's voice state; another member's
// event must not end it early, or the caller's state races the next datagram.
FramePredicate own_voice_event(std::uint64_t user) {
  return [user](const core::Frame& f) {
    const auto* event = f.get<core::UserEvent>();
    return event != nullptr && event->op == 8 && event->user && event->user->id == user;
  };
}

// Matches on the op alone, whoever the event is about. The caller has to compare user and channel
// itself, as channel_create_and_move() does.
FramePredicate user_event(std::uint64_t op) {
  return [op](const core::Frame& f) {
    const auto* event = f.get<core::UserEvent>();
    return event != nullptr && event->op == op;
  };
}

core::Frame voice_state(std::uint64_t channel, bool speaking) {
  core::VoiceState state;
  state.channel = channel;
  state.speaking = speaking;
  return core::Frame(state);
}

// The minimum guards first(), whose behaviour is undefined when it is asked for more elements than
// the span has. A frame of 3 bytes is shown as those 3 bytes.
std::string hex_start(const std::vector<std::uint8_t>& bytes) {
  return core::crypto::to_hex(
      std::span(bytes).first(std::min<std::size_t>(bytes.size(), core::media::MEDIA_HEADER_LEN)));
}

}  // namespace

// Brings in bob, whom the role, channel and media checks use as the other party, so it has to run
// before them. One message from alice is then followed along two paths: the live relay to bob and
// the stored copy he gets through HISTORY.
Detail Run::message_relay() {
  auto bob = co_await member("bob", true);
  HARBEK_CO_CHECK(bob);
  bob_.emplace(std::move(*bob));
  bob_auth_ = *bob_->auth();
  if (bob_auth_.user_id == alice_auth_.user_id) {
    co_return fail("two different signing keys were given the same user id");
  }
  // Picks the first channel of kind 0 from alice's own list, so this check does not rely on
  // rotation_proof() having set text_channel_.
  const auto text = std::find_if(alice_auth_.channels.begin(), alice_auth_.channels.end(),
                                 [](const core::Channel& c) { return c.kind == 0; });
  if (text == alice_auth_.channels.end()) {
    co_return fail("no text channel in AUTH_OK");
  }
  text_channel_ = text->id;

  core::Bytes blob(200);
  // Writes 0 to 199, which fits in a byte without wrapping. The values above 127 would expose any
  // treatment of the blob as text.
  std::iota(blob.begin(), blob.end(), std::uint8_t{0});
  core::MsgSend message;
  message.channel = text_channel_;
  // The id and the signature are constant filler. The check is about carrying the message
  // unchanged, and it compares only the ciphertext.
  message.msg_id.fill(0x42);
  message.ct = blob;
  message.sig.fill(0x11);
  message.sent_at = 1'700'000'000'000;
  message.kind = 1;
  const core::Frame message_frame(std::move(message));
  auto sent = co_await alice_->send(message_frame);
  HARBEK_CO_CHECK(sent);
  auto relayed = co_await expect_frame(*bob_, 5s, kind_is<core::Msg>(), "bob never received the message");
  HARBEK_CO_CHECK(relayed);
  if (relayed->get<core::Msg>()->msg.ct != blob) {
    co_return fail("the relayed ciphertext differs from what was sent");
  }

  // A limit of 10 leaves room for more than the one message expected, so the size test below also
  // catches a message stored twice. The channel must hold no earlier messages.
  core::HistoryReq ask;
  ask.channel = text_channel_;
  ask.limit = 10;
  const core::Frame ask_frame(ask);
  sent = co_await bob_->send(ask_frame);
  HARBEK_CO_CHECK(sent);
  auto history = co_await expect_frame(*bob_, 5s, kind_is<core::History>(), "no HISTORY answer");
  HARBEK_CO_CHECK(history);
  const auto& messages = history->get<core::History>()->messages;
  if (messages.size() != 1 || messages.front().ct != blob) {
    co_return fail("HISTORY did not return the stored ciphertext byte for byte");
  }
  co_return "200 byte opaque blob relayed to the other user and stored in channel " + std::to_string(text_channel_);
}

// Bob joined as a plain member and nothing has raised his role. Alice's request to create a
// channel succeeds in channel_create_and_move(), so the role is what decides here.
Detail Run::role_enforcement() {
  core::ChanCreate create;
  create.kind = 0;
  create.name = "sneaky";
  const core::Frame create_frame(std::move(create));
  auto sent = co_await bob_->send(create_frame);
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*bob_, 5, "a member was allowed to create a channel");
  HARBEK_CO_CHECK(refused);
  co_return "a member creating a channel is refused with code 5 (forbidden)";
}

// Leaves voice_channel_ for the media checks and puts bob into that channel with a move.
// udp_media() depends on this, because it has only alice send a voice state and never bob.
Detail Run::channel_create_and_move() {
  const core::Bytes owners_wrap(80, 0x33);
  core::ChanCreate create;
  create.kind = 1;
  create.name = "Voice test";
  create.position = 5;
  create.wrapped = {{bob_auth_.user_id, owners_wrap}};
  const core::Frame create_frame(std::move(create));
  auto sent = co_await alice_->send(create_frame);
  HARBEK_CO_CHECK(sent);
  // Alice hears of her own new channel through an event with op 1, and that event is where the
  // channel id comes from.
  auto created = co_await expect_frame(
      *alice_, 5s,
      [](const core::Frame& f) {
        const auto* event = f.get<core::ChanEvent>();
        return event != nullptr && event->op == 1;
      },
      "no CHAN_EVENT for the new channel");
  HARBEK_CO_CHECK(created);
  // Refers into the frame held by `created`, so it is valid only as long as that result lives.
  const auto& event = *created->get<core::ChanEvent>();
  if (!event.channel) {
    co_return fail("expected CHAN_EVENT created, got " + created->debug());
  }
  voice_channel_ = event.channel->id;

  auto key = co_await expect_frame(*bob_, 5s, kind_is<core::KeyBlobMsg>(), "the member never received its wrapped key");
  HARBEK_CO_CHECK(key);
  const auto& blob = key->get<core::KeyBlobMsg>()->key;
  // Bob must not get the filler that alice's request named for him: equality with owners_wrap is a
  // failure. What he gets has to be a different blob of sealed key length at epoch 1.
  if (blob.epoch != 1 || blob.wrapped.size() != core::crypto::kSealedKeyLen || blob.wrapped == owners_wrap) {
    co_return fail("the wrapped key blob was altered on the way");
  }

  const core::Frame move(core::UserMove{bob_auth_.user_id, voice_channel_});
  sent = co_await alice_->send(move);
  HARBEK_CO_CHECK(sent);
  auto moved = co_await expect_frame(*bob_, 5s, user_event(3), "no USER_EVENT moved");
  HARBEK_CO_CHECK(moved);
  const auto& moved_event = *moved->get<core::UserEvent>();
  // user_event(3) would accept the move of any member, so both ids are compared. An absent field
  // is unequal to the expected optional and fails too.
  if (moved_event.user_id != std::optional<std::uint64_t>(bob_auth_.user_id) ||
      moved_event.channel != std::optional<std::uint64_t>(voice_channel_)) {
    co_return fail("the move event carried the wrong user or channel");
  }
  co_return "owner created voice channel " + std::to_string(voice_channel_) +
      ", member received its wrapped key and the move event";
}

// Sends one voice frame from alice to bob over UDP. Both are bound first, since the relay needs an
// address for bob as well as for alice. The key and the frame are kept: websocket_media() builds
// with voice_key_, and replay_window() sends d1_ again.
Detail Run::udp_media() {
  auto bound = co_await alice_->bind_media();
  HARBEK_CO_CHECK(bound);
  bound = co_await bob_->bind_media();
  HARBEK_CO_CHECK(bound);
  const core::Frame joined = voice_state(voice_channel_, false);
  auto sent = co_await alice_->send(joined);
  HARBEK_CO_CHECK(sent);
  // The voice-state event may or may not come; only a broken connection matters here.
  auto settled = co_await alice_->wait_for(2s, own_voice_event(alice_auth_.user_id));
  HARBEK_CO_CHECK(settled);

  // The channel key is made up here and not sent to the server, which therefore has to relay the
  // frame without being able to open it.
  const core::crypto::Key32 channel_key = core::crypto::random_32();
  voice_key_ = core::crypto::k_voice(channel_key, voice_channel_, 1);
  const core::Bytes payload = voice_payload();
  // The frame holds the channel id in 16 bits, so the id must not exceed 65535. The number just
  // before the payload is the sequence, 1 here and 2 in websocket_media().
  auto datagram = TestClient::build_media_frame(voice_key_, 1, static_cast<std::uint16_t>(voice_channel_),
                                                alice_auth_.user_id, 1, 1, payload);
  HARBEK_CO_CHECK(datagram);
  d1_ = std::move(*datagram);
  sent = co_await alice_->send_media_udp(d1_);
  HARBEK_CO_CHECK(sent);
  auto received = co_await bob_->recv_udp(3s);
  HARBEK_CO_CHECK(received);
  if (!*received) {
    co_return fail("the udp frame never arrived");
  }
  if (**received != d1_) {
    co_return fail("the relayed udp frame differs: sent " + std::to_string(d1_.size()) + " bytes, received " +
                   std::to_string((*received)->size()) + " bytes");
  }
  co_return "a " + std::to_string((*received)->size()) + " byte frame arrived byte for byte";
}

// The same relay by the other transport: alice sends through her websocket, and carol, who never
// binds a media socket, has to receive the frame through hers. It needs the channel from
// channel_create_and_move() and the key from udp_media().
Detail Run::websocket_media() {
  auto carol = co_await member("carol", false);
  HARBEK_CO_CHECK(carol);
  carol_.emplace(std::move(*carol));
  carol_auth_ = *carol_->auth();

  const core::Frame speaking = voice_state(voice_channel_, true);
  auto sent = co_await alice_->send(speaking);
  HARBEK_CO_CHECK(sent);
  const core::Frame listening = voice_state(voice_channel_, false);
  sent = co_await carol_->send(listening);
  HARBEK_CO_CHECK(sent);
  // The outcome of the wait is ignored unless the connection broke. It gives the server half a
  // second to place carol in the channel, as a frame sent earlier could miss her.
  auto settled = co_await carol_->wait_for(500ms, own_voice_event(carol_auth_.user_id));
  HARBEK_CO_CHECK(settled);

  const core::Bytes payload = voice_payload();
  // Sequence 2 follows the 1 used in udp_media(). With 1 again, the frame would count as a repeat
  // and be dropped, which is what replay_window() tests.
  auto datagram = TestClient::build_media_frame(voice_key_, 1, static_cast<std::uint16_t>(voice_channel_),
                                                alice_auth_.user_id, 1, 2, payload);
  HARBEK_CO_CHECK(datagram);
  const std::vector<std::uint8_t> d2 = std::move(*datagram);
  sent = co_await alice_->send_media_ws(d2);
  HARBEK_CO_CHECK(sent);
  auto received = co_await carol_->next_media(3s);
  HARBEK_CO_CHECK(received);
  if (!*received) {
    co_return fail("the websocket media frame never arrived");
  }
  if (**received != d2) {
    co_return fail("the websocket media envelope differs: sent " + std::to_string(d2.size()) + " bytes starting " +
                   hex_start(d2) + ", received " + std::to_string((*received)->size()) + " bytes starting " +
                   hex_start(**received));
  }
  co_return "a " + std::to_string((*received)->size()) +
      " byte envelope reached a browser style member as 0x01 || "
      "envelope";
}

// Sends the exact bytes of d1_ from udp_media() a second time and takes silence as success. Bob's
// socket has to be empty before that, or a late frame would look like a forwarded repeat.
Detail Run::replay_window() {
  // Whatever is still on its way to bob (the second datagram among it) is dropped unread.
  while (true) {
    // Each round waits up to 150 ms, and the first silent one ends the loop.
    auto stale = co_await bob_->recv_udp(150ms);
    HARBEK_CO_CHECK(stale);
    if (!*stale) {
      break;
    }
  }
  auto sent = co_await alice_->send_media_udp(d1_);
  HARBEK_CO_CHECK(sent);
  // Here an empty result is the pass. A shorter wait could end before a wrongly forwarded frame
  // arrives.
  auto replayed = co_await bob_->recv_udp(400ms);
  HARBEK_CO_CHECK(replayed);
  if (*replayed) {
    co_return fail("a replayed sequence number was forwarded a second time");
  }
  co_return "a repeated sequence number is dropped instead of being forwarded twice";
}

// Sends bytes with an opcode the server does not know, then an ordinary PING on the same
// connection. Frames on it arrive in order, so a PONG shows that the server read past the unknown
// one and carried on.
Detail Run::unknown_opcode() {
  const std::vector<std::uint8_t> raw = unknown_opcode_frame(250, 1);
  auto sent = co_await alice_->send_raw(raw);
  HARBEK_CO_CHECK(sent);
  const core::Frame ping(core::Ping{77});
  sent = co_await alice_->send(ping);
  HARBEK_CO_CHECK(sent);
  // The nonce 77 ties the answer to this PING, so a PONG to some other one does not satisfy the
  // wait.
  auto pong = co_await expect_frame(
      *alice_, 3s,
      [](const core::Frame& f) {
        const auto* answer = f.get<core::Pong>();
        return answer != nullptr && answer->nonce == 77;
      },
      "the connection did not survive an unknown opcode");
  HARBEK_CO_CHECK(pong);
  co_return "an unknown opcode did not close the connection, PING still answered with PONG";
}

}  // namespace harbek::server::selftest::checks
