// Datagrams from the network through both of the relay's roads, the UDP listener's batch handling and the
// WebSocket media path, on a real server state with a voice channel of three users: nothing throws or
// crashes, and whatever is relayed is relayed byte for byte.
//
// Input: one byte choosing the road (even: UDP, odd: WebSocket), then items of [source byte][length, two
// bytes little-endian][bytes]. On the UDP road the source byte picks Alice's bound address, Bob's or a
// stranger's; on the WebSocket road every item comes from Alice's session.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "config/config.h"
#include "config/identity.h"
#include "media/udp_listener.h"
#include "media/ws_media.h"
#include "session/session.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/store.h"
#include "store/users.h"

using namespace harbek::server;
using harbek::MutexLock;

namespace {

int loopback_socket(UdpAddress& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::abort();
  }
  sockaddr_storage got{};
  socklen_t length = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &length);
  bound = *UdpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&got), length);
  return fd;
}

struct Harness {
  Harness() {
    const auto dir = std::filesystem::temp_directory_path() / ("harbek-media-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = Store::open(dir / "harbek.db", 5000);
    if (!opened) {
      std::abort();
    }
    Store& store = **opened;
    // Users 1 to 3 and voice channel 1, which the seeds name.
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
      Key32 key{};
      key[0] = seed;
      if (!store.users().register_user(key, key, "user", 100000, 1)) {
        std::abort();
      }
    }
    if (!store.channels().create_channel(1, "voice", 0, 0, 1, 1000, 1)) {
      std::abort();
    }
    state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *opened).first;
    server_fd = loopback_socket(server);
    stranger_fd = loopback_socket(stranger);
    alice_fd = loopback_socket(alice_at);
    bob_fd = loopback_socket(bob_at);
    auto channels = MediaChannels::load(store);
    if (!channels) {
      std::abort();
    }
    std::uint32_t user = 1;
    for (auto* session : {&alice, &bob, &carol}) {
      *session = std::make_shared<Session>(state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      (*session)->with([&](SessionState& s) {
        s.user_id = user;
        s.phase = Phase::Authenticated;
        s.voice_channel = 1;
      });
      state->add_session(*session);
      Key32 token{};
      token[0] = static_cast<std::uint8_t>(user);
      MediaState::Locked locked(state->media());
      locked.registry().register_session(user, (*session)->id(), token);
      ++user;
    }
    MediaState::Locked locked(state->media());
    locked.channels() = std::move(*channels);
    locked.registry().bind_udp(1, alice->id(), alice_at);
    locked.registry().bind_udp(2, bob->id(), bob_at);
  }

  std::shared_ptr<ServerState> state;
  UdpAddress server, stranger, alice_at, bob_at;
  int server_fd = -1, stranger_fd = -1, alice_fd = -1, bob_fd = -1;
  std::shared_ptr<Session> alice, bob, carol;
};

void drain(int fd) {
  std::uint8_t buffer[8192];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) {
    return 0;
  }
  const bool websocket = (data[0] & 1) != 0;
  std::vector<std::span<const std::uint8_t>> items;
  std::vector<std::uint8_t> sources;
  std::size_t at = 1;
  while (at + 3 <= size && items.size() < 64) {
    const std::uint8_t source = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    items.emplace_back(data + at + 3, length);
    sources.push_back(source);
    at += 3 + length;
  }
  if (websocket) {
    for (const auto& item : items) {
      handle_ws_media(*h.state, h.alice, item);
    }
  } else {
    std::vector<ReceivedDatagram> batch;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const UdpAddress* from[] = {&h.alice_at, &h.bob_at, &h.stranger};
      batch.push_back(ReceivedDatagram{items[i], *from[sources[i] % 3]});
    }
    UdpBatchHandler handler(*h.state, h.server_fd);
    handler.handle(batch);
  }
  // Carol has no address: what reached her went over her WebSocket, and must be one of the inputs as sent.
  for (const auto& item : h.carol->take_outgoing()) {
    if (item.kind != Outgoing::Kind::Media) {
      std::abort();
    }
    const bool sent = std::any_of(items.begin(), items.end(), [&](const auto& input) {
      return std::equal(input.begin(), input.end(), item.bytes->begin(), item.bytes->end());
    });
    if (!sent) {
      std::abort();
    }
  }
  (void)h.alice->take_outgoing();
  (void)h.bob->take_outgoing();
  for (const int fd : {h.alice_fd, h.bob_fd, h.stranger_fd}) {
    drain(fd);
  }
  return 0;
}
