// Voice state, screen shares and media-server tickets through a real server over TLS, spoken by the
// protocol test client, with the server in outside-media-server mode pointed at a fake media server on
// loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/setup.h"
#include "crypto.h"
#include "handlers/whisper.h"
#include "log.h"
#include "media/streaming.h"
#include "protocol_client_support.h"
#include "running_server_support.h"
#include "selftest/fake_media_server.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "session/session.h"
#include "state/calls.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/soundboard.h"
#include "store/store.h"
#include "temp_dir.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::FakeMediaServer;
using selftest::MediaAnswer;
using selftest::RemovalCall;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::errors_among;
using testing_support::first_voice_channel;
using testing_support::frame_is;
using testing_support::frames_after;
using testing_support::frames_before_pong;
using testing_support::Headcounts;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::Road;
using testing_support::road_name;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::unlike_fresh;
using testing_support::voice_facet;
using testing_support::VoicePicture;

// The same key is given to the fake media server and to the server's configuration, and it comes
// back as the `iss` claim of a ticket. A ticket signed under another key would not verify at the
// fake.
constexpr char kMediaKey[] = "e2e-media-key";
// The leading and trailing spaces belong to the secret. The fake and the configuration get the
// same bytes, so a server that trimmed the value before signing would issue tickets the fake
// cannot verify.
constexpr char kMediaSecret[] = " e2e media secret ";
// A hang guard for each wait, not a measure.
constexpr auto kGuard = 10s;

// Starts from the ordinary TLS loopback configuration and points its livekit part at `media`. The
// fake must already be running, because its url is read here.
Config media_server_config(const TempDir& dir, const FakeMediaServer& media) {
  Config c = loopback_config(dir, Transport::tls);
  c.livekit.url = media.url();
  c.livekit.api_key = kMediaKey;
  c.livekit.api_secret = kMediaSecret;
  // Two leaves one slot free beside a single live share, so a second sharer's request in these
  // tests is not turned away for want of room.
  c.livekit.max_shares_per_channel = 2;
  return c;
}

// Fills the whole seed with `n`, so the same number gives the same identity again. Joining twice
// with seed 3 therefore gives two sessions of one user, which the tests use to look at what a
// member's new session is told.
core::crypto::Seed person_seed(std::uint8_t n) {
  core::crypto::Seed seed{};
  seed.fill(n);
  return seed;
}

// Waits for the next STREAM_STATE whose live flag matches, passing over those with the other flag.
// Channel and sharer are not part of the match, so a caller that cares must compare the returned
// state. The result is empty when the wait fails or brings no frame within kGuard.
asio::awaitable<std::optional<core::StreamState>> next_stream_state(TestClient& client, bool live) {
  auto got = co_await client.wait_for(kGuard, [live](const core::Frame& f) {
    const auto* state = f.get<core::StreamState>();
    return state && state->live == live;
  });
  if (!got || !*got) {
    co_return std::nullopt;
  }
  co_return *(*got)->get<core::StreamState>();
}

// The fake's removal calls once there are `count` of them, or what there is when the guard passes.
asio::awaitable<std::vector<RemovalCall>> removals(const FakeMediaServer& media, std::size_t count) {
  // Polls every 20 ms, which is at most 500 pauses before the 10 s guard is used up. It stops as
  // soon as `count` calls are there, so a call arriving later is not in the result. Callers
  // compare the whole list, which shows a missing call as well as a wrong one.
  for (auto waited = 0ms; media.call_count() < count && waited < kGuard; waited += 20ms) {
    co_await testing_support::pause(20ms);
  }
  co_return media.calls();
}

// Read without waiting: the server runs on the same thread.
std::optional<log::Record> recorded(const log::Capture& capture, std::string_view message) {
  // The message must match exactly, and the first record that does wins. The caller polls, so
  // finding nothing is an ordinary result and not a failure.
  for (log::Record& r : capture.records()) {
    if (r.message == message) {
      return std::move(r);
    }
  }
  return std::nullopt;
}

// Builds the room name apart from the server's own code, so that the tests compare two sources.
// Channel 5 gives "harbek-", the server id in hex, then "-v5".
std::string stream_room(const RunningServer& server, std::uint64_t channel) {
  return "harbek-" + server.state->identity().server_id_hex() + "-v" + std::to_string(channel);
}

// What a scenario is given: the running server, and the fake media server it is pointed at (none when
// it runs without one).
using Scenario = std::function<asio::awaitable<void>(RunningServer& server, FakeMediaServer* media)>;

// With `none` the configuration is the plain loopback one and the scenario's `media` pointer is
// null. With `fake` a fake media server is started first and the configuration names it, so a
// scenario may use `media` without a null check only in that mode.
enum class Media : std::uint8_t { none, fake };

// Runs `body` against a real server on loopback, its configuration first given to `adjust` when there is
// one, then shuts the server down and stops the fake.
void with_server(Media media, const Scenario& body, MediaAnswer answer = MediaAnswer::ok,
                 const std::function<void(Config&)>& adjust = {}) {
  // Declared outside the coroutine so that the directory outlives the server and the fake, both of
  // which are local to the coroutine.
  TempDir dir;
  // The lambda captures by reference and is invoked on the spot. Its closure lives only to the end
  // of this statement, so the coroutine has to be run to its end inside run_awaitable. The bool it
  // returns is not used: a failure has already been recorded by an EXPECT.
  run_awaitable([&]() -> asio::awaitable<bool> {
    std::optional<FakeMediaServer> fake;
    if (media == Media::fake) {
      // The fake starts before the configuration is made because its url goes into it. It runs on
      // this coroutine's executor, beside the server under test.
      auto made = FakeMediaServer::start(co_await asio::this_coro::executor, kMediaKey, kMediaSecret);
      EXPECT_TRUE(made) << made.error().report();
      // GoogleTest's ASSERT macros use a plain `return`, which a coroutine may not contain. Hence
      // the pattern used throughout: EXPECT records the failure, then an `if` keeps the code from
      // using a value that is not there.
      if (!made) {
        co_return false;
      }
      fake.emplace(std::move(*made));
      // Set before the server starts, so that the first removal request already gets the answer
      // the test chose.
      fake->answer_with(answer);
    }
    // Named before the co_await: g++ 12 destroys a temporary inside one twice.
    Config config = fake ? media_server_config(dir, *fake) : loopback_config(dir, Transport::tls);
    // Runs after the livekit settings are filled in and before the configuration is moved into
    // start(), so a test can override any of them but cannot change them later through this hook.
    if (adjust) {
      adjust(config);
    }
    auto started = co_await start(std::move(config));
    EXPECT_TRUE(started) << started.error().report();
    if (started) {
      // `media` points into the local optional and is valid only while the scenario runs. A
      // scenario that gives up early with co_return comes back here, so the shutdown below still
      // happens.
      co_await body(*started, fake ? &*fake : nullptr);
      // The server goes down before the fake stops, so a request it still makes on the way out
      // finds the fake listening.
      co_await RunningServer::shutdown(std::move(*started));
    }
    if (fake) {
      fake->stop();
    }
    co_return true;
  }());
}

// Ada has two sessions and Bob one. Ada's first session joins, mutes itself and leaves, and Bob
// must hear each change as a USER_EVENT with op 8. Afterwards Ada's second session is searched for
// the same events and must have none.
TEST(VoiceEndToEnd, joins_moves_and_leaves_others_hear_and_the_caller_does_not) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 2);
    JoinedPerson bob = co_await join_as(server, person_seed(2), 1);
    EXPECT_TRUE(ada.clients.size() == 2 && bob.clients.size() == 1);
    if (ada.clients.size() == 2 && bob.clients.size() == 1) {
      const std::uint64_t voice = first_voice_channel(*bob.clients[0].auth());
      // A step is the VOICE_STATE to send, whose fields are the channel and the mute, deaf and
      // speaking flags, together with the mute flag the other user should then read in the member
      // record.
      struct Step {
        core::VoiceState frame;
        bool mute;
      };
      // Join while speaking, then mute in the same channel, then leave. Channel 0 in a VOICE_STATE
      // means no voice channel, so the last step expects both channel fields of the event to be 0.
      for (const Step& step : {Step{{voice, false, false, true}, false}, Step{{voice, true, false, false}, true},
                               Step{{0, false, false, false}, false}}) {
        const core::Frame frame = step.frame;
        EXPECT_TRUE((co_await errors_after(ada.clients[0], frame)).empty());
        // The match leaves out the channel, so an event that names the wrong one fails the checks
        // below with its value shown, instead of running into the 10 s guard. Each step consumes
        // its own event, so the next wait does not meet an old one.
        auto heard = co_await bob.clients[0].wait_for(kGuard, [&](const core::Frame& f) {
          const auto* e = f.get<core::UserEvent>();
          return e && e->op == 8 && e->user && e->user->id == ada.id;
        });
        EXPECT_TRUE(heard && *heard) << "the other user did not hear of channel " << step.frame.channel;
        if (heard && *heard) {
          const core::UserEvent& e = *(*heard)->get<core::UserEvent>();
          // The place is stated twice in the event, once on its own and once in the member record.
          // A client may read either, so both must agree with the frame that was sent.
          EXPECT_EQ(e.channel, step.frame.channel);
          EXPECT_EQ(e.user->channel, step.frame.channel);
          EXPECT_EQ(e.user->mute, step.mute);
        }
      }
      // The caller's own sessions heard nothing of its changes.
      const core::Frame ping = core::Ping{9};
      // The PING is a fence. Once its PONG is in, whatever the server sent this session earlier
      // has arrived, and drain() gives the frames the wait passed over. Without it, an empty queue
      // could just mean the events were still on their way.
      EXPECT_TRUE(co_await ada.clients[1].send(ping));
      EXPECT_TRUE(co_await ada.clients[1].wait_for(kGuard, frame_is<core::Pong>()));
      for (const core::Frame& f : ada.clients[1].drain()) {
        const auto* e = f.get<core::UserEvent>();
        EXPECT_FALSE(e && e->op == 8) << "the caller's other session heard of its own voice state";
      }
    }
  });
}

// Fills a channel under contention: the limit is set to 3, twenty users send their joins before
// any answer is read, and exactly 17 must be refused. The refusals seen by the clients and the
// server's own headcount are checked separately.
TEST(VoiceEndToEnd, twenty_at_once_into_a_channel_of_three_leave_exactly_three_in) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    std::vector<JoinedPerson> people;
    // Seeds 1 to 20 make twenty different users. The joins to the server are done one after
    // another; only the voice joins further down are sent together.
    for (std::uint8_t n = 1; n <= 20; ++n) {
      people.push_back(co_await join_as(server, person_seed(n), 1));
    }
    const std::uint64_t voice = first_voice_channel(*people[0].clients[0].auth());
    // Only the last argument carries a value, the limit of 3. The closure keeps the channel id by
    // value because it is moved into the store's runner.
    auto limit = [voice](Store& store) { return store.channels().update_channel(voice, {}, {}, {}, 3); };
    EXPECT_TRUE(co_await server.state->db().run(std::move(limit)));
    const core::Frame join = core::VoiceState{voice, false, false, false};
    const core::Frame ping = core::Ping{1};
    // Every join goes out before a single reply is read, so the requests compete at the server.
    // The PING behind each join marks where that client's answer must have come.
    for (JoinedPerson& p : people) {
      EXPECT_TRUE(co_await p.clients[0].send(join));
      EXPECT_TRUE(co_await p.clients[0].send(ping));
    }
    std::size_t refused = 0;
    for (JoinedPerson& p : people) {
      // A client's frames are handled in order, so the PONG comes after any refusal of the join
      // sent before it. What drain() returns then holds the refusal if there was one, and a client
      // with no error has been let in.
      EXPECT_TRUE(co_await p.clients[0].wait_for(kGuard, frame_is<core::Pong>()));
      for (const core::Frame& f : p.clients[0].drain()) {
        if (const auto* e = f.get<core::Error>()) {
          EXPECT_EQ(e->code, 9u);
          EXPECT_EQ(e->detail, "the voice channel is full, 3 of 3");
          ++refused;
        }
      }
    }
    // 20 joins less 3 places leaves 17 refusals. If a race let in a fourth user, this count would
    // be 16 and the headcount below 4, so the two checks fail together; a mismatch between them
    // would mean an answer and the state disagree.
    EXPECT_EQ(refused, 17u);
    EXPECT_EQ(server.state->voice().user_count(voice), 3u);
  });
}

