/*
 * Checks how a relayed direct message is read, refused, delivered and followed by blob fetches.
 * The envelope tests hand JSON text straight to read_relay_envelope and need no store. The later
 * ones go through RelayHarness, which runs dm_relay against a store with one registered recipient
 * and two connected sessions. Answers are flattened to one string by shown, so status, extra
 * headers and body are compared together. Several refusals share one public answer, so captured
 * log lines tell the reasons apart, and a capture has to exist before the call it observes. A
 * message is accepted only after a route grant for its sender and recipient is in the store.
 */
#include "web/relay_dm.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "crypto.h"
#include "log.h"
#include "net/upgrade.h"
#include "relay_envelope_support.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/users.h"

namespace harbek::server::http {
namespace {

using Json = nlohmann::json;
using core::crypto::Seed;
using core::crypto::to_hex;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// Fixed, so no result depends on the wall clock. The grants made by RelayHarness carry kNowMs - 10
// and the envelopes kNowMs - 5, which places the grant before the message.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
// Ed25519 derives the public key from the seed alone, so both identities are the same in every
// run.
const Seed kSender{0x51};
const Seed kAddressee{0x52};
const std::array<std::uint8_t, 16> kMsgId{0x3e, 0x55, 0x01};
// The server that grants name by default, while kHere is what envelopes carry as to_server. Both
// are already in small letters, so mixed-case input can be compared with them directly.
constexpr std::string_view kOrigin = "origin.example:8443";
constexpr std::string_view kHere = "here.example:8443";

std::array<std::uint8_t, 32> public_of(const Seed& seed) { return core::crypto::ed25519_public(seed); }

// Byte i is i * 13 modulo 256, for example index 20 gives 260 and so 4. As 13 is odd, 256
// neighbouring bytes all differ, and a cut or shifted ciphertext cannot compare equal by chance.
std::vector<std::uint8_t> ciphertext(std::size_t size) {
  std::vector<std::uint8_t> ct(size);
  for (std::size_t i = 0; i < size; ++i) {
    ct[i] = static_cast<std::uint8_t>(i * 13);
  }
  return ct;
}

// The envelope a sending server writes, signed by the sender over the message id and the signed part.
Json envelope(const std::vector<std::uint8_t>& ct = ciphertext(64), std::vector<std::string> attach_ids = {}) {
  // The time kNowMs - 5 comes back as sent_at in the delivered frame, where the delivery test
  // looks for it.
  return testing_support::relay_envelope(kSender, public_of(kAddressee), kMsgId, ct, attach_ids, std::string(kHere),
                                         kNowMs - 5);
}

std::span<const std::uint8_t> bytes(const std::string& text) { return as_bytes(text); }

// "status body" of an answer.
// The status, the answer's own header lines in brackets when it has any, and the body.
std::string shown(const Answer& answer) {
  // Checked here so that each test comparing an answer through this helper covers the content type
  // as well.
  EXPECT_EQ(answer.content_type, "application/json");
  const std::string extra = answer.extra.empty() ? "" : "[" + answer.extra + "] ";
  return answer.status + " " + extra + std::string(answer.body.begin(), answer.body.end());
}

// Gives the text of a refusal, or the word "envelope" for a successful read. A refusal starts with
// its status, so the two cannot be confused.
std::string read_outcome(const std::string& body) {
  auto read = read_relay_envelope(bytes(body));
  if (auto* answer = std::get_if<Answer>(&read)) {
    return shown(*answer);
  }
  return "envelope";
}

std::string bad(std::string_view text) { return "400 Bad Request " + json_error_body(8, text); }
// The status is 200 although the message is refused, so a sender has to read the body. The text
// gives no reason; that goes to the log only.
const std::string kRefused = "200 OK " + json_error_body(8, "this server did not accept that message");
const std::string kAccepted = "200 OK {\"ok\":true}";

TEST(HttpRelayDm, refuses_a_malformed_envelope_naming_the_first_bad_key) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string outcome;
  };
  const std::string id = to_hex(kMsgId);
  // Each change breaks one key of an otherwise good envelope. Five numbers as attach_ids are
  // answered by the count and not by their type, so the count is checked before the elements.
  // Dropping two hex digits from a 16-byte id leaves 30 digits, or 15 bytes. Base64 is refused for
  // attachment ids although from may use it.
  const std::vector<Case> cases = {
      {"thread missing", [](Json& e) { e.erase("thread"); }, bad("thread must be 32 bytes, hex or base64")},
      {"from 31 bytes", [](Json& e) { e["from"] = std::string(62, 'a'); }, bad("from must be a 32 byte fingerprint")},
      {"to a number", [](Json& e) { e["to"] = 5; }, bad("to must be a 32 byte fingerprint")},
      {"msg_id missing", [](Json& e) { e.erase("msg_id"); }, bad("msg_id must be 16 bytes")},
      {"sig short", [](Json& e) { e["sig"] = "abcd"; }, bad("sig must be 64 bytes")},
      {"ct missing", [](Json& e) { e.erase("ct"); }, bad("ct must be base64 or hex")},
      {"ct with a space", [](Json& e) { e["ct"] = "AAAA AAAA"; }, bad("ct must be base64 or hex")},
      {"sent_at negative", [](Json& e) { e["sent_at"] = -1; }, bad("sent_at must be unix milliseconds")},
      {"sent_at fractional", [](Json& e) { e["sent_at"] = 1.5; }, bad("sent_at must be unix milliseconds")},
      {"sent_at text", [](Json& e) { e["sent_at"] = "5"; }, bad("sent_at must be unix milliseconds")},
      {"attach_ids null", [](Json& e) { e["attach_ids"] = nullptr; }, bad("attach_ids must be an array of blob ids")},
      {"five attach_ids", [](Json& e) { e["attach_ids"] = Json::array({1, 2, 3, 4, 5}); },
       bad("at most four attach_ids on one message")},
      {"attach_id a number", [](Json& e) { e["attach_ids"] = Json::array({1}); }, bad("attach_ids must be hex strings")},
      {"attach_id in base64", [](Json& e) { e["attach_ids"] = Json::array({"sQsAAAAAAAAAAAAAAAAAAA=="}); },
       bad("attach_ids must be 16 bytes of hex")},
      {"attach_id 15 bytes", [&](Json& e) { e["attach_ids"] = Json::array({id.substr(2)}); },
       bad("attach_ids must be 16 bytes of hex")},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since a change left over from the previous one would be reported
    // in its place.
    Json e = envelope();
    c.change(e);
    EXPECT_EQ(read_outcome(e.dump()), c.outcome) << c.name;
  }
  EXPECT_EQ(read_outcome(""), bad("the request body is empty; send one JSON object"));
  // An array is valid JSON but has no keys, so it is answered like an object that lacks the first
  // key.
  EXPECT_EQ(read_outcome("[1,2]"), bad("thread must be 32 bytes, hex or base64"));
}

