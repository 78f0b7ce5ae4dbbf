/*
 * Measures the bytes per second utf8::valid checks, on pure ASCII and on text mixing one- to
 * four-byte sequences.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "utf8.h"

using namespace harbek::core;

namespace {

// Mostly ASCII, as chat text and configuration are.
void BM_Utf8ValidAscii(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(utf8::valid(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Utf8ValidAscii)->Arg(64)->Arg(8192);

void BM_Utf8ValidMixed(benchmark::State& state) {
  std::string text;
  // Appends whole 15-byte units so no sequence is cut short: 64 gives 75 bytes, 8192 gives 8205.
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(utf8::valid(text));
  }
  // Uses the real size, since the text can overshoot the argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ValidMixed)->Arg(64)->Arg(8192);

}  // namespace
