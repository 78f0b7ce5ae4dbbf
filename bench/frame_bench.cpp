// Decode and encode cost of the frames that carry the most bytes or the most records.
#include <benchmark/benchmark.h>

#include "frame/frame.h"

namespace {

using namespace harbek::core;

Frame msg_send() {
  MsgSend m;
  m.channel = 7;
  m.ct.assign(8192, 0x5a);
  m.sent_at = 1700000000000;
  return m;
}

Frame history() {
  History h;
  h.channel = 7;
  for (int i = 0; i < 200; ++i) {
    MsgFields m;
    m.channel = 7;
    // The index serves as sender, body fill and time offset, so the 200 records differ; it stops
    // at 199, which still fits the one-byte fill.
    m.sender = static_cast<std::uint64_t>(i);
    m.ct.assign(256, static_cast<std::uint8_t>(i));
    m.sent_at = 1700000000000 + static_cast<std::uint64_t>(i);
    m.kind = 1;
    h.messages.push_back(std::move(m));
  }
  return h;
}

Frame stream_chunk() {
  StreamChunk c;
  c.channel = 3;
  c.data.assign(512 * 1024, 0xa5);
  return c;
}

Frame auth_ok() {
  AuthOk a;
  a.you = 1;
  a.role = 2;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    // The kind alternates with the index: channel 6 gets 0, channel 7 gets 1.
    a.channels.push_back(Channel{.id = i, .kind = i % 2, .name = "channel-" + std::to_string(i), .epoch = 3});
  }
  for (std::uint64_t i = 0; i < 4096; ++i) {
    a.members.push_back(Member{.id = i, .display_name = "member " + std::to_string(i), .role = 2});
  }
  return a;
}

// Calls make once, before timing starts, so the loop pays for encoding alone; throughput counts
// encoded bytes, not just the payload.
void encode(benchmark::State& state, Frame (*make)()) {
  const Frame frame = make();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = frame.encode();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void decode(benchmark::State& state, Frame (*make)()) {
  // Held by value, because the frame and its encode result are temporaries that end with this
  // statement; each pass then decodes the same bytes.
  const auto bytes = *make().encode();
  for (auto _ : state) {
    auto frame = Frame::decode(bytes);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The second argument only labels the run, as in encode/msg_send_8k; the third is the function
// passed as make.
BENCHMARK_CAPTURE(encode, msg_send_8k, msg_send);
BENCHMARK_CAPTURE(decode, msg_send_8k, msg_send);
BENCHMARK_CAPTURE(encode, history_200, history);
BENCHMARK_CAPTURE(decode, history_200, history);
BENCHMARK_CAPTURE(encode, stream_chunk_512k, stream_chunk);
BENCHMARK_CAPTURE(decode, stream_chunk_512k, stream_chunk);
BENCHMARK_CAPTURE(encode, auth_ok_1024_channels_4096_members, auth_ok);
BENCHMARK_CAPTURE(decode, auth_ok_1024_channels_4096_members, auth_ok);

// One plain copy of a STREAM_CHUNK's payload, to compare its decode against.
void copy_512k(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(512 * 1024, 0xa5);
  for (auto _ : state) {
    // A fresh vector on each pass, so the time covers allocating and freeing 524,288 bytes as well
    // as copying them.
    std::vector<std::uint8_t> copy(payload);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(copy_512k);

}  // namespace