TEST(HttpRelayDm, refuses_without_dropping_what_fails_the_thread_length_or_signature) {
  struct Case {
    std::string name;
    std::function<Json()> make;
    std::string logged;
  };
  // These envelopes all have well-formed keys and fail only on what the values mean. The 8193-byte
  // ciphertext is one byte past the 8192 that reads_every_form_the_envelope_allows gets accepted.
  const std::vector<Case> cases = {
      {"thread of another pair",
       [] {
         Json e = envelope();
         // Still 32 bytes, so it passes the shape check and fails only because it belongs to the
         // sender paired with itself.
         e["thread"] = to_hex(dm_thread(public_of(kSender), public_of(kSender)));
         return e;
       },
       "relayed DM refused: thread does not match"},
      {"39-byte ciphertext", [] { return envelope(ciphertext(39)); }, "relayed DM refused: ciphertext length"},
      {"8193-byte ciphertext", [] { return envelope(ciphertext(8193)); }, "relayed DM refused: ciphertext length"},
      {"ciphertext as hex",
       [] {
         Json e = envelope();
         // The 128 hex digits are also valid base64, for 96 bytes. That length is allowed, so the
         // mismatch with the 64 signed bytes only shows at the signature.
         e["ct"] = to_hex(ciphertext(64));
         return e;
       },
       "relayed DM refused: bad signature"},
      {"signature by another key",
       [] {
         Json e = envelope();
         const auto ct = ciphertext(64);
         // Signs the right part, the 40 bytes after the first 24, so the key is the only thing
         // wrong.
         e["sig"] = to_hex(core::crypto::sign_message(kAddressee, kMsgId, std::span(ct).subspan(24)));
         return e;
       },
       "relayed DM refused: bad signature"},
      {"signed part includes the open prefix",
       [] {
         Json e = envelope();
         // Here the key is right but all 64 bytes are signed. It must fail because the signature
         // leaves out the first 24.
         e["sig"] = to_hex(core::crypto::sign_message(kSender, kMsgId, ciphertext(64)));
         return e;
       },
       "relayed DM refused: bad signature"},
  };
  for (const auto& c : cases) {
    // One capture per case, so the count of one cannot include a line from an earlier case.
    log::Capture capture;
    EXPECT_EQ(read_outcome(c.make().dump()), kRefused) << c.name;
    EXPECT_EQ(capture.count(c.logged), 1u) << c.name << ": not logged as " << c.logged;
  }
}