// Sets up an accepted call on a direct message whose channel id does not fit in sixteen bits, then
// sends a join for it. The join must be refused, and no session may end up in any voice channel,
// not even one whose id is the cut-down number.
TEST(VoiceEndToEnd, an_accepted_call_on_a_dm_beyond_sixteen_bits_takes_no_voice_state) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
    JoinedPerson bob = co_await join_as(server, person_seed(2), 1);
    // The counter is raised to 70000 before the direct message is created, so the new id comes out
    // above 65535. HARBEK_TRY returns on a failed write, so the message is not created with a
    // small id, which would make the test meaningless.
    auto make_dm = [a = ada.id, b = bob.id](Store& store) -> Result<std::uint64_t> {
      HARBEK_TRY(store.meta_set("last_dm_channel_id", "70000"));
      const std::uint32_t pair[] = {a, b};
      return store.dm().create_dm(a, pair, 1000);
    };
    auto dm = co_await server.state->db().run(std::move(make_dm));
    // The id itself is not assumed, only that it needs more than sixteen bits. An id of 70001, for
    // example, would become 4465 if its upper bits were dropped, and that could name some other
    // channel.
    EXPECT_TRUE(dm && *dm > 65535);
    if (dm && !ada.clients.empty() && !bob.clients.empty()) {
      // The call is put directly into the voice state, without an invite over the wire, so the
      // test depends only on how a join of the call's channel is handled. It has to be inserted
      // before it can be accepted by its id.
      Call call;
      call.id = CallId{9};
      call.from = ada.id;
      call.to = bob.id;
      call.channel = *dm;
      EXPECT_TRUE(server.state->voice().insert_call(call));
      EXPECT_TRUE(server.state->voice().accept_call(call.id, now_ms()));
      const core::Frame join = core::VoiceState{*dm, false, false, false};
      const auto errors = co_await errors_after(ada.clients[0], join);
      EXPECT_EQ(errors.size(), 1u);
      EXPECT_TRUE(!errors.empty() && errors[0].code == 8u);
      // Looks at the sessions on the server and not only at the error. A join that was refused to
      // the client but had already stored a shortened channel id would show up here as a value
      // other than 0.
      for (const auto& session : server.state->sessions().all()) {
        EXPECT_EQ(session->snapshot().voice_channel, 0u) << "a session's voice channel changed";
      }
    }
  });
}

// Ada joins voice, asks for a sharer's ticket and has the fake verify its token with the key and
// secret both sides were given. The header and the claims are then compared as whole strings, so
// an added, missing or reordered claim fails the test.
TEST(VoiceEndToEnd, a_sharers_ticket_verifies_at_the_media_server_with_the_expected_claims) {
  with_server(Media::fake, [&](RunningServer& server, FakeMediaServer* media) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
    if (!ada.clients.empty()) {
      TestClient& client = ada.clients[0];
      const std::uint64_t voice = first_voice_channel(*client.auth());
      EXPECT_TRUE(client.welcome() && client.welcome()->stream) << "WELCOME offered no screen share";
      const core::Frame join = core::VoiceState{voice, false, false, false};
      // The join comes first because a ticket is refused to a session that is not in the voice
      // channel.
      EXPECT_TRUE((co_await errors_after(client, join)).empty());
      // The second field asks for leave to publish: true requests a sharer's ticket, false a
      // viewer's.
      const core::Frame ask = core::StreamTicketRequest{voice, true};
      EXPECT_TRUE(co_await client.send(ask));
      auto answered = co_await client.wait_for(kGuard, frame_is<core::StreamTicket>());
      EXPECT_TRUE(answered && *answered) << "no STREAM_TICKET";
      if (answered && *answered) {
        const core::StreamTicket& t = *(*answered)->get<core::StreamTicket>();
        EXPECT_EQ(t.ticket.room, stream_room(server, voice));
        EXPECT_EQ(t.ticket.url, media->url());
        EXPECT_EQ(t.ticket.expires_in, 600u);
        auto verified = media->verify_ticket(t.ticket.token);
        EXPECT_TRUE(verified) << verified.error().report();
        if (verified) {
          EXPECT_EQ(verified->header, R"({"alg":"HS256","typ":"JWT"})");
          // The text `"nbf":` is 6 characters long, so adding 6 moves from its start to the first
          // digit, and stoull stops at the comma after the number. The start time depends on the
          // clock and is therefore read from the ticket; the other claims are fixed by it or by
          // the scenario.
          const std::size_t at = verified->claims.find(R"("nbf":)") + 6;
          const std::uint64_t nbf = std::stoull(verified->claims.substr(at));
          // The expiry is tied to the start: an `nbf` of 1000 requires an `exp` of 1610. That
          // window is 10 s longer than the 600 s told to the client in expires_in. The publishing
          // sources are limited to the screen and its sound, so the ticket does not allow a camera
          // or microphone.
          const std::string expected = std::string(R"({"iss":")") + kMediaKey + R"(","sub":"u)" +
                                       std::to_string(ada.id) + R"(","nbf":)" + std::to_string(nbf) +
                                       R"(,"exp":)" + std::to_string(nbf + 610) +
                                       R"(,"video":{"roomJoin":true,"room":")" + stream_room(server, voice) +
                                       R"(","canPublish":true,"canSubscribe":true,"canPublishData":false,)"
                                       R"("canPublishSources":["screen_share","screen_share_audio"]}})";
          EXPECT_EQ(verified->claims, expected);
        }
      }
    }
  });
}

// Bob sat in the voice channel when the owner took his view of it and left him speak, which took him out of
// it; Cy never joined; a stranger has only said hello. None of them gets into the channel's voice or learns
// who shares there.
TEST(VoiceEndToEnd, a_member_who_may_not_view_a_voice_channel_neither_joins_nor_shares_nor_watches_it) {
  with_server(Media::fake, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
    JoinedPerson bob = co_await join_as(server, person_seed(2), 1);
    JoinedPerson cy = co_await join_as(server, person_seed(3), 1);
    // Connected directly and not through join_as, which would also authenticate. This client stops
    // after the handshake, so that the server can be asked something by a connection with no user
    // behind it.
    auto stranger = co_await TestClient::connect_tls(server.bound.control, server.cert_pem().value_or(""), "localhost");
    EXPECT_TRUE(stranger && co_await stranger->handshake("stranger")) << "the stranger could not say hello";
    if (ada.clients.empty() || bob.clients.empty() || cy.clients.empty() || !stranger) {
      co_return;
    }
    TestClient& owner = ada.clients[0];
    const std::uint64_t voice = first_voice_channel(*owner.auth());
    const core::Frame join = core::VoiceState{voice, false, false, false};
    // Both are in the channel before the view is taken from Bob. His case is that of a member
    // removed from a channel he was in, while Cy, who never joined, covers a first attempt.
    EXPECT_TRUE((co_await errors_after(owner, join)).empty());
    EXPECT_TRUE((co_await errors_after(bob.clients[0], join)).empty());
    // The owner's sharer ticket takes a share slot in the channel. That is the one share the test
    // counts later, and the one Bob must not learn about.
    const core::Frame share = core::StreamTicketRequest{voice, true};
    EXPECT_TRUE(co_await owner.send(share));
    EXPECT_TRUE(co_await owner.wait_for(kGuard, frame_is<core::StreamTicket>())) << "the owner's share has no ticket";
    for (const std::uint32_t user : {bob.id, cy.id}) {
      // The override's last two fields are the permissions allowed and those denied. SPEAK is
      // allowed explicitly while the view is denied, so the refusals below cannot be put down to a
      // missing right to speak.
      const core::Frame hide =
          core::ChanOverrideSet{voice, static_cast<std::uint64_t>(OverrideKind::member), user,
                                core::limits::Permission::SPEAK, core::limits::Permission::VIEW_CHANNELS};
      EXPECT_TRUE((co_await errors_after(owner, hide)).empty());
    }

    // One row is a request that must fail: who sends it, the frame, and the exact code and text of
    // the error expected in answer.
    struct Case {
      const char* what;
      TestClient* client;
      core::Frame frame;
      std::uint64_t code;
      const char* text;
    };
    constexpr const char* kCannotView = "you may not view channels in this channel";
    constexpr const char* kNotIn = "join the voice channel before watching or sharing its screen";
    // Frames are move-only: the table is filled a row at a time.
    std::vector<Case> cases;
    cases.push_back({"joining", &cy.clients[0], core::VoiceState{voice, false, false, false}, 5, kCannotView});
    // The two ticket requests fail because Bob is no longer in the channel's voice, code 8. The
    // pick and the roster request do not depend on sitting there, so they must be stopped by the
    // view itself, code 5. The stranger is turned away earlier still, for not being authenticated,
    // code 3.
    cases.push_back({"a viewer's ticket", &bob.clients[0], core::StreamTicketRequest{voice, false}, 8, kNotIn});
    cases.push_back({"a sharer's ticket", &bob.clients[0], core::StreamTicketRequest{voice, true}, 8, kNotIn});
    cases.push_back({"picking a share", &bob.clients[0], core::StreamSubscribe{voice, ada.id, true}, 5, kCannotView});
    cases.push_back({"asking who shares", &bob.clients[0], core::StreamWatch{voice}, 5, kCannotView});
    cases.push_back({"asking who shares unsigned", &*stranger, core::StreamWatch{voice}, 3,
                     "authenticate before sending this frame"});
    for (const Case& c : cases) {
      // What the lost view told them (Ada's share ended among it) is not an answer.
      (void)co_await frames_before_pong(*c.client);
      // The comparison wants exactly one error, with this code and text. The loop after it covers
      // an answer that carries the error and still gives away a ticket, a roster or a share's
      // state.
      const std::vector<core::Frame> answers = co_await frames_after(*c.client, c.frame);
      EXPECT_EQ(errors_among(answers), (std::vector<core::Error>{{c.code, c.text}})) << c.what;
      for (const core::Frame& f : answers) {
        EXPECT_FALSE(f.get<core::StreamTicket>() || f.get<core::StreamRoster>() || f.get<core::StreamState>())
            << c.what << " was answered with " << f.debug();
      }
    }
    for (const auto& session : server.state->sessions().all()) {
      // The refusals are checked against the sessions too, since an error sent to the client does
      // not prove that the state was left alone.
      const SessionSnapshot seen = session->snapshot();
      if (seen.user_id == cy.id) {
        EXPECT_EQ(seen.voice_channel, 0u) << "Cy took voice state in the channel";
      }
      if (seen.user_id == bob.id) {
        EXPECT_EQ(seen.voice_channel, 0u) << "Bob stayed in voice in the channel he may no longer view";
        EXPECT_FALSE(session->with([](const SessionState& s) { return s.explicit_subscriptions; }))
            << "Bob's refused pick changed what he watches";
      }
    }
    // The one share is the owner's. Because the configuration allows two, a slot reserved for Bob
    // before his request was refused would be accepted and make this 2.
    const auto live = streaming::live_shares(*server.state, voice, now_ms());
    EXPECT_EQ(live.size(), 1u) << "Bob's refused ticket took a share slot";

    // Whoever may view the channel is still told who shares in it.
    const core::Frame watch = core::StreamWatch{voice};
    // Earlier frames are dropped so that the roster found below is the answer to this request and
    // not one received before.
    owner.drain();
    const std::vector<core::Frame> roster = co_await frames_after(owner, watch);
    EXPECT_TRUE(errors_among(roster).empty());
    EXPECT_TRUE(std::any_of(roster.begin(), roster.end(), [&](const core::Frame& f) {
      const auto* r = f.get<core::StreamRoster>();
      return r && *r == core::StreamRoster{voice, {ada.id}};
    })) << "the owner was not told of her own share";
  });
}

