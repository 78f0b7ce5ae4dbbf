// Mail through the relay client against a real server on one network thread. Its [email] names our
// loopback relay, which offers STARTTLS and presents a leaf of a test authority; the roots file holds that
// authority and 150 further certificates. Twenty clients send EMAIL_SET at once, round after round for 12 s,
// while one more client sends a PING every 40 ms (its session allows 30 frames a second) and times the PONG.
// Reported per way of running the relay client: the PING round trip idle and under that load (p50, p99),
// and how fast the mails went. The ways:
//   pool        as the server runs it: the dialogue (TLS included) on the file pool, the roots read there
//               and kept while their file stays the same;
//   pool_reread the same, the roots read and parsed again for every TLS start;
//   network     everything on the network thread, the roots read and parsed for every TLS start.
// Each way gets a server of its own, so the mail limits start afresh; the clients connect from addresses of
// their own (127.0.1.x), since a source may ask for 30 mails an hour.
//
// Also: one send through each kind of connection (plain, STARTTLS, implicit TLS), one at a time, and the
// reading of the roots file alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_bench_support.h"
#include "mail/message.h"
#include "mail/smtp_client.h"
#include "mail/trust_roots.h"
#include "net/tls_client.h"
#include "runtime/blocking_pool.h"
#include "selftest/mail_sink.h"
#include "selftest/test_authority.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "state/services.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
using MonoClock = std::chrono::steady_clock;
using bench::Threads;

constexpr int kAtOnce = 20;
// Each mailer sends at most 28 mails: its source may ask for 30 an hour.
constexpr int kGroups = 10;
constexpr int kMostRounds = 28 * kGroups;
// Rounds go on until the load has lasted this long (or the mailers are spent), for enough PINGs.
constexpr std::chrono::seconds kLoadFor{12};
constexpr std::chrono::milliseconds kPingEvery{40};
constexpr std::chrono::seconds kIdle{10};
constexpr int kFurtherRoots = 150;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "mail_tls_bench: %s\n", why.c_str());
  std::abort();
}

template <class T>
T value_or_die(Result<T> r, std::string_view what) {
  if (!r) {
    die(std::string(what) + ": " + r.error().report());
  }
  return std::move(*r);
}

struct Pki {
  std::filesystem::path dir;
  std::filesystem::path roots;
  selftest::IssuedPair leaf;
};

// The test authority first, then further certificates: the system bundle's where there is one (real
// authorities, mostly RSA), made here for the rest.
const Pki& pki() {
  static const Pki made = [] {
    Pki p;
    std::string dir = (std::filesystem::temp_directory_path() / "harbek-mail-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      die("no temporary folder");
    }
    p.dir = dir;
    auto authority = value_or_die(selftest::TestAuthority::create("Harbek bench authority"), "the authority");
    p.leaf = value_or_die(authority.issue("127.0.0.1"), "the relay's leaf");
    std::string text = authority.cert_pem();
    int further = 0;
    std::ifstream system_bundle(std::string(mail::kSystemBundles[0]), std::ios::binary);
    const std::string system((std::istreambuf_iterator<char>(system_bundle)), std::istreambuf_iterator<char>());
    const std::string_view end = "-----END CERTIFICATE-----\n";
    for (std::size_t at = 0; further < kFurtherRoots;) {
      const std::size_t begin = system.find("-----BEGIN CERTIFICATE-----", at);
      const std::size_t stop = begin == std::string::npos ? begin : system.find(end, begin);
      if (stop == std::string::npos) {
        break;
      }
      text += system.substr(begin, stop + end.size() - begin);
      at = stop + end.size();
      ++further;
    }
    for (; further < kFurtherRoots; ++further) {
      text += value_or_die(selftest::TestAuthority::create("filler " + std::to_string(further)), "a filler")
                  .cert_pem();
    }
    p.roots = p.dir / "roots.pem";
    std::ofstream(p.roots, std::ios::binary) << text;
    ::setenv(std::string(mail::kRootsVariable).c_str(), p.roots.c_str(), 1);
    return p;
  }();
  return made;
}