TEST(HttpRelayDm, reads_every_form_the_envelope_allows) {
  // The longest ciphertext, with one id in small letters and one in capitals.
  Json e = envelope(ciphertext(8192), {to_hex(kMsgId), "AABBCCDDEEFF00112233445566778899"});
  const auto ct = ciphertext(8192);
  e["from"] = base64_encode(public_of(kSender));
  e["reply_to"] = to_hex(kMsgId).substr(2);  // 15 bytes: no reply
  // Without these two keys the envelope is still read, with kind 1 and the server name "unknown".
  e.erase("kind");
  e.erase("from_server");
  // Blanks around the name are trimmed and capitals lowered before it is kept.
  e["to_server"] = " Here.Example:8443 ";
  e["unknown"] = {{"nested", true}};
  auto read = read_relay_envelope(bytes(e.dump()));
  // The message after << is evaluated only when the assertion fails, so std::get<Answer> does not
  // throw on a good envelope.
  ASSERT_TRUE(std::holds_alternative<RelayEnvelope>(read)) << shown(std::get<Answer>(read));
  // Refers into read, so it is used only until read is assigned again below. It also hides the
  // envelope() function for the rest of the test.
  const auto& envelope = std::get<RelayEnvelope>(read);
  EXPECT_EQ(envelope.from, public_of(kSender)) << "the base64 sender key";
  EXPECT_EQ(envelope.ct, ct);
  EXPECT_EQ(envelope.reply_to, std::nullopt);
  EXPECT_EQ(envelope.kind, 1u);
  EXPECT_EQ(envelope.from_server, "unknown");
  EXPECT_EQ(envelope.to_server, std::optional<std::string>("here.example:8443"));
  ASSERT_EQ(envelope.attach_ids.size(), 2u);
  EXPECT_EQ(envelope.attach_ids[1][0], 0xAA) << "ids are read in either case";

  // Poor values in these optional keys fall back instead of refusing the message. Leaving
  // attach_ids out gives an empty list, whereas an explicit null is refused.
  e["kind"] = -3;
  e["to_server"] = "no port here";
  e.erase("attach_ids");
  read = read_relay_envelope(bytes(e.dump()));
  ASSERT_TRUE(std::holds_alternative<RelayEnvelope>(read));
  EXPECT_EQ(std::get<RelayEnvelope>(read).kind, 1u) << "a negative kind is not a kind";
  EXPECT_EQ(std::get<RelayEnvelope>(read).to_server, std::nullopt);
  EXPECT_TRUE(std::get<RelayEnvelope>(read).attach_ids.empty());
}