// Member id to the voice channel a member record names, from the USER_EVENTs among `frames`.
std::map<std::uint64_t, std::uint64_t> places_told(const std::vector<core::Frame>& frames) {
  // A later event overwrites an earlier one, so the map holds the last place told for each member.
  // Members that no event describes are absent, and comparing the map with a full list therefore
  // also fails when someone was not mentioned at all.
  std::map<std::uint64_t, std::uint64_t> out;
  for (const core::Frame& f : frames) {
    if (const auto* e = f.get<core::UserEvent>(); e && e->user) {
      out[e->user->id] = e->user->channel;
    }
  }
  return out;
}

// Ada and Bob talk in their direct message's call while Dee sits in a voice channel Cy may not view.
// Nothing Cy is sent, neither her roster nor a new session's AUTH_OK nor the USER_EVENTs of their
// nicknames, joins and leaves, says where any of them sits; those who may see it are told.
TEST(VoiceEndToEnd, a_member_learns_nothing_of_a_call_it_is_not_in_or_of_a_channel_it_may_not_view) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
    JoinedPerson bob = co_await join_as(server, person_seed(2), 1);
    JoinedPerson cy = co_await join_as(server, person_seed(3), 1);
    JoinedPerson dee = co_await join_as(server, person_seed(4), 1);
    if (ada.clients.empty() || bob.clients.empty() || cy.clients.empty() || dee.clients.empty()) {
      co_return;
    }
    TestClient& owner = ada.clients[0];
    TestClient& cys = cy.clients[0];
    const std::uint64_t hidden = first_voice_channel(*owner.auth());
    const core::Frame hide = core::ChanOverrideSet{hidden, static_cast<std::uint64_t>(OverrideKind::member), cy.id, 0,
                                                   core::limits::Permission::VIEW_CHANNELS};
    EXPECT_TRUE((co_await errors_after(owner, hide)).empty());
    // The friendship is written straight to the store with the two users' keys, the request first
    // and then its acceptance. The direct message and the call that follow go through the
    // protocol.
    auto befriend = [a = ada.key(), b = bob.key()](Store& store) -> Result<void> {
      HARBEK_TRY(store.friends().put_friend_request(a, b, std::nullopt, 1));
      return store.friends().accept_friend(a, b, 2);
    };
    EXPECT_TRUE(co_await server.state->db().run(std::move(befriend)));
    const core::Frame open_dm = core::DmOpen{bob.id};
    EXPECT_TRUE(co_await owner.send(open_dm));
    auto opened = co_await owner.wait_for(kGuard, frame_is<core::DmState>());
    EXPECT_TRUE(opened && *opened) << "no DM_STATE";
    if (!opened || !*opened) {
      co_return;
    }
    const std::uint64_t dm = (*opened)->get<core::DmState>()->channel_id;
    const core::Frame invite = core::CallInvite{bob.key(), dm, 1};
    EXPECT_TRUE(co_await owner.send(invite));
    auto ringing = co_await bob.clients[0].wait_for(kGuard, frame_is<core::CallState>());
    EXPECT_TRUE(ringing && *ringing) << "the call did not ring";
    if (!ringing || !*ringing) {
      co_return;
    }
    // Bob answers with the call id from the frame that rang at his session, so the test does not
    // need to know how ids are given out.
    const core::Frame answer = core::CallAnswer{(*ringing)->get<core::CallState>()->call_id, true};
    EXPECT_TRUE((co_await errors_after(bob.clients[0], answer)).empty());

    // Collects what Cy is sent from this point on. Each later stage adds its frames, and the final
    // loop searches them together, so something given away at any stage is caught even if that
    // stage's own check looks at something else.
    std::vector<core::Frame> cy_heard = co_await frames_before_pong(cys);
    const core::Frame into_call = core::VoiceState{dm, false, false, false};
    const core::Frame into_hidden = core::VoiceState{hidden, false, false, false};
    EXPECT_TRUE((co_await errors_after(bob.clients[0], into_call)).empty());
    EXPECT_TRUE((co_await errors_after(owner, into_call)).empty());
    EXPECT_TRUE((co_await errors_after(dee.clients[0], into_hidden)).empty());
    // Those who may see where they sit are told (Ada and Dee joined after Bob and Ada read their answers).
    struct Seen {
      TestClient* by;
      std::uint64_t member;
      std::uint64_t channel;
    };
    // These waits show that the joins really are announced to those who may see them. Without
    // them, Cy hearing nothing would also fit a server that announces nothing.
    for (const Seen seen : {Seen{&bob.clients[0], ada.id, dm}, Seen{&owner, dee.id, hidden}}) {
      auto heard = co_await seen.by->wait_for(kGuard, [seen](const core::Frame& f) {
        const auto* e = f.get<core::UserEvent>();
        return e && e->user && e->user->id == seen.member && e->channel == seen.channel;
      });
      EXPECT_TRUE(heard && *heard) << "user " << seen.member << "'s join of channel " << seen.channel
                                   << " was not heard";
    }
    // The expected answer is that all three are listed, each in channel 0. An empty roster would
    // not match, so Cy must still be told that the members exist.
    const std::map<std::uint64_t, std::uint64_t> nowhere = {{ada.id, 0}, {bob.id, 0}, {dee.id, 0}};
    // Cy's own record is taken out before comparing, because a roster or an AUTH_OK may list her
    // as well.
    auto told = [&](std::map<std::uint64_t, std::uint64_t> places) {
      std::erase_if(places, [&](const auto& entry) { return entry.first == cy.id; });
      return places;
    };

    const core::Frame roster = core::RosterReq{};
    std::vector<core::Frame> listed = co_await frames_after(cys, roster);
    EXPECT_EQ(told(places_told(listed)), nowhere) << "Cy's roster";
    std::move(listed.begin(), listed.end(), std::back_inserter(cy_heard));
    // The same seed signs in the same user again, so this session's AUTH_OK is built for someone
    // with Cy's permissions while the others are still sitting in voice.
    JoinedPerson again = co_await join_as(server, person_seed(3), 1);
    EXPECT_FALSE(again.clients.empty()) << "Cy's new session could not join";
    if (!again.clients.empty()) {
      std::map<std::uint64_t, std::uint64_t> members;
      for (const core::Member& m : again.clients[0].auth()->members) {
        members[m.id] = m.channel;
      }
      EXPECT_EQ(told(members), nowhere) << "AUTH_OK's members for Cy's new session";
    }
    // A nickname change sends out the member's record, which also has a field for the voice
    // channel. The three are in voice at this moment, so a record sent alike to everyone would
    // tell Cy where they are.
    for (TestClient* named : {&owner, &bob.clients[0], &dee.clients[0]}) {
      const core::Frame nick = core::NickSet{"nick"};
      EXPECT_TRUE((co_await errors_after(*named, nick)).empty());
    }
    std::vector<core::Frame> nicks = co_await frames_before_pong(cys);
    EXPECT_EQ(told(places_told(nicks)), nowhere) << "the USER_EVENTs of their NICK_SETs";
    std::move(nicks.begin(), nicks.end(), std::back_inserter(cy_heard));

    // Ada and Dee leave while Bob stays in the call. That leaves a listener who is entitled to
    // hear Ada go, and he is checked at the end.
    const core::Frame leave = core::VoiceState{0, false, false, false};
    EXPECT_TRUE((co_await errors_after(owner, leave)).empty());
    EXPECT_TRUE((co_await errors_after(dee.clients[0], leave)).empty());
    std::vector<core::Frame> after = co_await frames_before_pong(cys);
    std::move(after.begin(), after.end(), std::back_inserter(cy_heard));
    for (const core::Frame& f : cy_heard) {
      const auto* e = f.get<core::UserEvent>();
      // Even an op 8 event with channel 0 is a failure here, since its arrival alone tells Cy that
      // somebody's voice state changed. The next check covers the other kinds of event and looks
      // at both places where a channel can be named.
      EXPECT_FALSE(e && e->op == 8) << "Cy heard a voice event: " << f.debug();
      EXPECT_FALSE(e && ((e->channel && *e->channel != 0) || (e->user && e->user->channel != 0)))
          << "Cy was told where someone sits: " << f.debug();
    }
    auto left = co_await bob.clients[0].wait_for(kGuard, [id = ada.id](const core::Frame& f) {
      const auto* e = f.get<core::UserEvent>();
      return e && e->op == 8 && e->user && e->user->id == id && e->channel == 0u;
    });
    EXPECT_TRUE(left && *left) << "Bob did not hear Ada leave the call";
  }, MediaAnswer::ok, [](Config& config) { config.hub.enabled = true; });
}

// The people of `seeds` in turn, each on one session: the first to join owns the server. None, the failure
// recorded, when one could not join.
template <std::size_t N>
asio::awaitable<std::optional<std::array<JoinedPerson, N>>> people_of(RunningServer& server,
                                                                      std::array<std::uint8_t, N> seeds) {
  // Joins one person at a time, because the order decides who owns the server. The failure is
  // recorded here, so callers can simply return when they get nothing. On success each entry has
  // at least one client, and callers use the first without checking.
  std::array<JoinedPerson, N> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = co_await join_as(server, person_seed(seeds[i]), 1);
    if (out[i].clients.empty()) {
      ADD_FAILURE() << "someone could not join";
      co_return std::nullopt;
    }
  }
  co_return out;
}

// The server's owner, who joins first, then Ada, Bob and Cy.
asio::awaitable<std::optional<std::array<JoinedPerson, 4>>> owner_ada_bob_cy(RunningServer& server) {
  // Seed 9 comes first so that the owner is not one of the people under test. The array returned
  // has the same order: owner, Ada, Bob, Cy. Bob and Cy hold seeds 2 and 3, which later code uses
  // to open new sessions for them.
  const std::array<std::uint8_t, 4> seeds = {9, 1, 2, 3};
  co_return co_await people_of(server, seeds);
}

