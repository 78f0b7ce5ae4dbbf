/*
 * Times two per-datagram costs of received media: parsing a header and running its replay check,
 * and opening an encrypted voice frame. Datagrams and the frame are built before the timed loops,
 * so building them is not measured. The replay benchmark cycles through one datagram per sender,
 * rewriting its sequence number in place.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "media.h"

using namespace harbek::core;

namespace {

std::vector<media::Bytes> voice_datagrams(std::uint32_t senders) {
  std::vector<media::Bytes> out;
  for (std::uint32_t s = 0; s < senders; ++s) {
    media::MediaHeader h;
    h.sender = s;
    h.channel = static_cast<std::uint16_t>(s % 7);
    // The cast keeps the low byte, so sender 256 shares prefix bytes with sender 0; only the
    // sender number is unique to each datagram.
    h.nonce_prefix.fill(static_cast<std::uint8_t>(s));
    out.push_back(h.build(media::Bytes(120, 0xA5)));
  }
  return out;
}

// One relayed datagram: header parse plus the replay check of its stream, with 1 or 4096 live keys.
template <bool kPerStream>
void BM_ParseAndAccept(benchmark::State& state) {
  const auto senders = static_cast<std::uint32_t>(state.range(0));
  auto datagrams = voice_datagrams(senders);
  media::ReplayTracker tracker;
  std::uint32_t seq = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    media::Bytes& d = datagrams[i];
    // Writes the sequence number little-endian into header bytes 10 to 13: 258 becomes 2, 1, 0, 0.
    d[10] = static_cast<std::uint8_t>(seq);
    d[11] = static_cast<std::uint8_t>(seq >> 8);
    d[12] = static_cast<std::uint8_t>(seq >> 16);
    d[13] = static_cast<std::uint8_t>(seq >> 24);
    auto parsed = media::MediaHeader::parse(d);
    const media::MediaHeader& h = parsed->header;
    const bool fresh = kPerStream ? tracker.accept_stream(h.sender, h.channel, h.nonce_prefix, h.seq)
                                  : tracker.accept(h.sender, h.channel, h.seq);
    benchmark::DoNotOptimize(fresh);
    // The number advances only after a full round, so no sender repeats one, which the replay
    // check would see as a replay.
    if (++i == datagrams.size()) {
      i = 0;
      ++seq;
    }
  }
}
BENCHMARK(BM_ParseAndAccept<false>)->Arg(1)->Arg(4096);
BENCHMARK(BM_ParseAndAccept<true>)->Arg(1)->Arg(4096);

void BM_OpenEncryptedVoiceFrame(benchmark::State& state) {
  crypto::Key32 key{};
  key.fill(0x42);
  auto frame = media::build_encrypted_frame(key, media::MediaKind::Voice, 1, 2, 3, 4, crypto::random_nonce_prefix(),
                                            media::Bytes(160, 0x11));
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::open_encrypted_frame(key, frame->datagram));
  }
}
BENCHMARK(BM_OpenEncryptedVoiceFrame);

}  // namespace
