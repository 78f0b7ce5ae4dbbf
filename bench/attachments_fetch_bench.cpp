// A 20 MiB blob fetched by one loopback server from another over TLS, as the fetch worker does it (the body
// streamed to a partial file while it is hashed), against the same signed answer read whole into memory.
// Peak memory is the process's resident high-water mark above where it stood when the fetch began; both
// servers live in this process, so the figure bounds what the fetching side took.

#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "attachments/blob_store.h"
#include "crypto.h"
#include "loopback_bench_support.h"
#include "net/https_client.h"
#include "server/startup.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "workers/fetch_worker.h"

namespace harbek::bench {
namespace {

namespace fs = std::filesystem;
using server::AttachmentFetchRow;
using server::RunningServer;

constexpr std::size_t kBlobSize = 20u << 20;
const std::array<std::uint8_t, 16> kBlob{0x20, 0x4d};
const std::array<std::uint8_t, 16> kMessage{0x3e};
const std::array<std::uint8_t, 32> kThread{0x7d};

// Sets the resident high-water mark back to what is resident now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// A field of /proc/self/status given in kB, such as "VmHWM:" (the high-water mark) or "VmRSS:".
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::stoull(line.substr(field.size())) * 1024;
    }
  }
  return 0;
}
std::size_t peak_bytes() { return status_bytes("VmHWM:"); }
std::size_t resident_bytes() { return status_bytes("VmRSS:"); }
// CPU seconds of every thread of this process: both servers, both sides of the transfer.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Two servers on one runtime of two threads; the origin holds the blob, shared with the other in one thread.
class Servers {
 public:
  Servers() : servers_("harbek-fetch-bench"), origin_(servers_.start("origin")), fetcher_(servers_.start("fetcher")) {
    std::vector<std::uint8_t> blob(kBlobSize);
    for (std::size_t i = 0; i < blob.size(); ++i) {
      blob[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    sha_ = core::crypto::sha256({blob});
    record(blob);
  }

  AttachmentFetchRow row() const {
    return AttachmentFetchRow{kBlob, kThread, kMessage, 1, 1, origin_.control_host_port(),
                              fetcher_.control_host_port(), {}, 0, 0, 0};
  }
  server::attach_fetch::Attempt fetch(const server::net::HttpsClient& client) {
    return servers_.run(server::attach_fetch::fetch_one(fetcher_.state, client, row()));
  }
  // The same request the worker sends, its answer read whole.
  std::size_t fetch_whole(const server::net::HttpsClient& client) {
    const AttachmentFetchRow r = row();
    const std::string body = "{\"id\":\"" + core::crypto::to_hex(r.attachment) + "\",\"msg_id\":\"" +
                             core::crypto::to_hex(r.msg_id) + "\",\"peer\":\"" + r.peer + "\",\"thread\":\"" +
                             core::crypto::to_hex(r.thread) + "\",\"to\":\"" + core::crypto::to_hex(r.to_fp) + "\"}";
    const std::uint64_t at = server::now_ms();
    const auto& identity = fetcher_.state->identity();
    const auto signature = core::crypto::sign_attach_fetch(identity.seed, at, core::crypto::text_bytes(body));
    server::net::HttpRequest request{"POST",
                                     "https://" + r.origin + "/api/attach/fetch",
                                     {{"content-type", "application/json"},
                                      {"x-harbek-server", identity.server_id_hex() + ":" + std::to_string(at) + ":" +
                                                              core::crypto::to_hex(signature)}},
                                     body};
    auto reply = servers_.run(client.send(std::move(request)));
    return reply ? reply->body.size() : 0;
  }
  fs::path fetched_path() const { return server::attachments::path_for(fetcher_.state->config().data_path(), kBlob); }

 private:
  void record(const std::vector<std::uint8_t>& blob) {
    auto store_rows = [this, size = blob.size()](server::Store& store) {
      const bool ok =
          store.attachments()
              .attachment_receive(kBlob, 1, 1, size, sha_, kMessage, 1, "", 1ull << 40)
              .value_or(false) &&
          store.peers().record_attachment_share(kBlob, kThread, fetcher_.control_host_port(), 1).has_value();
      return ok;
    };
    if (!servers_.run(origin_.state->db().run(std::move(store_rows)))) {
      std::abort();
    }
    auto file = server::attachments::create(origin_.state->config().data_path(), kBlob);
    if (!file || !file->write_all(blob)) {
      std::abort();
    }
  }

  LoopbackServers servers_;
  RunningServer& origin_;
  RunningServer& fetcher_;
  std::array<std::uint8_t, 32> sha_{};
};

Servers& servers() {
  static Servers s;
  return s;
}

void BM_BlobFetchStreamedToFile(benchmark::State& state) {
  auto& pair = servers();
  auto client = server::attach_fetch::make_client(loopback_peers_config());
  std::size_t peak = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = resident_bytes();
    const auto attempt = pair.fetch(*client);
    peak = std::max(peak, peak_bytes() - before);
    if (!std::holds_alternative<server::attach_fetch::Attempt::Done>(attempt.value)) {
      state.SkipWithError("the fetch failed");
      break;
    }
    state.PauseTiming();
    fs::remove(pair.fetched_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["cpu_ms_each"] = (process_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
}

void BM_BlobFetchReadWhole(benchmark::State& state) {
  auto& pair = servers();
  auto client = server::net::HttpsClient::create({std::chrono::milliseconds(10000),
                                                  server::net::Trust::any_certificate(), std::uint64_t{32} << 20});
  std::size_t peak = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    reset_peak();
    const std::size_t before = resident_bytes();
    if (pair.fetch_whole(*client) != kBlobSize) {
      state.SkipWithError("the fetch failed");
      break;
    }
    peak = std::max(peak, peak_bytes() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobSize));
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["cpu_ms_each"] = (process_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BlobFetchStreamedToFile)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_BlobFetchReadWhole)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace harbek::bench