// The private voice channel P (the server's voice channel, its view denied to everyone but by member
// overrides to Ada and Bob): Ada talks there, muted and speaking, under a status, and shares her screen; a
// moderator server-mutes her, renames P, times her out and kicks her. Cy has the speak permission there but
// may not view it: nothing her session is sent, nor a new session's AUTH_OK, nor her roster, tells her who
// sits in P, their flags, its headcount, its status or the share. Bob, who may view it, is told each.
TEST(VoiceEndToEnd, a_member_who_may_not_view_a_channel_learns_nothing_of_its_voice) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    auto joined = co_await owner_ada_bob_cy(server);
    if (!joined) {
      co_return;
    }
    JoinedPerson& owner = (*joined)[0];
    JoinedPerson& ada = (*joined)[1];
    JoinedPerson& bob = (*joined)[2];
    JoinedPerson& cy = (*joined)[3];
    TestClient& mod = owner.clients[0];
    TestClient& adas = ada.clients[0];
    TestClient& bobs = bob.clients[0];
    TestClient& cys = cy.clients[0];
    const std::uint64_t p = first_voice_channel(*mod.auth());
    const auto member = static_cast<std::uint64_t>(OverrideKind::member);
    const auto role = static_cast<std::uint64_t>(OverrideKind::role);
    const std::uint64_t view = core::limits::Permission::VIEW_CHANNELS;
    // Everyone is first denied the view through the role with id 1, then Ada and Bob get it back
    // by overrides of their own. Cy has no override, so only the role's denial applies to her.
    for (const core::Frame& f : {core::Frame(core::ChanOverrideSet{p, role, 1, 0, view}),
                                 core::Frame(core::ChanOverrideSet{p, member, ada.id, view, 0}),
                                 core::Frame(core::ChanOverrideSet{p, member, bob.id, view, 0})}) {
      EXPECT_TRUE((co_await errors_after(mod, f)).empty()) << f.debug();
    }
    // What Cy was told while the channel was being hidden is read and dropped. The count of P's
    // rows at the end relies on starting after the setting.
    std::vector<core::Frame> cy_heard = co_await frames_before_pong(cys);
    cy_heard.clear();

    // Each step, and what Bob is told of it.
    struct Step {
      // A step names who sends the frame, the frame, the event Bob must then receive, and the
      // words used for it in a failure.
      TestClient* by;
      core::Frame frame;
      selftest::FramePredicate bob_told;
      const char* what;
    };
    // The predicate keeps copies of its arguments, since it is called long after this function has
    // returned. It compares the member's voice as one string, such as "channel 5 mute speaking",
    // so an unexpected flag fails as surely as a missing one.
    auto user_event = [&](std::uint64_t op, std::string facet) -> selftest::FramePredicate {
      return [=, id = ada.id](const core::Frame& f) {
        const auto* e = f.get<core::UserEvent>();
        return e && e->op == op && e->user && e->user->id == id && voice_facet(*e->user) == facet;
      };
    };
    // Matches P's channel row by headcount and status together. A row that has the right status
    // but an old count is passed over, and Bob's wait goes on.
    auto row = [p](std::uint64_t members, std::string status) -> selftest::FramePredicate {
      return [=](const core::Frame& f) {
        const auto* e = f.get<core::ChanEvent>();
        return e && e->channel && e->channel->id == p && e->channel->members == members && e->channel->status == status;
      };
    };
    auto share = [p, id = ada.id](bool live) -> selftest::FramePredicate {
      return [=](const core::Frame& f) {
        const auto* state = f.get<core::StreamState>();
        return state && *state == core::StreamState{p, id, live};
      };
    };
    const std::string in_p = "channel " + std::to_string(p);
    const std::string status = "planning the merger";
    // The order matters, as each step builds on the one before. Ada's facet goes from "mute
    // speaking" to "mute speaking server-mute", and P's row stays at 1 member with her status
    // until the kick makes it 0 and empty. The timeout comes before the kick so that the end of
    // the share can be seen on its own.
    const Step steps[] = {
        {&adas, core::VoiceState{p, true, false, true}, user_event(8, in_p + " mute speaking"), "her join"},
        {&adas, core::VoiceStatus{p, status}, row(1, status), "her VOICE_STATUS"},
        {&adas, core::StreamStart{p}, share(true), "her share"},
        {&mod, core::UserVoice{ada.id, true, std::nullopt}, user_event(8, in_p + " mute speaking server-mute"),
         "the server mute"},
        {&mod, core::ChanUpdate{p, std::string("P"), std::nullopt, std::nullopt, std::nullopt}, row(1, status),
         "the CHAN_UPDATE"},
        {&mod, core::UserTimeout{ada.id, 60}, share(false), "the timeout, which ends her share"},
        {&mod, core::UserKick{ada.id, std::nullopt}, row(0, ""), "the kick, which takes her status"},
    };
    for (const Step& step : steps) {
      EXPECT_TRUE((co_await errors_after(*step.by, step.frame)).empty()) << step.what;
      // Bob's wait comes before Cy is read. When it succeeds the step has been announced, so Cy's
      // silence cannot be put down to a server that has not yet told anybody.
      auto told = co_await bobs.wait_for(kGuard, step.bob_told);
      EXPECT_TRUE(told && *told) << "Bob was not told of " << step.what;
      std::vector<core::Frame> heard = co_await frames_before_pong(cys);
      std::move(heard.begin(), heard.end(), std::back_inserter(cy_heard));
      // The roster and a new session's AUTH_OK are tried at the rename only. At that point Ada is
      // in P, muted by the server, sharing and under a status, so every kind of detail is there to
      // be given away.
      if (step.frame.get<core::ChanUpdate>()) {
        const core::Frame roster = core::RosterReq{};
        for (const core::Frame& f : co_await frames_after(cys, roster)) {
          const auto* e = f.get<core::UserEvent>();
          if (e && e->user && e->user->id == ada.id) {
            EXPECT_EQ(voice_facet(*e->user), "channel 0") << "Cy's roster";
          }
        }
        JoinedPerson again = co_await join_as(server, person_seed(3), 1);
        EXPECT_FALSE(again.clients.empty()) << "Cy's new session could not join";
        if (!again.clients.empty()) {
          for (const core::Member& m : again.clients[0].auth()->members) {
            if (m.id == ada.id) {
              EXPECT_EQ(voice_facet(m), "channel 0") << "AUTH_OK's members for Cy's new session";
            }
          }
          for (const core::Channel& c : again.clients[0].auth()->channels) {
            if (c.id == p) {
              // Cy may see that P exists, but its row must look like that of an empty channel: no
              // members and no status, although Ada is sitting in it.
              EXPECT_EQ(std::make_pair(c.members, c.status), std::make_pair(std::uint64_t{0}, std::string()))
                  << "AUTH_OK's row of P for Cy's new session";
            }
          }
        }
      }
    }
    std::size_t rows_of_p = 0;
    for (const core::Frame& f : cy_heard) {
      EXPECT_FALSE(f.get<core::StreamState>()) << "Cy was told of the share: " << f.debug();
      if (const auto* e = f.get<core::ChanEvent>(); e && e->channel && e->channel->id == p) {
        ++rows_of_p;
        EXPECT_EQ(std::make_pair(e->channel->members, e->channel->status),
                  std::make_pair(std::uint64_t{0}, std::string()))
            << "Cy was told of P's voice: " << f.debug();
      }
      if (const auto* e = f.get<core::UserEvent>(); e && e->user) {
        EXPECT_EQ(voice_facet(*e->user), "channel 0") << "Cy was told of Ada's voice: " << f.debug();
        EXPECT_EQ(e->channel.value_or(0), 0u) << f.debug();
        // An op 8 event that carries a user_id is let through here. Its member record has already
        // been checked above to say "channel 0", so it gives no place away.
        EXPECT_FALSE(e->op == 8 && !e->user_id) << "Cy heard of a change of Ada's voice: " << f.debug();
      }
    }
    // Bob gets rows of P for the status, the rename and the kick. Cy must get one, for the rename,
    // because the other two would tell her that something had happened in the channel's voice.
    EXPECT_EQ(rows_of_p, 1u) << "P's row is still Cy's to list: the CHAN_UPDATE alone reaches her";
  });
}

// Who shares, who watches: Ada shares from two sessions' user, Bob and Cy watch in the same channel, Dee
// sits in another voice channel and Eve picked Bob's share alone.
struct ShareScene {
  // The people keep their connections open for as long as the scene lives. Ada has two sessions
  // and the others one each. `other` is 0 if the second channel could not be created.
  JoinedPerson ada, bob, cy, dee, eve;
  std::uint64_t voice = 0;
  std::uint64_t other = 0;
};

// Builds the scene in a fixed order: people, second channel, seats, Eve's pick, and Ada's share
// last. Ada owns the server unless the caller has let someone else join first. An empty result
// means that someone could not join, and the caller must record that.
asio::awaitable<std::optional<ShareScene>> share_scene(RunningServer& server) {
  ShareScene s;
  s.ada = co_await join_as(server, person_seed(1), 2);
  s.bob = co_await join_as(server, person_seed(2), 1);
  s.cy = co_await join_as(server, person_seed(3), 1);
  s.dee = co_await join_as(server, person_seed(4), 1);
  s.eve = co_await join_as(server, person_seed(5), 1);
  for (const JoinedPerson* p : {&s.ada, &s.bob, &s.cy, &s.dee, &s.eve}) {
    if (p->clients.empty()) {
      co_return std::nullopt;
    }
  }
  s.voice = first_voice_channel(*s.bob.clients[0].auth());
  auto create = [](Store& store) { return store.channels().create_channel(1, "stage", 0, 1, 1000, 100, 1); };
  auto other = co_await server.state->db().run(std::move(create));
  EXPECT_TRUE(other);
  s.other = other.value_or(0);
  // The channel was written straight to the store, so the permissions held in memory have to be
  // read again before Dee's join is checked against them.
  EXPECT_TRUE(co_await server.state->permissions().reload());
  const core::Frame here = core::VoiceState{s.voice, false, false, false};
  const core::Frame there = core::VoiceState{s.other, false, false, false};
  // Both of Ada's sessions sit in the channel. Tests that end her share therefore also show what
  // happens while a second session of the sharer stays behind.
  for (TestClient* c : {&s.ada.clients[0], &s.ada.clients[1], &s.bob.clients[0], &s.cy.clients[0], &s.eve.clients[0]}) {
    EXPECT_TRUE((co_await errors_after(*c, here)).empty());
  }
  EXPECT_TRUE((co_await errors_after(s.dee.clients[0], there)).empty());
  // Eve sits in the channel but has chosen Bob's share alone. She is the case of someone present
  // who must not get Ada's chunks.
  const core::Frame pick_bob = core::StreamSubscribe{s.voice, s.bob.id, true};
  EXPECT_TRUE((co_await errors_after(s.eve.clients[0], pick_bob)).empty());
  const core::Frame share = core::StreamStart{s.voice};
  EXPECT_TRUE((co_await errors_after(s.ada.clients[0], share)).empty());
  co_return s;
}

// Ada sends one chunk. Bob and Cy, who sit in the channel and have picked nothing, must get it
// with her id attached. Her own two sessions, Dee in the other channel and Eve with her own pick
// must not.
TEST(VoiceEndToEnd, a_chunk_reaches_exactly_the_channels_watching_members) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    auto scene = co_await share_scene(server);
    EXPECT_TRUE(scene);
    if (scene) {
      ShareScene& s = *scene;
      const core::Frame chunk = core::StreamChunk{s.voice, core::Bytes(4096, 0x5a)};
      EXPECT_TRUE(co_await s.ada.clients[0].send(chunk));
      // The viewers are waited for first, so the chunk has been passed on by the time the others
      // are asked. The comparison covers the channel, the sharer and all 4096 bytes.
      for (TestClient* viewer : {&s.bob.clients[0], &s.cy.clients[0]}) {
        auto got = co_await viewer->wait_for(kGuard, frame_is<core::StreamFrame>());
        EXPECT_TRUE(got && *got) << "a watching member got no STREAM_FRAME";
        if (got && *got) {
          EXPECT_EQ(*(*got)->get<core::StreamFrame>(), (core::StreamFrame{s.voice, s.ada.id, core::Bytes(4096, 0x5a)}));
        }
      }
      // PING after the chunk: whatever the chunk brought a session is in before its PONG.
      for (TestClient* other : {&s.ada.clients[0], &s.ada.clients[1], &s.dee.clients[0], &s.eve.clients[0]}) {
        const core::Frame ping = core::Ping{3};
        EXPECT_TRUE(co_await other->send(ping));
        EXPECT_TRUE(co_await other->wait_for(kGuard, frame_is<core::Pong>()));
        for (const core::Frame& f : other->drain()) {
          EXPECT_FALSE(f.get<core::StreamFrame>()) << "a session that does not watch got the chunk";
        }
      }
    }
  });
}