struct Relay {
  Threads threads{1};
  selftest::MailSink sink;

  explicit Relay(selftest::SinkOptions::Tls tls) {
    selftest::SinkOptions options;
    options.tls = tls;
    options.cert_pem = pki().leaf.cert_pem;
    options.key_pem = pki().leaf.key_pem;
    sink = value_or_die(selftest::start_mail_sink(threads.io().get_executor(), std::move(options)), "the relay");
  }
};

// A server started the way `run` starts one, on one network thread.
class Server {
 public:
  Server(const Relay& relay, const std::filesystem::path& data) {
    Config c = Config::defaults();
    c.data_dir = data.string();
    c.bind = "127.0.0.1";
    c.control_port = 0;
    c.media_port = 0;
    c.max_users = 1000;
    c.email.enabled = true;
    c.email.smtp_url = "smtp://127.0.0.1:" + std::to_string(relay.sink.address.port());
    c.email.from = "server@example.org";
    c.email.link_base = "https://chat.example.org";
    running_.emplace(network_.run(start(std::move(c))));
    if (!*running_) {
      die("the server did not start: " + running_->error().report());
    }
  }
  ~Server() {
    auto stop = [](RunningServer server) -> asio::awaitable<bool> {
      co_await RunningServer::shutdown(std::move(server));
      co_return true;
    };
    network_.run(stop(std::move(**running_)));
  }

  ServerState& state() { return *(*running_)->state; }
  tcp::endpoint control() const { return (*running_)->bound.control; }
  std::string cert() const { return (*running_)->cert_pem().value_or(""); }

 private:
  Threads network_{1};
  std::optional<Result<RunningServer>> running_;
};

asio::awaitable<Result<selftest::TestClient>> connect_from(asio::ip::address_v4 source, tcp::endpoint server,
                                                           std::string cert, std::string name) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) {
    socket.bind(tcp::endpoint(source, 0), ec);
  }
  if (ec) {
    co_return fail(ec.message());
  }
  auto [connect_failed] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_failed) {
    co_return fail(connect_failed.message());
  }
  auto tls = net::TlsClient::create(net::Trust::pinned(std::move(cert)));
  HARBEK_CO_CHECK(tls);
  auto stream = co_await tls->handshake(std::move(socket), "localhost");
  HARBEK_CO_CHECK(stream);
  const asio::ip::udp::endpoint no_media(server.address(), 0);
  auto client = co_await selftest::TestClient::upgrade(std::move(*stream), no_media);
  HARBEK_CO_CHECK(client);
  auto joined = co_await client->join(std::move(name), std::nullopt);
  HARBEK_CO_CHECK(joined);
  co_return std::move(*client);
}

// One EMAIL_SET and its EMAIL_STATE; true when the mail went out.
asio::awaitable<bool> email_set(selftest::TestClient& client, std::string address) {
  const core::Frame frame(core::EmailSet{std::move(address)});
  auto sent = co_await client.send(frame);
  if (!sent) {
    co_return false;
  }
  const auto is_state = [](const core::Frame& f) { return f.get<core::EmailState>() != nullptr; };
  auto state = co_await client.wait_for(std::chrono::seconds(60), is_state);
  co_return state && *state && (*state)->get<core::EmailState>()->state == "pending";
}

// Counts one mailer's EMAIL_SET; the last of a round wakes the round.
struct Round {
  int ok = 0;
  int left = kAtOnce;
  asio::steady_timer all_done;
};

asio::awaitable<void> send_one(selftest::TestClient& client, std::string to, Round& round) {
  // Awaited apart from the test: g++ 12 miscompiles a co_await inside a condition.
  const bool sent = co_await email_set(client, std::move(to));
  if (sent) {
    ++round.ok;
  }
  if (--round.left == 0) {
    round.all_done.cancel();
  }
}

