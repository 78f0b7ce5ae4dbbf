#pragma once

// Protocol clients on real TLS connections to real servers on loopback: users that joined, and files
// uploaded and read back through the attachment frames. end_to_end_support.h starts the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "selftest/test_client.h"
#include "server/startup.h"

namespace harbek::core {

// gtest shows an ERROR frame by its code and text.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << "ERROR " << error.code << " \"" << error.detail.value_or("") << "\"";
}

}  // namespace harbek::core

namespace harbek::server::testing_support {

// A user of a running server: clients that each joined it with the key of `seed`.
struct JoinedPerson {
  core::crypto::Seed seed;
  std::uint32_t id = 0;
  std::vector<selftest::TestClient> clients;

  std::array<std::uint8_t, 32> key() const { return core::crypto::ed25519_public(seed); }
};

// A client connected over TLS to `control`, trusting only `cert_pem`, that joined as `name`: with the keys of
// `seed` where one is given, with keys of its own otherwise. Its AUTH_OK is kept as `auth()`.
inline boost::asio::awaitable<Result<selftest::TestClient>> connect_and_join(
    boost::asio::ip::tcp::endpoint control, std::string cert_pem, std::string name,
    std::optional<core::crypto::Seed> seed = std::nullopt) {
  auto client = co_await selftest::TestClient::connect_tls(control, std::move(cert_pem), "localhost");
  HARBEK_CO_CHECK(client);
  if (seed) {
    client->seed = *seed;
  }
  auto joined = co_await client->join(std::move(name), std::nullopt);
  HARBEK_CO_CHECK(joined);
  co_return std::move(*client);
}

// `connections` clients that each joined `server` with the key of `seed`; fewer when one could not.
inline boost::asio::awaitable<JoinedPerson> join_as(const RunningServer& server, core::crypto::Seed seed,
                                                    std::size_t connections) {
  JoinedPerson person{seed, 0, {}};
  const std::string cert = server.cert_pem().value_or("");
  for (std::size_t i = 0; i < connections; ++i) {
    auto client = co_await connect_and_join(server.bound.control, cert, "person", seed);
    EXPECT_TRUE(client) << client.error().report();
    if (!client) {
      co_return person;
    }
    person.id = client->auth()->user_id;
    person.clients.push_back(std::move(*client));
  }
  co_return person;
}

// Replaces `person`'s connection `index` with a fresh one under the same key. A new session starts with
// full rate buckets, so a long run of rounds stays inside the per-session limits (frames, invites).
inline boost::asio::awaitable<bool> rejoin_connection(const RunningServer& server, JoinedPerson& person,
                                                      std::size_t index) {
  JoinedPerson fresh = co_await join_as(server, person.seed, 1);
  if (fresh.clients.empty()) {
    co_return false;
  }
  person.clients[index] = std::move(fresh.clients[0]);
  co_return true;
}

// The first ten of the faults a run of rounds found, a line each.
inline std::string first_faults(const std::vector<std::string>& faults) {
  std::string shown;
  for (std::size_t i = 0; i < faults.size() && i < 10; ++i) {
    shown += "\n  " + faults[i];
  }
  return shown;
}

// One client for each of `names` that joined `server` as that name, in this order: the first to join a new
// server owns it. None, with the failure recorded, when one could not connect or join.
inline boost::asio::awaitable<std::optional<std::vector<selftest::TestClient>>> members_joined(
    const RunningServer& server, std::initializer_list<std::string_view> names) {
  const std::string cert = server.cert_pem().value_or("");
  std::vector<selftest::TestClient> clients;
  for (const std::string_view name : names) {
    const std::string named(name);
    auto client = co_await connect_and_join(server.bound.control, cert, named);
    if (!client) {
      ADD_FAILURE() << name << " could not connect and join: " << client.error().report();
      co_return std::nullopt;
    }
    clients.push_back(std::move(*client));
  }
  co_return clients;
}

// Reads until the server closes the connection, for at most about 100 seconds; its close status, if any
// came.
inline boost::asio::awaitable<std::optional<selftest::ServerClose>> until_closed(selftest::TestClient& client) {
  for (int i = 0; i < 100; ++i) {
    auto open = co_await client.pump(std::chrono::seconds(1));
    if (!open || !*open) {
      break;
    }
  }
  co_return client.server_close();
}

// A channel the owner makes, by the CHAN_EVENT that announces it; 0 when none came.
inline boost::asio::awaitable<std::uint64_t> made_by(selftest::TestClient& owner, std::uint64_t kind,
                                                     std::string name) {
  const core::Frame create = core::ChanCreate{kind, name, std::nullopt, std::nullopt, {}, std::nullopt};
  EXPECT_TRUE(co_await owner.send(create));
  auto made = co_await owner.wait_for(std::chrono::seconds(5), [&name](const core::Frame& f) {
    const auto* e = f.get<core::ChanEvent>();
    return e && e->op == 1 && e->channel && e->channel->name == name;
  });
  EXPECT_TRUE(made && *made) << "no CHAN_EVENT 1 for " << name;
  co_return made && *made ? (*made)->get<core::ChanEvent>()->channel->id : 0;
}

// Each step of a transfer within this: a hang guard, not a measure.
inline constexpr std::chrono::seconds kTransferGuard{30};

// The id of the server's first channel of `kind` (0 text, 1 voice) in a join's channel list; 0 when it has none.
inline std::uint64_t first_channel_of_kind(const selftest::AuthOk& auth, std::uint64_t kind) {
  for (const core::Channel& c : auth.channels) {
    if (c.kind == kind) {
      return c.id;
    }
  }
  return 0;
}

inline std::uint64_t first_text_channel(const selftest::AuthOk& auth) { return first_channel_of_kind(auth, 0); }
inline std::uint64_t first_voice_channel(const selftest::AuthOk& auth) { return first_channel_of_kind(auth, 1); }

template <typename T>
inline selftest::FramePredicate frame_is() {
  return [](const core::Frame& f) { return f.get<T>() != nullptr; };
}

// A frame that is due arrives within this: a hang guard, not a measure, long enough for a loaded machine.
inline constexpr std::chrono::seconds kFrameDue{30};
// How long a frame that must not come is waited for.
inline constexpr std::chrono::milliseconds kFrameQuiet{300};

// Sends a frame the caller named first (see `upload`).
inline boost::asio::awaitable<void> send_named(selftest::TestClient& client, const core::Frame& frame) {
  EXPECT_TRUE(co_await client.send(frame));
}

// The oldest matching frame within `limit`; none when it did not come.
inline boost::asio::awaitable<std::optional<core::Frame>> next_frame(selftest::TestClient& client,
                                                                     selftest::FramePredicate matches,
                                                                     selftest::Duration limit = kFrameDue) {
  auto got = co_await client.wait_for(limit, std::move(matches));
  co_return got ? std::move(*got) : std::nullopt;
}

// Sends a PING; every frame not yet read that the server sent before the PONG. One connection's frames are
// answered in order, so whatever this client's earlier frames brought it has come by then, and so has
// whatever a frame that another client saw answered before brought it.
inline boost::asio::awaitable<std::vector<core::Frame>> frames_before_pong(selftest::TestClient& client) {
  const core::Frame ping = core::Ping{7};
  EXPECT_TRUE(co_await client.send(ping));
  auto pong = co_await client.wait_for(kFrameDue, frame_is<core::Pong>());
  EXPECT_TRUE(pong && *pong) << "no PONG";
  co_return client.drain();
}

// Sends `frame`, then `frames_before_pong`.
inline boost::asio::awaitable<std::vector<core::Frame>> frames_after(selftest::TestClient& client,
                                                                     const core::Frame& frame) {
  EXPECT_TRUE(co_await client.send(frame));
  co_return co_await frames_before_pong(client);
}

inline std::vector<core::Error> errors_among(const std::vector<core::Frame>& frames) {
  std::vector<core::Error> errors;
  for (const core::Frame& f : frames) {
    if (const auto* e = f.get<core::Error>()) {
      errors.push_back(*e);
    }
  }
  return errors;
}

// The ERROR frames of `frames_after`.
inline boost::asio::awaitable<std::vector<core::Error>> errors_after(selftest::TestClient& client,
                                                                     const core::Frame& frame) {
  co_return errors_among(co_await frames_after(client, frame));
}

// A message in `channel` whose id and ciphertext are filled with `tag`, carrying `attachments`.
inline core::MsgSend posted_in(std::uint64_t channel, std::uint8_t tag, std::vector<core::Bytes16> attachments = {}) {
  core::MsgSend said;
  said.channel = channel;
  said.msg_id.fill(tag);
  said.ct = core::Bytes(64, tag);
  said.sig.fill(0x33);
  said.sent_at = 1;
  said.attach_ids = std::move(attachments);
  return said;
}

// Uploads the blob in chunks of at most 64 KiB; the id once ATTACH_READY came back, none otherwise.
inline boost::asio::awaitable<std::optional<core::Bytes16>> upload(selftest::TestClient& client, std::uint64_t channel,
                                                                   const core::Bytes& blob) {
  const core::Bytes32 digest = core::crypto::sha256({blob});
  // Frames are named before the co_await: g++ 12 destroys a temporary inside one twice.
  const core::Frame begin(core::AttachBegin{channel, blob.size(), digest});
  EXPECT_TRUE(co_await client.send(begin));
  auto ok = co_await client.wait_for(kTransferGuard, frame_is<core::AttachOk>());
  EXPECT_TRUE(ok && *ok) << "no ATTACH_OK";
  if (!ok || !*ok) {
    co_return std::nullopt;
  }
  const core::Bytes16 id = (*ok)->get<core::AttachOk>()->id;
  for (std::size_t at = 0; at < blob.size(); at += 65536) {
    const std::size_t end = std::min(blob.size(), at + 65536);
    core::Bytes data(blob.begin() + static_cast<std::ptrdiff_t>(at), blob.begin() + static_cast<std::ptrdiff_t>(end));
    const core::Frame chunk(core::AttachChunk{id, at, std::move(data)});
    EXPECT_TRUE(co_await client.send(chunk));
  }
  const core::Frame end(core::AttachEnd{id});
  EXPECT_TRUE(co_await client.send(end));
  auto ready = co_await client.wait_for(kTransferGuard, [](const core::Frame& f) {
    return f.get<core::AttachReady>() != nullptr || f.get<core::AttachFail>() != nullptr;
  });
  EXPECT_TRUE(ready && *ready && (*ready)->get<core::AttachReady>()) << "the upload did not end ready";
  if (!ready || !*ready || !(*ready)->get<core::AttachReady>()) {
    co_return std::nullopt;
  }
  EXPECT_EQ((*ready)->get<core::AttachReady>()->sha256, digest);
  co_return id;
}

// Reads the blob back piece by piece until an empty piece ends it.
inline boost::asio::awaitable<core::Bytes> download(selftest::TestClient& client, const core::Bytes16& id) {
  core::Bytes back;
  for (;;) {
    const core::Frame get(core::AttachGet{id, back.size()});
    EXPECT_TRUE(co_await client.send(get));
    auto got = co_await client.wait_for(kTransferGuard, [](const core::Frame& f) {
      return f.get<core::AttachChunk>() != nullptr || f.get<core::AttachFail>() != nullptr;
    });
    const core::AttachChunk* piece = got && *got ? (*got)->get<core::AttachChunk>() : nullptr;
    EXPECT_TRUE(piece) << "ATTACH_GET at " << back.size() << " was not answered with a chunk";
    if (!piece || piece->data.empty()) {
      co_return back;
    }
    EXPECT_EQ(piece->offset, back.size());
    back.insert(back.end(), piece->data.begin(), piece->data.end());
  }
}

// Binds each client's media over UDP to `server`.
inline boost::asio::awaitable<void> bind_media_of(const RunningServer& server,
                                                  std::vector<selftest::TestClient*> clients) {
  for (selftest::TestClient* client : clients) {
    client->media_addr = server.bound.media;
    EXPECT_TRUE(co_await client->bind_media()) << "a bind went unanswered";
  }
}

inline boost::asio::awaitable<void> bind_both(const RunningServer& server, selftest::TestClient& one,
                                              selftest::TestClient& other) {
  // Named before the co_await: g++ 12 cannot keep a braced list's array across one.
  std::vector<selftest::TestClient*> both = {&one, &other};
  co_await bind_media_of(server, std::move(both));
}

// The two ways a client sends media: datagrams to the UDP port, or messages on its control WebSocket.
enum class Road : std::uint8_t { udp, websocket };

inline const char* road_name(Road road) { return road == Road::udp ? "UDP" : "the WebSocket"; }

// Whether `expected` reaches `listener` on `road` within `limit`, datagrams that came before it passed over.
inline boost::asio::awaitable<bool> arrives(selftest::TestClient& listener, const selftest::Bytes& expected, Road road,
                                            selftest::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= selftest::Duration::zero()) {
      co_return false;
    }
    // Not a conditional expression: g++ 12 frees a co_await's result inside one before it is read.
    Result<std::optional<selftest::Bytes>> got;
    if (road == Road::udp) {
      got = co_await listener.recv_udp(left);
    } else {
      got = co_await listener.next_media(left);
    }
    if (!got || !*got) {
      co_return false;
    }
    if (**got == expected) {
      co_return true;
    }
  }
}