// A recipient registered here with two sessions, and the endpoint run against this state.
class RelayHarness {
 public:
  // Uses EXPECT because the ASSERT macros return a value expression, which a constructor cannot
  // do. If registration fails, the id stays 0 and the harness is still built.
  RelayHarness() {
    auto user = h_.store().users().register_user(public_of(kAddressee), public_of(kAddressee), "recipient", 100000, 1);
    EXPECT_TRUE(user.has_value());
    user_ = user ? user->id : 0;
    // Two sessions of one user, so tests can see that a message reaches each of them.
    sessions_ = {h_.connect({user_}), h_.connect({user_})};
  }

  // A failed ASSERT leaves only this method, and the calling test goes on without the grant.
  void grant(std::string_view peer_server = kOrigin) {
    ASSERT_TRUE(
        h_.store().relay().put_route_grant(public_of(kAddressee), public_of(kSender), peer_server, 0, kNowMs - 10));
  }
  // The dumped text is a temporary and bytes only views it. It lives until the full expression
  // ends, which is after run_awaitable has finished.
  std::string relay(const Json& e) { return shown(run_awaitable(dm_relay(h_.shared(), bytes(e.dump()), kNowMs))); }

  StateHarness& harness() { return h_; }
  Store& store() { return h_.store(); }
  std::uint32_t user() const { return user_; }
  // Draining takes the frames out, so a second call shows only what arrived since the first.
  std::vector<Drained> drained() {
    std::vector<Drained> out;
    for (auto& s : sessions_) {
      out.push_back(drain(*s));
    }
    return out;
  }
  // True only if the callback runs before this method returns. The callback holds a reference to a
  // local variable, so it must not run later than that.
  bool fetch_woken() {
    bool woken = false;
    h_.state().fetch_wake.wait([&] { woken = true; });
    h_.state().fetch_wake.wait([] {});
    return woken;
  }

