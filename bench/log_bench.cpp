#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "log.h"

namespace {

namespace log = harbek::log;

constexpr std::string_view kStore = "harbek_server::store";

void install(const char* filter) {
  log::install_to(*log::Filter::parse(filter), std::make_shared<spdlog::sinks::null_sink_mt>());
}

// One event with a few fields of the usual kinds, one of them a string the caller owns, under `filter`.
void page_event(benchmark::State& state, const char* filter, log::Level level, const char* peer_text) {
  install(filter);
  const std::string peer = peer_text;
  std::uint64_t channel = 0;
  for (auto _ : state) {
    log::event(level, kStore, "read a page of history",
               {{"channel", ++channel}, {"rows", 200}, {"peer", peer}, {"more", true}});
  }
}
constexpr const char* kAsciiPeer = "chat.example.org:7447";
// The common case in production: debug detail that the default filter drops.
BENCHMARK_CAPTURE(page_event, dropped_debug, "info", log::Level::debug, kAsciiPeer);
// Another target is verbose, so only the per-target check can drop this one.
BENCHMARK_CAPTURE(page_event, dropped_by_target, "info,harbek_server::session=debug", log::Level::debug, kAsciiPeer);
BENCHMARK_CAPTURE(page_event, written_info, "info", log::Level::info, kAsciiPeer);
// A value of two- and three-byte characters: each is looked up among those written as escapes.
BENCHMARK_CAPTURE(page_event, written_info_non_ascii, "info", log::Level::info,
                  "Zo\xc3\xab \xc5\x81ukasz \xe6\x9d\xb1\xe4\xba\xac \xd0\x9c\xd0\xb8\xd1\x80");

}  // namespace