// Each way a share ends for a reason other than its stop: the share's end reaches everyone and the media
// server is asked once to remove the sharer from the room. Closing both of the sharer's connections (the
// sessions that sat in the channel) is such a way: the share no longer lingers until its chunks are missed.
TEST(VoiceEndToEnd, leaving_closing_losing_speak_and_deleting_the_channel_end_the_share) {
  enum class Ending { leave, close, lose_speak, delete_channel };
  for (const Ending ending : {Ending::leave, Ending::close, Ending::lose_speak, Ending::delete_channel}) {
    with_server(Media::fake, [&](RunningServer& server, FakeMediaServer* media) -> asio::awaitable<void> {
      // The owner joins before the scene is built, so Ada is an ordinary member here and somebody
      // else can take her permission away or delete the channel.
      JoinedPerson owner = co_await join_as(server, person_seed(9), 1);
      auto scene = co_await share_scene(server);
      EXPECT_TRUE(scene && !owner.clients.empty());
      if (scene && !owner.clients.empty()) {
        ShareScene& s = *scene;
        // The start of the share is read first, so the witnesses are known to have been told it
        // was live. Dee is not asked; her later wait for the end passes over the start by its
        // flag.
        for (TestClient* c : {&s.bob.clients[0], &owner.clients[0]}) {
          auto live = co_await next_stream_state(*c, true);
          EXPECT_TRUE(live) << "no STREAM_STATE live";
        }
        // The default is a plain leave by the session that started the share. Ada's second session
        // is still in the channel then, and the share has to end all the same.
        core::Frame cause = core::VoiceState{0, false, false, false};
        TestClient* actor = &s.ada.clients[0];
        if (ending == Ending::lose_speak) {
          cause = core::ChanOverrideSet{s.voice, static_cast<std::uint64_t>(OverrideKind::member), s.ada.id, 0,
                                        core::limits::Permission::SPEAK};
          actor = &owner.clients[0];
        } else if (ending == Ending::delete_channel) {
          cause = core::ChanDelete{s.voice};
          actor = &owner.clients[0];
        }
        if (ending == Ending::close) {
          // Destroying both clients closes their connections without any leave being sent, and
          // `cause` goes unused in this case.
          s.ada.clients.clear();
        } else {
          EXPECT_TRUE(co_await actor->send(cause));
        }
        // The end must reach more than those in the channel: the owner sits in no voice channel
        // and Dee in another one.
        for (TestClient* c : {&s.bob.clients[0], &owner.clients[0], &s.dee.clients[0]}) {
          auto ended = co_await next_stream_state(*c, false);
          EXPECT_TRUE(ended && *ended == (core::StreamState{s.voice, s.ada.id, false}))
              << static_cast<int>(ending) << ": the share's end did not reach everyone";
        }
        const auto calls = co_await removals(*media, 1);
        // The media server knows a user as "u" and the id, so user 7 is "u7", the same form as a
        // ticket's `sub` claim. Ada never asked for a ticket in this scene; the removal is
        // expected for a share begun with STREAM_START too.
        const RemovalCall expected{stream_room(server, s.voice), "u" + std::to_string(s.ada.id), true, ""};
        EXPECT_EQ(calls, std::vector<RemovalCall>{expected}) << static_cast<int>(ending);
      }
    });
  }
}

// The key epoch the store holds for `channel`: the one a speaker's frames carry.
asio::awaitable<std::uint16_t> stored_epoch(RunningServer& server, std::uint64_t channel) {
  // Reads the row from the store, not a cached value, so a caller can tell whether a change
  // rotated the key. A channel that cannot be read records a failure and gives 0.
  auto read = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await server.state->db().run(std::move(read));
  EXPECT_TRUE(row && *row) << "channel " << channel << " could not be read";
  co_return row && *row ? static_cast<std::uint16_t>((*row)->epoch) : std::uint16_t{0};
}

// Ada, who joins first and owns the server, then Bea and Xan.
asio::awaitable<std::optional<std::array<JoinedPerson, 3>>> ada_bea_xan(RunningServer& server) {
  // Seed 1 is Ada and comes first, which makes her the owner. The array returned keeps the order
  // Ada, Bea, Xan.
  const std::array<std::uint8_t, 3> seeds = {1, 2, 3};
  co_return co_await people_of(server, seeds);
}

// `one` and `other`, both bound, hear each other's voice in `channel` over each road, `when` says in a failure.
asio::awaitable<void> expect_hearing_each_other(TestClient& one, TestClient& other, std::uint64_t channel,
                                                std::uint16_t epoch, std::uint32_t& seq, std::string_view when) {
  // Sends four frames, one each way over each road, and takes a new sequence number for each. A
  // `seq` of 0 comes back as 4. It is passed by reference so that frames sent later in the test go
  // on from there and no number is used twice.
  for (const Road road : {Road::udp, Road::websocket}) {
    EXPECT_TRUE(co_await testing_support::heard_voice(one, other, channel, epoch, ++seq, true, road))
        << when << ", user " << other.auth()->user_id << " did not hear user " << one.auth()->user_id << " over "
        << road_name(road);
    EXPECT_TRUE(co_await testing_support::heard_voice(other, one, channel, epoch, ++seq, true, road))
        << when << ", user " << one.auth()->user_id << " did not hear user " << other.auth()->user_id << " over "
        << road_name(road);
  }
}

// Every datagram already queued for a bound client, read and thrown away.
asio::awaitable<void> drain_udp(TestClient& client) {
  // Stops at the first wait of kFrameQuiet that brings nothing, or when the read fails. Each call
  // therefore costs at least one quiet interval, even when nothing was queued.
  for (;;) {
    auto got = co_await client.recv_udp(std::chrono::milliseconds(testing_support::kFrameQuiet));
    if (!got || !*got) {
      co_return;
    }
  }
}

// Whether `frames` tell that `member` sits in no voice channel.
bool tell_no_seat_of(const std::vector<core::Frame>& frames, std::uint64_t member) {
  // The channel must be present and 0. An event that leaves it out does not count, since it says
  // nothing about where the member sits.
  return std::any_of(frames.begin(), frames.end(), [member](const core::Frame& f) {
    const auto* e = f.get<core::UserEvent>();
    return e && e->op == 8 && e->user && e->user->id == member && e->channel == std::optional<std::uint64_t>(0);
  });
}

// A role `owner` creates with no permissions, by its id.
asio::awaitable<std::uint64_t> role_made(TestClient& owner, const char* name) {
  // The server chooses the id, so it is found by name in the ROLES frames that answer the request.
  // It stays 0, with a failure recorded, if no such role is listed. Names should be unique within
  // a test, because the last match wins.
  const core::Frame create = core::RoleCreate{name, 0, false, false, 0};
  std::uint64_t id = 0;
  for (const core::Frame& f : co_await frames_after(owner, create)) {
    if (const auto* roles = f.get<core::Roles>()) {
      for (const core::Role& r : roles->roles) {
        id = r.name == name ? r.id : id;
      }
    }
  }
  EXPECT_NE(id, 0u) << "the role " << name << " was not created";
  co_return id;
}