// `kAtOnce` EMAIL_SETs at once from the group's mailers, each to an address of its own; how many went out.
asio::awaitable<int> one_round(std::vector<selftest::TestClient>& mailers, int group, int index) {
  const auto executor = co_await asio::this_coro::executor;
  Round round{0, kAtOnce, asio::steady_timer(executor, MonoClock::time_point::max())};
  for (int i = 0; i < kAtOnce; ++i) {
    const int mailer = group * kAtOnce + i;
    std::string to = "u" + std::to_string(mailer) + "r" + std::to_string(index) + "@example.org";
    asio::co_spawn(executor, send_one(mailers[static_cast<std::size_t>(mailer)], std::move(to), round),
                   asio::detached);
  }
  co_await round.all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return round.ok;
}

// Pings every `kPingEvery` until `stop`, filing each round trip under the phase it started in. It has a
// thread of its own, so the mailers' traffic does not delay its reading.
class Pinger {
 public:
  Pinger(tcp::endpoint server, std::string cert)
      : client_(value_or_die(threads_.run(connect_from(asio::ip::make_address_v4("127.0.0.1"), server,
                                                       std::move(cert), "pinger")),
                             "the pinger")) {}

  void start() {
    asio::co_spawn(threads_.io(), loop(), asio::detached);
  }
  void phase(int p) { phase_ = p; }
  void stop() {
    stopping_ = true;
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return ended_flag_; });
  }
  std::vector<double> samples(int p) {
    std::lock_guard lock(mutex_);
    return samples_[static_cast<std::size_t>(p)];
  }

 private:
  asio::awaitable<void> loop() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::uint64_t nonce = 0;
    auto next = MonoClock::now();
    while (!stopping_) {
      const int p = phase_;
      const auto sent_at = MonoClock::now();
      const core::Frame ping(core::Ping{++nonce});
      const std::uint64_t expected = nonce;
      auto sent = co_await client_.send(ping);
      if (!sent) {
        break;
      }
      const auto is_pong = [expected](const core::Frame& f) {
        const auto* pong = f.get<core::Pong>();
        return pong != nullptr && pong->nonce == expected;
      };
      auto pong = co_await client_.wait_for(std::chrono::seconds(10), is_pong);
      if (!pong || !*pong) {
        break;
      }
      const double ms = std::chrono::duration<double, std::milli>(MonoClock::now() - sent_at).count();
      {
        std::lock_guard lock(mutex_);
        samples_[static_cast<std::size_t>(p)].push_back(ms);
      }
      client_.drain();
      next += kPingEvery;
      tick.expires_at(std::max(next, MonoClock::now()));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lock(mutex_);
    ended_flag_ = true;
    ended_.notify_all();
  }

  Threads threads_{1};
  selftest::TestClient client_;
  std::atomic<int> phase_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ended_flag_ = false;
  std::array<std::vector<double>, 2> samples_;
};