 private:
  // Declared before sessions_, so the sessions held here are released before the state they were
  // connected to.
  StateHarness h_;
  std::uint32_t user_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST(HttpRelayDm, a_grant_made_later_lets_the_retried_copy_through_once) {
  RelayHarness r;
  const Json e = envelope();
  log::Capture capture;
  EXPECT_EQ(r.relay(e), kRefused) << "no route grant yet";
  EXPECT_EQ(capture.count("relayed DM refused: no route grant"), 1u);
  r.grant();
  // Exactly the same envelope as before the grant. Had the refusal recorded its message id, this
  // copy would count as already held and the sessions would receive nothing.
  EXPECT_EQ(r.relay(e), kAccepted);
  for (const auto& d : r.drained()) {
    // ASSERT, because the two frames are indexed next. DM_STATE comes first since it announces the
    // channel id that DM_RELAY then uses.
    ASSERT_EQ(d.frames.size(), 2u) << "each session gets DM_STATE then DM_RELAY";
    const auto* state = d.frames[0].get<core::DmState>();
    const auto* relayed = d.frames[1].get<core::DmRelay>();
    ASSERT_TRUE(state && relayed);
    EXPECT_EQ(state->kind, 2u);
    // The recipient is the only member listed; the sender has no user id here and appears as
    // thread_peer by key.
    EXPECT_EQ(state->members, std::vector<std::uint64_t>{r.user()});
    EXPECT_EQ(state->thread, dm_thread(public_of(kSender), public_of(kAddressee)));
    EXPECT_EQ(state->thread_peer, public_of(kSender));
    EXPECT_EQ(relayed->channel, state->channel_id);
    EXPECT_EQ(relayed->ct, ciphertext(64)) << "the ciphertext goes out whole, its open prefix included";
    EXPECT_EQ(relayed->from_fp, public_of(kSender));
    EXPECT_EQ(relayed->sent_at, kNowMs - 5);
    EXPECT_EQ(relayed->reply_to, std::nullopt);
  }
  EXPECT_TRUE(r.store().relay().message_seen_by(r.user(), kMsgId).value_or(false)) << "the message was not stored";

  // Acceptance is repeated so the sending server can stop retrying, but nothing may be delivered
  // twice.
  EXPECT_EQ(r.relay(e), kAccepted) << "a resent copy";
  for (const auto& d : r.drained()) {
    EXPECT_TRUE(d.frames.empty()) << "a resent copy was delivered again";
  }
  EXPECT_EQ(capture.count("relayed DM already held here, answered as delivered"), 1u);
}

TEST(HttpRelayDm, a_grant_for_a_key_not_registered_here_is_refused) {
  RelayHarness r;
  Json e = envelope();
  const Seed stranger{0x77};
  e["to"] = to_hex(public_of(stranger));
  // The thread has to follow the new addressee, or the thread check would refuse first. The
  // signature still holds, as it covers the message id and the ciphertext but not the addressee.
  e["thread"] = to_hex(dm_thread(public_of(kSender), public_of(stranger)));
  // With the grant in place, the missing user is the only reason left to refuse.
  ASSERT_TRUE(r.store().relay().put_route_grant(public_of(stranger), public_of(kSender), kOrigin, 0, kNowMs));
  log::Capture capture;
  EXPECT_EQ(r.relay(e), kRefused);
  EXPECT_EQ(capture.count("relayed DM refused: no such identity here"), 1u);
}

TEST(HttpRelayDm, queues_fetches_from_the_granted_server_for_blobs_not_held_here) {
  const std::array<std::uint8_t, 16> held{0xaa};
  const std::array<std::uint8_t, 16> missing{0xbb};
  struct Case {
    std::string name;
    std::string grant_server;
    std::optional<std::string> to_server;
    bool queued;
  };
  // A fetch needs both a usable server in the grant and a to_server in the envelope. The name
  // "origin" has no port and does not qualify. The message itself is accepted in all three cases.
  const Case cases[] = {
      {"both servers known", "Origin.Example:8443", std::string(kHere), true},
      {"no to_server", std::string(kOrigin), std::nullopt, false},
      {"grant names no usable server", "origin", std::string(kHere), false},
  };
  for (const auto& c : cases) {
    // A new store for each case, because the message id is the same and a second copy would be
    // answered as already held.
    RelayHarness r;
    r.grant(c.grant_server);
    ASSERT_TRUE(r.store().attachments().attachment_receive(held, 1, 1, 5, {}, kMsgId, kNowMs, "", 1 << 20));
    Json e = envelope(ciphertext(64), {to_hex(held), to_hex(missing)});
    if (c.to_server) {
      e["to_server"] = *c.to_server;
    } else {
      e.erase("to_server");
    }
    EXPECT_EQ(r.relay(e), kAccepted) << c.name;
    EXPECT_EQ(r.fetch_woken(), c.queued) << c.name;
    // Two layers: the outer one tells whether the lookup worked, the inner one whether there is a
    // row.
    const auto row = r.store().peers().attachment_fetch_row(missing);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->has_value(), c.queued) << c.name;
    EXPECT_FALSE(r.store().peers().attachment_fetch_row(held).value_or(std::nullopt))
        << c.name << ": a held blob was queued";
    // The EXPECT above does not stop the test, so the row is checked again before it is read.
    if (c.queued && *row) {
      const AttachmentFetchRow& fetch = **row;
      EXPECT_EQ(fetch.origin, kOrigin) << "fetched from the grant's server, lower-cased";
      EXPECT_EQ(fetch.peer, kHere);
      EXPECT_EQ(fetch.user_id, r.user());
      EXPECT_EQ(fetch.msg_id, kMsgId);
      EXPECT_EQ(fetch.to_fp, public_of(kAddressee));
      EXPECT_EQ(fetch.attempts, 0u);
    }
  }
}