// Xan sits in a private voice channel with Ada, the owner, and Bea, all bound over UDP: he hears Ada on both
// roads, she hears him, he gets her relayed share and her soundboard clip, and he holds a screen-share ticket
// of his own. Then the owner takes his view of the channel: his override deleted, or the role that gave it
// taken from him. By the answer he is out of the channel's voice and told so, Bea hears him leave, nothing
// passes between him and the channel on either road, and the media server is asked to take him out of the
// channel's room, whether his ticket was a sharer's or a viewer's. Bea still hears, and gets, all of it.
TEST(VoiceEndToEnd, a_member_who_loses_the_view_of_its_voice_channel_is_taken_out_of_it_on_both_roads) {
  // The two ways in which the owner takes the view: removing the override made for Xan, or taking
  // away the role whose override let him in.
  enum class Loss : std::uint8_t { override_deleted, role_taken };
  struct Case {
    const char* name;
    Loss loss;
    bool publish;
  };
  // Each way of losing the view is paired with one kind of ticket, so two runs cover both losses
  // and both tickets without trying all four combinations.
  for (const Case c : {Case{"his override deleted, holding a sharer's ticket", Loss::override_deleted, true},
                       Case{"the role that gave it taken, holding a viewer's ticket", Loss::role_taken, false}}) {
    SCOPED_TRACE(c.name);
    with_server(Media::fake, [&](RunningServer& server, FakeMediaServer* media) -> asio::awaitable<void> {
      auto people = co_await ada_bea_xan(server);
      if (!people) {
        co_return;
      }
      JoinedPerson& ada = (*people)[0];
      JoinedPerson& bea = (*people)[1];
      JoinedPerson& xan = (*people)[2];
      TestClient& owner = ada.clients[0];
      TestClient& viewer = bea.clients[0];
      TestClient& x = xan.clients[0];
      using core::limits::Permission;
      constexpr std::uint64_t kTakePart = Permission::VIEW_CHANNELS | Permission::SPEAK;
      constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
      constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
      const std::uint64_t hideout = first_voice_channel(*owner.auth());

      std::uint64_t insiders = 0;
      // The role has to exist before the setting is written, because both the override and Xan's
      // list of roles refer to its id.
      if (c.loss == Loss::role_taken) {
        insiders = co_await role_made(owner, "insiders");
      }
      std::vector<core::Frame> setup;
      // The view is denied to everyone and then given back with SPEAK to Bea and Xan. Ada gets no
      // override; she is the owner, and her join is expected to succeed without one.
      setup.emplace_back(core::ChanOverrideSet{hideout, kRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS});
      setup.emplace_back(core::ChanOverrideSet{hideout, kMember, bea.id, kTakePart, 0});
      if (c.loss == Loss::override_deleted) {
        setup.emplace_back(core::ChanOverrideSet{hideout, kMember, xan.id, kTakePart, 0});
      } else {
        setup.emplace_back(core::ChanOverrideSet{hideout, kRole, insiders, kTakePart, 0});
        // The frame carries the member's complete list of roles, so the ordinary member role has
        // to be named again beside the new one. The role is later taken away by sending the list
        // without it.
        setup.emplace_back(core::MemberRolesSet{xan.id, {kMemberRoleId, insiders}});
      }
      const core::Frame join = core::VoiceState{hideout, false, false, false};
      for (const core::Frame& f : setup) {
        EXPECT_TRUE((co_await errors_after(owner, f)).empty()) << "a step of the setting was refused: " << f.debug();
      }
      for (TestClient* client : {&owner, &viewer, &x}) {
        EXPECT_TRUE((co_await errors_after(*client, join)).empty()) << "a join of the private channel was refused";
      }
      // Media is bound once all three are in the channel, so that the voice checks can use UDP as
      // well as the WebSocket.
      std::vector<TestClient*> bound = {&owner, &viewer, &x};
      co_await testing_support::bind_media_of(server, std::move(bound));
      const core::Frame share = core::StreamStart{hideout};
      EXPECT_TRUE((co_await errors_after(owner, share)).empty()) << "Ada's share was refused";
      // Only the clip's row is written to the store, which is enough for a play to be announced.
      // The id it returns is the one the SOUNDBOARD_PLAY below names.
      auto add_clip = [hideout, by = ada.id](Store& store) {
        SoundboardRow clip;
        clip.channel = hideout;
        clip.uploader_id = by;
        clip.name = "airhorn";
        clip.size = 64;
        return store.soundboard().soundboard_add(clip, 10);
      };
      auto clip = co_await server.state->db().run(std::move(add_clip));
      EXPECT_TRUE(clip && *clip) << "the clip was not added";
      const core::Frame ticket = core::StreamTicketRequest{hideout, c.publish};
      EXPECT_TRUE(co_await x.send(ticket));
      EXPECT_TRUE(co_await x.wait_for(kGuard, frame_is<core::StreamTicket>())) << "Xan got no ticket";
      if (!clip || !*clip) {
        co_return;
      }
      const core::Frame chunk = core::StreamChunk{hideout, core::Bytes(512, 0x5a)};
      const core::Frame play = core::SoundboardPlay{static_cast<std::uint64_t>(**clip)};

      std::uint32_t seq = 0;
      // Kept after the change: the rotation it brings admits the epoch before, which Xan holds.
      const std::uint16_t epoch = co_await stored_epoch(server, hideout);
      // Shows that voice passes both ways between Ada and Xan before anything is taken from him.
      // Without this, the silence required later could come from a setup that never worked.
      co_await expect_hearing_each_other(owner, x, hideout, epoch, seq, "before the change");
      for (const core::Frame* f : {&chunk, &play}) {
        EXPECT_TRUE(co_await owner.send(*f));
      }
      EXPECT_TRUE(co_await x.wait_for(kGuard, frame_is<core::StreamFrame>())) << "before the change, no share reached Xan";
      EXPECT_TRUE(co_await x.wait_for(kGuard, frame_is<core::SoundboardPlaying>()))
          << "before the change, no clip reached Xan";
      // Empties the three queues, so that the leave, share and clip frames looked for later can
      // only come from what follows.
      for (TestClient* client : {&owner, &viewer, &x}) {
        (void)co_await frames_before_pong(*client);
      }

      // An override that allows nothing and denies nothing is how one is deleted, which leaves Xan
      // under the denial made for everyone. In the other case his list of roles is sent again
      // without `insiders`, with the same effect.
      const core::Frame cause =
          c.loss == Loss::override_deleted
              ? core::Frame(core::ChanOverrideSet{hideout, kMember, xan.id, 0, 0})
              : core::Frame(core::MemberRolesSet{xan.id, {kMemberRoleId}});
      EXPECT_TRUE((co_await errors_after(owner, cause)).empty()) << "the change was refused";
      // Read as soon as the owner has her answer. Xan must already be out by then, not at some
      // later moment, while Ada and Bea must still be in the channel.
      for (const auto& session : server.state->sessions().all()) {
        const SessionSnapshot seen = session->snapshot();
        EXPECT_EQ(seen.voice_channel, seen.user_id == xan.id ? 0u : hideout)
            << "by the answer, the voice channel of user " << seen.user_id.value_or(0);
      }
      EXPECT_TRUE(tell_no_seat_of(co_await frames_before_pong(x), xan.id)) << "Xan was not told he sits nowhere";
      EXPECT_TRUE(tell_no_seat_of(co_await frames_before_pong(viewer), xan.id)) << "Bea did not hear Xan leave";

      EXPECT_EQ(co_await stored_epoch(server, hideout), epoch + 1) << "the change did not rotate the channel's key";
      // Each listener's earlier datagrams are read first: Ada's words reach all who are in the channel.
      for (const Road road : {Road::udp, Road::websocket}) {
        // Bea is tested before Xan on each road. Her hearing Ada with the old epoch proves that
        // frames carrying it are still passed on, so Xan's silence comes from his removal and not
        // from an outdated key.
        co_await drain_udp(viewer);
        EXPECT_TRUE(co_await testing_support::heard_voice(owner, viewer, hideout, epoch, ++seq, true, road))
            << "Bea no longer hears Ada over " << road_name(road);
        // Xan's socket may still hold voice that was sent before the change. Emptying it first
        // keeps an old datagram from being taken for one that reached him after it.
        co_await drain_udp(x);
        EXPECT_FALSE(co_await testing_support::heard_voice(owner, x, hideout, epoch, ++seq, false, road))
            << "Xan still hears Ada over " << road_name(road);
        co_await drain_udp(owner);
        EXPECT_FALSE(co_await testing_support::heard_voice(x, owner, hideout, epoch, ++seq, false, road))
            << "Ada still hears Xan over " << road_name(road);
      }
      // The errors are not looked at here. Bea receiving both the share and the clip is the proof
      // that they went out, and only then are Xan's frames searched for them.
      for (const core::Frame* f : {&share, &chunk, &play}) {
        EXPECT_TRUE(co_await owner.send(*f));
      }
      EXPECT_TRUE(co_await viewer.wait_for(kGuard, frame_is<core::StreamFrame>())) << "the share no longer reaches Bea";
      EXPECT_TRUE(co_await viewer.wait_for(kGuard, frame_is<core::SoundboardPlaying>()))
          << "the clip no longer reaches Bea";
      for (const core::Frame& f : co_await frames_before_pong(x)) {
        EXPECT_FALSE(f.get<core::StreamFrame>() || f.get<core::SoundboardPlaying>())
            << "Xan got " << f.debug() << " of a channel he may not view";
      }

      // The list must hold exactly this call. A second one, such as for Ada, whose share goes on,
      // would fail the comparison if it had been made by then.
      const auto calls = co_await removals(*media, 1);
      const RemovalCall expected{stream_room(server, hideout), "u" + std::to_string(xan.id), true, ""};
      EXPECT_EQ(calls, std::vector<RemovalCall>{expected}) << "Xan's ticket was not revoked at the media server";
    });
  }
}

// A moderator server-mutes Bea's session in the hall; her second session then sits in the hall too. The relay
// carries nothing of Bea's from it on either road, its SOUNDBOARD_PLAY is refused as the muted session's would
// be and nobody gets the clip, and the record Ada's roster gives of Bea says she is muted by the server.
TEST(VoiceEndToEnd, a_server_mute_of_one_session_silences_the_members_other_session_and_its_clips_on_both_roads) {
  with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
    JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
    JoinedPerson bea = co_await join_as(server, person_seed(2), 2);
    if (ada.clients.empty() || bea.clients.size() != 2) {
      ADD_FAILURE() << "someone could not join";
      co_return;
    }
    TestClient& owner = ada.clients[0];
    TestClient& muted = bea.clients[0];
    TestClient& other = bea.clients[1];
    const std::uint64_t hall = first_voice_channel(*owner.auth());
    // The order of the joins is the point of the test: the mute is set while only Bea's first
    // session is in the hall, and her second session comes in afterwards. The mute has to hold for
    // the member and not just for the session it found.
    const core::Frame join = core::VoiceState{hall, false, false, false};
    EXPECT_TRUE((co_await errors_after(owner, join)).empty()) << "Ada's join was refused";
    EXPECT_TRUE((co_await errors_after(muted, join)).empty()) << "Bea's join was refused";
    // The second field sets the server mute, and the third is left unset so that the request
    // concerns the mute alone.
    const core::Frame mute = core::UserVoice{bea.id, true, std::nullopt};
    EXPECT_TRUE((co_await errors_after(owner, mute)).empty()) << "the server mute was refused";
    EXPECT_TRUE((co_await errors_after(other, join)).empty()) << "the join of Bea's second session was refused";
    // Only Ada and Bea's second session need media: one to listen, the other to try to speak.
    std::vector<TestClient*> bound = {&owner, &other};
    co_await testing_support::bind_media_of(server, std::move(bound));
    auto add_clip = [hall, by = ada.id](Store& store) {
      SoundboardRow clip;
      clip.channel = hall;
      clip.uploader_id = by;
      clip.name = "airhorn";
      clip.size = 64;
      return store.soundboard().soundboard_add(clip, 10);
    };
    auto clip = co_await server.state->db().run(std::move(add_clip));
    if (!clip || !*clip) {
      ADD_FAILURE() << "the clip was not added";
      co_return;
    }
    (void)co_await frames_before_pong(owner);

    std::uint32_t seq = 0;
    const std::uint16_t epoch = co_await stored_epoch(server, hall);
    for (const Road road : {Road::udp, Road::websocket}) {
      co_await drain_udp(owner);
      EXPECT_FALSE(co_await testing_support::heard_voice(other, owner, hall, epoch, ++seq, false, road))
          << "Ada hears Bea's second session over " << road_name(road);
    }
    const core::Frame play = core::SoundboardPlay{static_cast<std::uint64_t>(**clip)};
    // Exactly one error is wanted, with the moderator's text. The session sending the clip joined
    // unmuted, so a server that looked only at this session's own flags would let it through.
    const std::vector<core::Error> refused = co_await errors_after(other, play);
    EXPECT_EQ(refused.size(), 1u) << "the play of Bea's second session was not refused";
    for (const core::Error& e : refused) {
      EXPECT_EQ(e.detail, std::optional<std::string>("muted by a moderator"));
    }
    // The checks on Bea's record run only if the roster lists her. This flag makes a roster
    // without her a failure instead of a silent pass.
    bool told = false;
    for (const core::Frame& f : co_await frames_after(owner, core::RosterReq{})) {
      EXPECT_FALSE(f.get<core::SoundboardPlaying>()) << "Ada got the clip of a member muted by the server";
      const auto* e = f.get<core::UserEvent>();
      if (e && e->user && e->user->id == bea.id) {
        told = true;
        EXPECT_EQ(e->user->channel, hall);
        EXPECT_TRUE(e->user->server_mute) << "Ada's roster says Bea is not muted by the server";
        EXPECT_TRUE(e->user->mute) << "Ada's roster says Bea is not muted";
      }
    }
    EXPECT_TRUE(told) << "Ada's roster does not list Bea";
  });
}

// Whether a STREAM_ROSTER among `frames` lists `sharer`.
bool roster_lists(const std::vector<core::Frame>& frames, std::uint64_t sharer) {
  // The channel named in the roster is not looked at, so the frames passed in should be the answer
  // to a request about a single channel.
  return std::any_of(frames.begin(), frames.end(), [sharer](const core::Frame& f) {
    const auto* roster = f.get<core::StreamRoster>();
    return roster && std::find(roster->users.begin(), roster->users.end(), sharer) != roster->users.end();
  });
}