// Whether a `listener` hears a voice frame `speaker` sends over `road` on `channel` at `epoch`: on its
// `listening` road within 5 s when `due`; otherwise on either of its roads within the quiet wait.
inline boost::asio::awaitable<bool> heard_voice(selftest::TestClient& speaker, selftest::TestClient& listener,
                                                std::uint64_t channel, std::uint16_t epoch, std::uint32_t seq, bool due,
                                                Road road = Road::udp, Road listening = Road::udp) {
  const std::vector<std::uint8_t> words(120, static_cast<std::uint8_t>(seq));
  auto spoken = selftest::TestClient::build_media_frame(core::crypto::Key32{}, 1, static_cast<std::uint16_t>(channel),
                                                        speaker.auth()->user_id, epoch, seq, words);
  EXPECT_TRUE(spoken);
  if (!spoken) {
    co_return false;
  }
  if (road == Road::udp) {
    EXPECT_TRUE(co_await speaker.send_media_udp(*spoken));
  } else {
    EXPECT_TRUE(co_await speaker.send_media_ws(*spoken));
  }
  if (due) {
    co_return co_await arrives(listener, *spoken, listening, std::chrono::seconds(5));
  }
  auto heard = co_await listener.recv_udp(kFrameQuiet);
  if (heard && *heard && **heard == *spoken) {
    co_return true;
  }
  auto over_ws = co_await listener.next_media(kFrameQuiet);
  co_return over_ws && *over_ws && **over_ws == *spoken;
}

}  // namespace harbek::server::testing_support
