// The media registry's per-datagram admission, as each road takes it under the media lock: a UDP datagram
// checked against its sender's bound address and buckets (`admit_udp`), a WebSocket one against the buckets
// alone (`admit_control`). 500 users, each bound to an address of its own, send in turn; every user's next
// datagram comes 20 ms after its last (50 a second, inside the limits), on a clock the benchmark moves.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "state/media_registry.h"
#include "stepped_clock.h"

namespace {

using namespace harbek;
using namespace harbek::server;

constexpr std::uint32_t kUsers = 500;

UdpAddress address_of(std::uint32_t user) {
  return UdpAddress::v4({127, 0, static_cast<std::uint8_t>(user >> 8), static_cast<std::uint8_t>(user)},
                        static_cast<std::uint16_t>(20000 + user));
}

struct Bound {
  Bound() {
    for (std::uint32_t user = 1; user <= kUsers; ++user) {
      Key32 token{};
      std::memcpy(token.data(), &user, sizeof user);
      registry.register_session(user, user, token);
      registry.bind_udp(user, user, address_of(user));
    }
  }

  // The next sender, the clock moved on once all have sent.
  std::uint32_t next() {
    if (++at > kUsers) {
      at = 1;
      clock.advance(std::chrono::milliseconds(20));
    }
    return at;
  }

  bench::SteppedClock clock;
  MediaRegistry registry{clock};
  std::uint32_t at = 0;
};

enum class Road : std::uint8_t { udp, websocket };

template <Road kRoad>
void BM_Admit(benchmark::State& st) {
  Bound bound;
  std::array<UdpAddress, kUsers + 1> sources{};
  for (std::uint32_t user = 1; user <= kUsers; ++user) {
    sources[user] = address_of(user);
  }
  benchmark::IterationCount admitted = 0;
  for (auto _ : st) {
    const std::uint32_t user = bound.next();
    const bool taken = kRoad == Road::udp ? bound.registry.admit_udp(user, sources[user], 200)
                                          : bound.registry.admit_control(user, 200);
    admitted += taken ? 1 : 0;
  }
  if (admitted != st.iterations()) {
    st.SkipWithError("a datagram was refused");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Admit<Road::udp>);
BENCHMARK(BM_Admit<Road::websocket>);

}  // namespace