// Ada (the owner), Bea and Xan sit in the public voice channel `hall`, all bound over UDP, Bea watching. Xan
// shares his screen there, its chunks over the WebSocket, and holds a ticket to publish in `hall`'s room. Ada
// moves him into `den`, a private channel Bea may not view. As his own leave would, the move ends what he left
// behind in `hall`: Bea hears him go and then his share end, never of it live again; `hall` lists no share, for
// Bea or a fresh session; his next chunk there reaches nobody; the media server is asked to take him out of
// `hall`'s room; nothing passes between him and `hall` on either road; and a share he starts in `den` is his
// only one.
TEST(VoiceEndToEnd, a_moderators_move_ends_the_share_and_the_ticket_left_behind_on_both_roads) {
  with_server(Media::fake, [&](RunningServer& server, FakeMediaServer* media) -> asio::awaitable<void> {
    auto people = co_await ada_bea_xan(server);
    if (!people) {
      co_return;
    }
    TestClient& owner = (*people)[0].clients[0];
    TestClient& viewer = (*people)[1].clients[0];
    JoinedPerson& xan = (*people)[2];
    TestClient& x = xan.clients[0];
    const std::uint64_t hall = first_voice_channel(*owner.auth());
    auto create = [](Store& store) { return store.channels().create_channel(1, "den", 0, 1, 1000, 100, 1); };
    auto made = co_await server.state->db().run(std::move(create));
    EXPECT_TRUE(made);
    const std::uint64_t den = made.value_or(0);
    // The new channel was written directly to the store. Both the permissions and the media side
    // are told to read it again, since the test goes on to use it for joins and for voice.
    EXPECT_TRUE(co_await server.state->permissions().reload());
    EXPECT_TRUE(co_await server.state->media().reload_channels(true));
    using core::limits::Permission;
    // The den is closed to everyone and then opened to Xan alone. Bea must not be able to read its
    // id, which is what the events she hears after the move are checked for.
    const core::Frame hide_den = core::ChanOverrideSet{den, static_cast<std::uint64_t>(OverrideKind::role),
                                                       kEveryoneRoleId, 0, Permission::VIEW_CHANNELS};
    const core::Frame let_xan_in = core::ChanOverrideSet{den, static_cast<std::uint64_t>(OverrideKind::member), xan.id,
                                                         Permission::VIEW_CHANNELS | Permission::SPEAK, 0};
    const core::Frame join = core::VoiceState{hall, false, false, false};
    // Named before the co_await: g++ 12 cannot keep a braced list's array across one.
    const std::vector<const core::Frame*> setting = {&hide_den, &let_xan_in};
    for (const core::Frame* f : setting) {
      EXPECT_TRUE((co_await errors_after(owner, *f)).empty()) << "a step of the setting was refused: " << f->debug();
    }
    for (TestClient* client : {&owner, &viewer, &x}) {
      EXPECT_TRUE((co_await errors_after(*client, join)).empty()) << "a join of the hall was refused";
    }
    std::vector<TestClient*> bound = {&owner, &viewer, &x};
    co_await testing_support::bind_media_of(server, std::move(bound));
    // Xan leaves two things behind in the hall: a share the server relays itself and a ticket for
    // the media server's room. The move must end both, and each is checked by its own means below.
    const core::Frame share = core::StreamStart{hall};
    const core::Frame chunk = core::StreamChunk{hall, core::Bytes(512, 0x5a)};
    const core::Frame ticket = core::StreamTicketRequest{hall, true};
    EXPECT_TRUE((co_await errors_after(x, share)).empty()) << "Xan's share was refused";
    EXPECT_TRUE(co_await x.send(chunk));
    EXPECT_TRUE(co_await viewer.wait_for(kGuard, frame_is<core::StreamFrame>()))
        << "before the move, no chunk reached Bea";
    EXPECT_TRUE(co_await x.send(ticket));
    EXPECT_TRUE(co_await x.wait_for(kGuard, frame_is<core::StreamTicket>())) << "Xan got no ticket";
    std::uint32_t seq = 0;
    const std::uint16_t epoch = co_await stored_epoch(server, hall);
    // Shows that Bea and Xan hear each other before the move, so that the silence between them
    // afterwards means something.
    co_await expect_hearing_each_other(viewer, x, hall, epoch, seq, "before the move");
    for (TestClient* client : {&owner, &viewer, &x}) {
      (void)co_await frames_before_pong(*client);
    }

    const core::Frame move = core::UserMove{xan.id, den};
    EXPECT_TRUE((co_await errors_after(owner, move)).empty()) << "the move was refused";
    // What Bea heard of Xan: his move, as she may read it, then his share's end.
    std::vector<std::string> heard;
    // Writes what Bea heard about Xan as a list of short strings, which fixes the order as well as
    // the content. Frames about other people are passed over.
    for (const core::Frame& f : co_await frames_before_pong(viewer)) {
      if (const auto* e = f.get<core::UserEvent>(); e && e->user_id == xan.id) {
        // A missing channel is written as 999, so it cannot be mistaken for the 0 that Bea is
        // expected to be told.
        heard.push_back("op " + std::to_string(e->op) + " to " + std::to_string(e->channel.value_or(999)));
      } else if (const auto* told = f.get<core::StreamState>(); told && told->user == xan.id) {
        heard.push_back(std::string("share in ") + (told->channel == hall ? "hall" : "elsewhere") +
                        (told->live ? " live" : " ended"));
      }
    }
    // Bea reads channel 0 as the target because she may not view the den. The list must have just
    // these two entries: a further "live" line, or one saying "elsewhere", would mean that the
    // share was still announced or had followed Xan.
    EXPECT_EQ(heard, (std::vector<std::string>{"op 3 to 0", "share in hall ended"}));

    const core::Frame watch = core::StreamWatch{hall};
    EXPECT_FALSE(roster_lists(co_await frames_after(viewer, watch), xan.id)) << "Bea's roster of the hall lists Xan";
    // Seed 4 is a user the server has not met. This roster comes from the server's present state
    // and not from anything an older session was told.
    JoinedPerson cy = co_await join_as(server, person_seed(4), 1);
    if (!cy.clients.empty()) {
      EXPECT_FALSE(roster_lists(co_await frames_after(cy.clients[0], watch), xan.id))
          << "a fresh session's roster of the hall lists Xan";
    }
    // Xan can still name the hall in a chunk although he sits elsewhere now. His own PONG shows
    // that the server has dealt with it before Bea's frames are read.
    EXPECT_TRUE(co_await x.send(chunk));
    (void)co_await frames_before_pong(x);
    // The first PONG comes before the chunks queued at its PING; the second after them.
    std::vector<core::Frame> seen = co_await frames_before_pong(viewer);
    std::vector<core::Frame> later = co_await frames_before_pong(viewer);
    seen.insert(seen.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    for (const core::Frame& f : seen) {
      EXPECT_FALSE(f.get<core::StreamFrame>()) << "Xan's chunk into the hall he left reached Bea";
    }
    const auto calls = co_await removals(*media, 1);
    const RemovalCall expected{stream_room(server, hall), "u" + std::to_string(xan.id), true, ""};
    EXPECT_EQ(calls, std::vector<RemovalCall>{expected}) << "Xan's ticket to the hall was not revoked";

    for (const Road road : {Road::udp, Road::websocket}) {
      co_await drain_udp(x);
      EXPECT_FALSE(co_await testing_support::heard_voice(viewer, x, hall, epoch, ++seq, false, road))
          << "Xan still hears the hall over " << road_name(road);
      co_await drain_udp(viewer);
      EXPECT_FALSE(co_await testing_support::heard_voice(x, viewer, hall, epoch, ++seq, false, road))
          << "the hall still hears Xan over " << road_name(road);
      co_await drain_udp(viewer);
      // The control comes from Ada, who stayed in the hall. With the same epoch and the next
      // sequence number she must still reach Bea, so the silence above belongs to Xan and not to
      // the channel.
      EXPECT_TRUE(co_await testing_support::heard_voice(owner, viewer, hall, epoch, ++seq, true, road))
          << "Bea no longer hears Ada over " << road_name(road);
    }

    const core::Frame share_in_den = core::StreamStart{den};
    EXPECT_TRUE((co_await errors_after(x, share_in_den)).empty()) << "Xan's share in the den was refused";
    // Lists each live share with its channel across both rooms. The single entry allowed is Xan's
    // in the den; a share left in the hall would come first in the list as an extra pair.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> shares;
    for (const std::uint64_t channel : {hall, den}) {
      for (const StreamInfo& s : streaming::live_shares(*server.state, channel, now_ms())) {
        shares.emplace_back(channel, s.user);
      }
    }
    EXPECT_EQ(shares, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{den, xan.id}}))
        << "Xan's share in the den is not his only one";
  });
}

// A picture begun from a client's AUTH_OK.
VoicePicture picture_from(const selftest::AuthOk& auth) {
  // The test client keeps its own form of AUTH_OK, so the channels and members are copied into a
  // protocol frame and passed through take() like any other. The other fields do not matter to the
  // picture and stay empty.
  core::AuthOk frame;
  frame.channels = auth.channels;
  frame.members = auth.members;
  VoicePicture out;
  out.take(core::Frame(std::move(frame)));
  return out;
}

// What a fresh session of `seed`'s user is told of voice: a new connection's AUTH_OK, its ROSTER_REQ and a
// STREAM_WATCH of `channel`.
asio::awaitable<VoicePicture> fresh_picture(RunningServer& server, std::uint8_t seed, std::uint64_t channel) {
  // A new connection of a user who may already have others open. It is local to this function and
  // closes when the function returns, so it adds no lasting session. Its arrival is announced to
  // the others, and callers must allow for that.
  JoinedPerson fresh = co_await join_as(server, person_seed(seed), 1);
  if (fresh.clients.empty()) {
    ADD_FAILURE() << "a fresh session could not join";
    co_return VoicePicture{};
  }
  TestClient& client = fresh.clients[0];
  VoicePicture out = picture_from(*client.auth());
  // Named before the co_await: g++ 12 destroys a temporary inside one twice.
  const core::Frame roster = core::RosterReq{};
  const core::Frame watch = core::StreamWatch{channel};
  // The roster and the watch are applied on top of the AUTH_OK, in the order in which a client
  // would receive them.
  out.take_all(co_await frames_after(client, roster));
  out.take_all(co_await frames_after(client, watch));
  co_return out;
}