// A message of `sender` to the addressee, told apart by `n`.
Json numbered(const Seed& sender, int n, std::vector<std::string> attach_ids = {}) {
  // The number is spread over two bytes, low byte first, so 26 gives 4e 1a 00. The sender is not
  // part of the id, so callers use a new number for each new message, whoever sends it.
  const std::array<std::uint8_t, 16> msg_id{0x4e, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  return testing_support::relay_envelope(sender, public_of(kAddressee), msg_id, ciphertext(64), attach_ids,
                                         std::string(kHere), kNowMs - 5);
}

TEST(HttpRelayDm, a_grant_past_its_rate_is_answered_429_and_other_grants_are_not) {
  RelayHarness r;
  r.grant();
  const Seed other{0x53};
  ASSERT_TRUE(r.store().relay().put_route_grant(public_of(kAddressee), public_of(other), kOrigin, 0, kNowMs - 10));
  // The sending server is told when the grant has room again.
  const std::string limited = "429 Too Many Requests [Retry-After: 1\r\n] " +
                              json_error_body(7, "too many messages under that route grant; try again later");
  // Declared outside the loop so that later messages go on with unused numbers.
  int n = 0;
  // The harness clock stands still during the loop, so all 30 messages come out of the burst
  // allowance.
  for (; n < 30; ++n) {
    ASSERT_EQ(r.relay(numbered(kSender, n)), kAccepted) << "message " << n << " of the burst";
  }
  EXPECT_EQ(r.relay(numbered(kSender, n++)), limited) << "the burst did not end";
  EXPECT_EQ(r.relay(numbered(other, n++)), kAccepted) << "another grant paid for the first";
  // Limits follow the harness clock, not kNowMs, which stays the same for every relay. One second
  // brings back exactly one message: the next is accepted and the one after it refused, in line
  // with Retry-After: 1.
  r.harness().clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(r.relay(numbered(kSender, n++)), kAccepted) << "a second did not bring another message";
  EXPECT_EQ(r.relay(numbered(kSender, n++)), limited);
  // Message 0 is sent while no allowance is left, which shows that a held copy is recognised
  // before the rate is charged.
  EXPECT_EQ(r.relay(numbered(kSender, 0)), kAccepted) << "a copy already held was refused: it costs nothing";
}

TEST(HttpRelayDm, fetches_past_the_cap_for_one_origin_fail_logged_and_other_origins_still_queue) {
  RelayHarness r;
  r.grant();
  const Seed other{0x53};
  ASSERT_TRUE(r.store().relay().put_route_grant(public_of(kAddressee), public_of(other), "other.example:8443", 0,
                                                kNowMs - 10));
  auto blob = [](int n, int k) {
    return std::array<std::uint8_t, 16>{0xf0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(k)};
  };
  // Four ids, the most one message may carry.
  auto four = [&](int n) {
    std::vector<std::string> out;
    for (int k = 0; k < 4; ++k) {
      out.push_back(to_hex(blob(n, k)));
    }
    return out;
  };
  log::Capture capture;
  // 26 messages with four blobs each ask for 104 fetches, four more than the cap of 100, while
  // staying within the burst of 30 messages. The last message is accepted too, although its
  // fetches fail.
  for (int n = 0; n < 26; ++n) {
    ASSERT_EQ(r.relay(numbered(kSender, n, four(n))), kAccepted) << "message " << n;
  }
  EXPECT_EQ(r.relay(numbered(other, 26, four(26))), kAccepted);
  // (origin, state) of each blob's fetch.
  std::map<std::pair<std::string, int>, int> fetches;
  for (int n = 0; n < 27; ++n) {
    for (int k = 0; k < 4; ++k) {
      const auto row = r.store().peers().attachment_fetch_row(blob(n, k)).value_or(std::nullopt);
      // A blob without a row is counted under "none" and -1, so it would show up as an extra entry
      // in the comparison.
      ++fetches[row ? std::pair(row->origin, int{row->state}) : std::pair(std::string("none"), -1)];
    }
  }
  // Messages 0 to 24 fill the 100 places, the four blobs of message 25 are stored as refused, and
  // the four from the other origin wait as usual.
  const std::map<std::pair<std::string, int>, int> expected = {
      {{std::string(kOrigin), AttachmentFetchRow::kPending}, 100},
      {{std::string(kOrigin), AttachmentFetchRow::kRefused}, 4},
      {{"other.example:8443", AttachmentFetchRow::kPending}, 4}};
  EXPECT_EQ(fetches, expected);
  EXPECT_EQ(capture.count("relayed DM: a blob fetch failed: too many fetches wait for that server"), 4u);
}

}  // namespace
}  // namespace harbek::server::http