double at(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

enum class Way { pool, pool_reread, network };

void install(Way way, ServerState& state) {
  if (way == Way::pool) {
    return;  // what start-up installed
  }
  mail::SmtpOptions options;
  if (way == Way::pool_reread) {
    BlockingPool& files = state.file_pool();
    options.tls_client = [&files]() { return files.run([] { return mail::relay_tls_client(nullptr); }); };
    state.services().set_mail_transport(std::make_shared<mail::SmtpTransport>(std::move(options), files.executor()));
  } else {
    state.services().set_mail_transport(std::make_shared<mail::SmtpTransport>(std::move(options)));
  }
}

void BM_MailUnderLoad(benchmark::State& bench_state) {
  const Way way = static_cast<Way>(bench_state.range(0));
  (void)pki();
  for (auto _ : bench_state) {
    Relay relay(selftest::SinkOptions::Tls::starttls);
    const auto data = pki().dir / ("server-" + std::to_string(bench_state.range(0)));
    std::filesystem::remove_all(data);
    Server server(relay, data);
    install(way, server.state());

    Threads clients(1);
    std::vector<selftest::TestClient> mailers;
    for (int i = 0; i < kAtOnce * kGroups; ++i) {
      // Appended rather than concatenated: g++ 12 warns falsely about a literal plus a temporary here.
      std::string name = "mailer ";
      name += std::to_string(i);
      const auto source = asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() + 256 + 1 +
                                               static_cast<std::uint32_t>(i));
      auto mailer = clients.run(connect_from(source, server.control(), server.cert(), std::move(name)));
      mailers.push_back(value_or_die(std::move(mailer), "a mailer"));
    }
    Pinger pinger(server.control(), server.cert());
    pinger.start();
    std::this_thread::sleep_for(kIdle);

    pinger.phase(1);
    const auto began = MonoClock::now();
    int sent = 0;
    int rounds = 0;
    for (; rounds < kMostRounds && MonoClock::now() - began < kLoadFor; ++rounds) {
      sent += clients.run(one_round(mailers, rounds % kGroups, rounds));
    }
    const double seconds = std::chrono::duration<double>(MonoClock::now() - began).count();
    pinger.stop();

    const auto idle = pinger.samples(0);
    const auto loaded = pinger.samples(1);
    bench_state.counters["idle_p50_ms"] = at(idle, 0.5);
    bench_state.counters["idle_p99_ms"] = at(idle, 0.99);
    bench_state.counters["load_p50_ms"] = at(loaded, 0.5);
    bench_state.counters["load_p99_ms"] = at(loaded, 0.99);
    bench_state.counters["load_max_ms"] = at(loaded, 1.0);
    bench_state.counters["pings_idle"] = static_cast<double>(idle.size());
    bench_state.counters["pings_load"] = static_cast<double>(loaded.size());
    bench_state.counters["mails_sent"] = sent;
    bench_state.counters["mails_failed"] = rounds * kAtOnce - sent;
    bench_state.counters["mails_per_s"] = sent / seconds;
    bench_state.counters["round_ms"] = 1000.0 * seconds / rounds;
  }
}

BENCHMARK(BM_MailUnderLoad)
    ->ArgName("way")
    ->Arg(static_cast<int>(Way::pool))
    ->Arg(static_cast<int>(Way::pool_reread))
    ->Arg(static_cast<int>(Way::network))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One mail, start to QUIT, through each kind of connection, the roots kept as the server keeps them.
void BM_OneSend(benchmark::State& bench_state) {
  const auto tls = static_cast<selftest::SinkOptions::Tls>(bench_state.range(0));
  Relay relay(tls);
  auto cache = std::make_shared<mail::RootsCache>();
  mail::SmtpOptions options;
  options.tls_client = [cache]() -> asio::awaitable<Result<net::TlsClient>> {
    co_return mail::relay_tls_client(cache.get());
  };
  SmtpConfig config;
  config.host = "127.0.0.1";
  config.port = relay.sink.address.port();
  config.from = "server@example.org";
  config.implicit_tls = tls == selftest::SinkOptions::Tls::implicit;
  const mail::Mail mail{"someone@example.org", "Verify your email for Home",
                        "Open this link to prove the address is yours:\r\n\r\nhttps://chat.example.org/verify?token="
                        "0123456789012345678901234567890123456789012\r\n"};
  Threads caller(1);
  for (auto _ : bench_state) {
    auto sent = caller.run(mail::smtp_send(config, mail, options));
    if (!sent) {
      die("a send failed: " + sent.error().report());
    }
  }
}

BENCHMARK(BM_OneSend)
    ->ArgName("tls")
    ->Arg(static_cast<int>(selftest::SinkOptions::Tls::none))
    ->Arg(static_cast<int>(selftest::SinkOptions::Tls::starttls))
    ->Arg(static_cast<int>(selftest::SinkOptions::Tls::implicit))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What each TLS start costs when the roots are not kept: the file read and its 151 certificates parsed.
void BM_ReadRoots(benchmark::State& bench_state) {
  const auto path = pki().roots;
  for (auto _ : bench_state) {
    benchmark::DoNotOptimize(mail::roots_from(path));
  }
}

BENCHMARK(BM_ReadRoots)->Unit(benchmark::kMillisecond);

}  // namespace