// Ada sits in private channel P muted and deafened, under the status she set, sharing her screen. Bob and
// Cy gain the view of P, by overrides or by a role; Bob joins it; both lose the view again; Ada stops sharing
// and leaves. After each step what Bob and Cy were told of voice is what a fresh session of theirs is told.
TEST(VoiceEndToEnd, what_a_session_was_told_of_a_channels_voice_follows_each_gain_and_loss_of_its_view) {
  using core::limits::Permission;
  constexpr std::uint64_t kTakePart = Permission::VIEW_CHANNELS | Permission::SPEAK;
  constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);
  constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
  // The same story is told twice, each time on a new server: once with an override for each
  // person, once with a role that has the override. Expected results are the same for both.
  for (const bool by_role : {false, true}) {
    SCOPED_TRACE(by_role ? "by a role" : "by overrides");
    with_server(Media::none, [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
      auto joined = co_await owner_ada_bob_cy(server);
      if (!joined) {
        co_return;
      }
      JoinedPerson& owner = (*joined)[0];
      JoinedPerson& ada = (*joined)[1];
      JoinedPerson& bob = (*joined)[2];
      JoinedPerson& cy = (*joined)[3];
      TestClient& mod = owner.clients[0];
      TestClient& adas = ada.clients[0];
      const std::uint64_t p = first_voice_channel(*mod.auth());
      std::uint64_t insiders = 0;
      if (by_role) {
        insiders = co_await role_made(mod, "insiders");
      }
      std::vector<core::Frame> setting;
      setting.emplace_back(core::ChanOverrideSet{p, kRole, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS});
      setting.emplace_back(core::ChanOverrideSet{p, kMember, ada.id, kTakePart, 0});
      if (by_role) {
        setting.emplace_back(core::ChanOverrideSet{p, kRole, insiders, kTakePart, 0});
      }
      for (const core::Frame& f : setting) {
        EXPECT_TRUE((co_await errors_after(mod, f)).empty()) << f.debug();
      }
      // Ada is muted, deafened, under a status and sharing from the start, so a gain of the view
      // has each of these to report and a loss has each to take back.
      for (const core::Frame& f :
           {core::Frame(core::VoiceState{p, true, true, false}),
            core::Frame(core::VoiceStatus{p, "planning the merger"}), core::Frame(core::StreamStart{p})}) {
        EXPECT_TRUE((co_await errors_after(adas, f)).empty()) << f.debug();
      }

      // `told` starts from the AUTH_OK of the person's first session and is then fed only by what
      // that session is sent. `seed` opens a second session of the same user for comparison.
      struct Onlooker {
        const char* name;
        JoinedPerson* person;
        std::uint8_t seed;
        VoicePicture told;
      };
      Onlooker onlookers[] = {{"Bob", &bob, 2, picture_from(*bob.clients[0].auth())},
                              {"Cy", &cy, 3, picture_from(*cy.clients[0].auth())}};
      // Both onlookers' frames are taken in before any fresh session is opened, because its
      // arrival is announced to them and would otherwise be mixed into the pictures. For the same
      // reason the frames that follow the comparison are read and dropped. Merging these loops
      // would let one person's check disturb the other's.
      auto compare = [&](const char* after, Headcounts headcounts) -> asio::awaitable<void> {
        for (Onlooker& o : onlookers) {
          o.told.take_all(co_await frames_before_pong(o.person->clients[0]));
        }
        for (Onlooker& o : onlookers) {
          // The comparison yields a description of the differences, so an empty string means the
          // pictures agree and a failure prints what was told wrongly.
          const VoicePicture fresh = co_await fresh_picture(server, o.seed, p);
          EXPECT_EQ(unlike_fresh(o.told, fresh, o.person->id, headcounts), "") << o.name << ", " << after;
        }
        // A fresh session's arrival announces its own record, of a member in no voice: not what is compared.
        for (Onlooker& o : onlookers) {
          (void)co_await frames_before_pong(o.person->clients[0]);
        }
      };
      co_await compare("before any change", Headcounts::counted_by_the_client);
      // Gives or takes the view for both onlookers. By role, the whole list is sent with or
      // without `insiders`. By override, a gain allows view and speech, while a loss allows and
      // denies nothing, which deletes the override.
      auto change_view = [&](bool gain) -> asio::awaitable<void> {
        for (const Onlooker& o : onlookers) {
          const core::Frame change =
              by_role ? core::Frame(core::MemberRolesSet{o.person->id,
                                                         gain ? std::vector<std::uint64_t>{kMemberRoleId, insiders}
                                                              : std::vector<std::uint64_t>{kMemberRoleId}})
                      : core::Frame(core::ChanOverrideSet{p, kMember, o.person->id, gain ? kTakePart : 0, 0});
          EXPECT_TRUE((co_await errors_after(mod, change)).empty()) << change.debug();
        }
      };
      co_await change_view(true);
      // Headcounts::compared is passed right after a change of the view, and counted_by_the_client
      // after the joins and leaves and at the start.
      co_await compare("once they may view P", Headcounts::compared);
      const core::Frame join = core::VoiceState{p, false, false, false};
      const core::Frame stop = core::StreamStop{p};
      const core::Frame leave = core::VoiceState{0, false, false, false};
      EXPECT_TRUE((co_await errors_after(bob.clients[0], join)).empty());
      co_await compare("once Bob joined P", Headcounts::counted_by_the_client);
      // Bob is sitting in P when the view goes, while Cy only watches from outside. One step thus
      // covers a member who is put out of the channel and one who merely stops seeing it.
      co_await change_view(false);
      co_await compare("once they may no longer view P", Headcounts::compared);
      EXPECT_TRUE((co_await errors_after(adas, stop)).empty());
      EXPECT_TRUE((co_await errors_after(adas, leave)).empty());
      // Neither of them may view P any more, so Ada's stop and leave must not change what they
      // were told. The comparison shows that the earlier loss left nothing behind that would now
      // be out of date.
      co_await compare("once Ada stopped sharing and left", Headcounts::counted_by_the_client);
    });
  }
}

// Dan may not view private channel P, where Ada sits muted and deafened, sharing, under the status she set.
// Once a session of his holds the admin pass, which lets it view every channel, it is told P's voice as one
// who may view it: on the pass, on its join of P and on each change after.
TEST(VoiceEndToEnd, an_admin_session_is_told_the_voice_of_a_channel_its_user_may_not_view) {
  constexpr char kAdminPassword[] = "e2e admin password";
  // The password has to be in the configuration before the server starts, so it is set through the
  // hook that with_server calls.
  auto with_admin_password = [&](Config& c) {
    auto set = c.set_admin_password(kAdminPassword, argon2_verifier);
    EXPECT_TRUE(set) << set.error().report();
  };
  with_server(
      Media::none,
      [&](RunningServer& server, FakeMediaServer*) -> asio::awaitable<void> {
        using core::limits::Permission;
        JoinedPerson owner = co_await join_as(server, person_seed(9), 1);
        JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
        JoinedPerson dan = co_await join_as(server, person_seed(4), 1);
        if (owner.clients.empty() || ada.clients.empty() || dan.clients.empty()) {
          ADD_FAILURE() << "someone could not join";
          co_return;
        }
        TestClient& mod = owner.clients[0];
        TestClient& adas = ada.clients[0];
        TestClient& dans = dan.clients[0];
        const std::uint64_t p = first_voice_channel(*mod.auth());
        // Dan has no override, so the denial made for everyone keeps P from him until his session
        // holds the admin pass.
        for (const core::Frame& f :
             {core::Frame(core::ChanOverrideSet{p, static_cast<std::uint64_t>(OverrideKind::role), kEveryoneRoleId, 0,
                                                Permission::VIEW_CHANNELS}),
              core::Frame(core::ChanOverrideSet{p, static_cast<std::uint64_t>(OverrideKind::member), ada.id,
                                                Permission::VIEW_CHANNELS | Permission::SPEAK, 0})}) {
          EXPECT_TRUE((co_await errors_after(mod, f)).empty()) << f.debug();
        }
        for (const core::Frame& f :
             {core::Frame(core::VoiceState{p, true, true, false}),
              core::Frame(core::VoiceStatus{p, "planning the merger"}), core::Frame(core::StreamStart{p})}) {
          EXPECT_TRUE((co_await errors_after(adas, f)).empty()) << f.debug();
        }
        (void)co_await frames_before_pong(dans);

        // The password is sent as a proof and answered with a second AUTH_OK on the same
        // connection, or with an error.
        EXPECT_TRUE(co_await dans.send_admin_proof(kAdminPassword));
        // The wait is 30 s, longer than kGuard, because Argon2 is slow by design. An error ends it
        // as well, so a refused pass fails at once and not after the full time.
        const auto passed = co_await dans.wait_for(
            30s, [](const core::Frame& f) { return f.is<core::AuthOk>() || f.is<core::Error>(); });
        if (!passed || !*passed || !(*passed)->is<core::AuthOk>()) {
          ADD_FAILURE() << "the admin pass was refused";
          co_return;
        }
        // Starts from the AUTH_OK of the pass and not from Dan's first one. What is found in it
        // was therefore told because of the pass, either in that frame or in those sent right
        // after it.
        VoicePicture told;
        told.take(**passed);
        told.take_all(co_await frames_before_pong(dans));
        const std::string in_p = "channel " + std::to_string(p);
        EXPECT_EQ(told.facets[ada.id], in_p + " mute deaf") << "what the pass told of Ada";
        // Ada alone is in P at this point, which gives 1 member.
        EXPECT_EQ(told.rows[p], "members 1 status \"planning the merger\"") << "what the pass told of P";
        EXPECT_TRUE(told.shares.contains({p, ada.id})) << "the pass told nothing of Ada's share";

        const core::Frame join = core::VoiceState{p, false, false, false};
        const core::Frame speak = core::VoiceState{p, false, false, true};
        const core::Frame roster_req = core::RosterReq{};
        EXPECT_TRUE((co_await errors_after(dans, join)).empty()) << "the admin session could not join P";
        // A VOICE_STATE replaces all the flags at once: Ada was "mute deaf", and this one clears
        // both and sets speaking, so the facet becomes "speaking" alone.
        EXPECT_TRUE((co_await errors_after(adas, speak)).empty());
        told.take_all(co_await frames_before_pong(dans));
        EXPECT_EQ(told.facets[ada.id], in_p + " speaking") << "Ada's change did not reach the admin session";
        // A separate, empty picture. The answer to ROSTER_REQ has to describe Ada fully by itself
        // and cannot be helped by what Dan heard before.
        VoicePicture roster;
        roster.take_all(co_await frames_after(dans, roster_req));
        EXPECT_EQ(roster.facets[ada.id], in_p + " speaking") << "the admin session's ROSTER_REQ";
      },
      MediaAnswer::ok, with_admin_password);
}

// The media server's answers reach only the log.
TEST(VoiceEndToEnd, a_refused_or_unanswered_removal_is_logged) {
  // An answer from the media server, the log message it must lead to and the HTTP status recorded
  // with it. The status is null where the test expects none to be checked.
  struct Case {
    MediaAnswer answer;
    const char* event;
    const char* status;
  };
  for (const Case c : {Case{MediaAnswer::not_found, "livekit refused to remove a publisher", "404"},
                       Case{MediaAnswer::failure, "livekit refused to remove a publisher", "500"},
                       Case{MediaAnswer::ok, "removed a publisher from livekit", nullptr},
                       Case{MediaAnswer::silence, "could not reach livekit", nullptr}}) {
    // One capture for each case, made before the server starts, so that the record found cannot
    // belong to an earlier case. It is declared outside the scenario, which refers to it while
    // polling.
    log::Capture capture;
    const Scenario leave_a_share = [&](RunningServer& server, FakeMediaServer* media) -> asio::awaitable<void> {
      JoinedPerson ada = co_await join_as(server, person_seed(1), 1);
      if (!ada.clients.empty()) {
        const std::uint64_t voice = first_voice_channel(*ada.clients[0].auth());
        const core::Frame join = core::VoiceState{voice, false, false, false};
        const core::Frame share = core::StreamStart{voice};
        const core::Frame leave = core::VoiceState{0, false, false, false};
        // The leave ends the share, and that makes the server ask the media server for the
        // removal. Ada gets no error in any of the four cases, whatever the media server replies.
        for (const core::Frame* f : {&join, &share, &leave}) {
          EXPECT_TRUE((co_await errors_after(ada.clients[0], *f)).empty());
        }
        // The silent media server is given up on after the client's 5 s.
        for (auto waited = 0ms; !recorded(capture, c.event) && waited < 2 * kGuard; waited += 20ms) {
          // The loop allows up to 20 s in steps of 20 ms, which is 1000 pauses, so the 5 s taken
          // by the silent server fit in with room to spare.
          co_await testing_support::pause(20ms);
        }
        const auto event = recorded(capture, c.event);
        EXPECT_TRUE(event) << c.event;
        if (event) {
          EXPECT_EQ(event->target, "harbek_server::streaming");
          EXPECT_EQ(event->field("room"), stream_room(server, voice));
          EXPECT_EQ(event->field("user"), std::to_string(ada.id));
          // Only the refused cases have a status to compare: 404 and 500 share one message, and
          // this field is what tells them apart.
          if (c.status) {
            EXPECT_EQ(event->field("status"), c.status);
          }
        }
        // The request was received once in each case, even when it was refused or never answered.
        // A retry made before the event was logged would show here as a 2.
        EXPECT_EQ(media->call_count(), 1u);
      }
    };
    with_server(Media::fake, leave_a_share, c.answer);
  }
}

}  // namespace
}  // namespace harbek::server
