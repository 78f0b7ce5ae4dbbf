// The writers that change what the media relay knows of the channels, with 0 and 20,000 direct messages in
// the store (seeded straight into it, in one transaction, among 201 bystanders who take no part).
//
// BM_WriterAnswers: one caller, 200 of each, through the handlers: DM_OPEN of a peer it has no DM with, the
// block that deletes that DM (each followed by the unblock, untimed), and a CHAN_CREATE of a voice channel
// with its CHAN_DELETE. Reported: p50 / p99 of each answer and the process's CPU per answer (the store's
// thread counted). Beside it, in the same run, the baseline: each answer followed by the reading of the whole
// view the way the writers did before, a query for the channels and one for each direct message, each its own
// read transaction.
//
// BM_MsgSendWhileOneMemberCycles: a real server over TLS (two I/O threads, the store's thread, the view's
// 200 ms check), 20 members posting MSG_SEND twice a second each into one text channel, each timing the round
// trip of its own messages; first quiet, then while one more member cycles DM_OPEN, block and unblock on 10
// connections of its own, each twice a second (inside the DM_OPEN bucket and the frame limit). Reported per
// phase: p50 / p99 of the round trip, the cycles done, ERROR frames the cycler got, and the server's CPU.
// Rerun with `build/bench/bench/state_media_channels_bench`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/frame.h"
#include "handler_bench_support.h"
#include "handlers/channels.h"
#include "handlers/dms.h"
#include "handlers/friends.h"
#include "loopback_bench_support.h"
#include "media/udp_listener.h"
#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/rows.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
using harbek::bench::must;
using MonoClockB = std::chrono::steady_clock;

constexpr std::uint32_t kBystanders = 201;
constexpr int kAnswers = 200;
constexpr std::uint32_t kPeers = 10;
constexpr int kMembers = 20;
constexpr int kCyclerConnections = 10;
constexpr double kPostsPerSecond = 2.0;
constexpr auto kCyclePeriod = std::chrono::milliseconds(500);
constexpr auto kPhase = std::chrono::seconds(20);
constexpr std::array<std::uint8_t, 8> kViewMagic = {'h', 'b', 'k', 'v', 'i', 'e', 'w', '!'};

Key32 person_key(std::uint32_t tag, std::uint32_t n) {
  Key32 key{};
  key.fill(static_cast<std::uint8_t>(tag));
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

// Moved by hand, so the caller's DM_OPEN bucket refills between answers.
class ManualClock final : public Clock {
 public:
  MonoTime now() const override { return MonoTime(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// A store in a folder of its own with the bystanders, `dms` direct messages among them, the caller and its
// peers; a server state over it with the permission and channel views read as at start.
struct ViewWorld {
  std::filesystem::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerState> state;
  std::uint32_t me = 0;
  std::uint32_t owner = 0;
  std::vector<std::uint32_t> peers;
  std::uint64_t text_channel = 0;

  explicit ViewWorld(std::size_t dms) {
    std::string made = (std::filesystem::temp_directory_path() / "harbek-view-bench-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) {
      std::abort();
    }
    dir = made;
    store = must(Store::open(dir / "harbek.db", 5000));
    Store& s = *store;
    const auto add = [&s](const Key32& key, const std::string& name) {
      auto user = s.users().register_user(key, key, name, 100000, 1);
      if (!user) {
        std::abort();
      }
      return user->id;
    };
    owner = add(person_key(0x61, 0), "owner");
    me = add(person_key(0x62, 0), "cycler");
    for (std::uint32_t n = 0; n < kPeers; ++n) {
      peers.push_back(add(person_key(0x63, n), "peer"));
    }
    std::vector<std::uint32_t> bystanders;
    for (std::uint32_t n = 0; n < kBystanders; ++n) {
      bystanders.push_back(add(person_key(0x64, n), "bystander"));
    }
    text_channel = s.channels().create_channel(0, "general", 0, 0, owner, 1000, 1).value();
    must(s.transaction([&](Store& t) -> Result<void> {
      std::size_t done = 0;
      for (std::size_t a = 0; a < bystanders.size() && done < dms; ++a) {
        for (std::size_t b = a + 1; b < bystanders.size() && done < dms; ++b, ++done) {
          const std::vector<std::uint32_t> pair = {bystanders[a], bystanders[b]};
          HARBEK_TRY(t.dm().create_dm(bystanders[a], pair, 1));
        }
      }
      return {};
    }));
    // Direct messages and friends live on the hub.
    Config config = Config::defaults();
    config.hub.enabled = true;
    config.max_channels = 1'000'000;
    config.max_users = 100000;
    state = ServerState::create(config, ServerIdentity::generate(), std::nullopt, store).first;
    if (!bench::run(state->permissions().reload()) || !bench::run(state->media().reload_channels(true))) {
      std::abort();
    }
  }
  ~ViewWorld() {
    state.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  ViewWorld(const ViewWorld&) = delete;
  ViewWorld& operator=(const ViewWorld&) = delete;
};

// The reading the writers made before they applied their own change: the channels, then each direct
// message's members, each query a read transaction of its own.
Result<std::size_t> read_view_per_dm(Store& store) {
  auto rows = HARBEK_TRY(store.channels().list_channels());
  std::size_t dms = 0;
  for (const ChannelRecord& row : rows) {
    if (row.kind == static_cast<std::uint64_t>(ChannelKind::dm) && row.id <= 65535) {
      HARBEK_TRY(store.dm().dm_members(row.id));
      ++dms;
    }
  }
  return dms;
}

struct Timings {
  std::vector<double> wall_ms;
  double cpu_s = 0;

  double at(double p) {
    std::sort(wall_ms.begin(), wall_ms.end());
    return wall_ms.empty() ? 0 : wall_ms[static_cast<std::size_t>(p * static_cast<double>(wall_ms.size() - 1))];
  }
  double cpu_ms_each() const { return wall_ms.empty() ? 0 : 1000.0 * cpu_s / static_cast<double>(wall_ms.size()); }
};

template <class Body>
void timed(Timings& into, Body&& body) {
  const double cpu = bench::cpu_seconds();
  const auto start = MonoClockB::now();
  body();
  into.wall_ms.push_back(std::chrono::duration<double, std::milli>(MonoClockB::now() - start).count());
  into.cpu_s += bench::cpu_seconds() - cpu;
}

void report(benchmark::State& st, const std::string& name, Timings& t) {
  st.counters[name + "_p50_ms"] = t.at(0.50);
  st.counters[name + "_p99_ms"] = t.at(0.99);
  st.counters[name + "_cpu_ms"] = t.cpu_ms_each();
}

// range(0): direct messages in the store; range(1): 1 for the baseline's whole reading after each answer.
void BM_WriterAnswers(benchmark::State& st) {
  const auto dms = static_cast<std::size_t>(st.range(0));
  const bool read_whole = st.range(1) == 1;
  for (auto _ : st) {
    ViewWorld w(dms);
    ManualClock clock;
    auto caller = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1}, clock);
    auto owner = std::make_shared<Session>(w.state->sessions().take_id(), PeerAddress{"127.0.0.1", 2}, clock);
    for (const auto& [session, user, key] :
         {std::tuple{caller, w.me, person_key(0x62, 0)}, std::tuple{owner, w.owner, person_key(0x61, 0)}}) {
      session->with([&](SessionState& s) {
        s.user_id = user;
        s.phase = Phase::Authenticated;
        s.ed25519_key = key;
        s.proven_ed25519 = key;
      });
      w.state->add_session(session);
    }
    const auto after = [&] {
      if (read_whole) {
        must(bench::run(w.state->db().run(read_view_per_dm)));
      }
    };
    Timings open, block, channel_pair;
    std::uint64_t refused = 0;
    for (int i = 0; i < kAnswers; ++i) {
      const std::uint32_t n = static_cast<std::uint32_t>(i) % kPeers;
      clock.advance(std::chrono::seconds(1));
      timed(open, [&] {
        must(bench::run(handlers::handle_dm_open(*w.state, caller, core::DmOpen{w.peers[n]})));
        after();
      });
      timed(block, [&] {
        must(bench::run(handlers::handle_friend_block(*w.state, caller, core::FriendBlock{person_key(0x63, n), true})));
        after();
      });
      must(bench::run(handlers::handle_friend_block(*w.state, caller, core::FriendBlock{person_key(0x63, n), false})));
      auto next = [](Store& s) { return s.channels().next_channel_id(); };
      const std::uint64_t id = must(bench::run(w.state->db().run(next)));
      timed(channel_pair, [&] {
        core::ChanCreate create{static_cast<std::uint64_t>(ChannelKind::voice), "room " + std::to_string(i),
                                std::nullopt, std::nullopt, {}, std::nullopt};
        must(bench::run(handlers::handle_chan_create(*w.state, owner, std::move(create))));
        after();
        must(bench::run(handlers::handle_chan_delete(*w.state, owner, core::ChanDelete{id})));
        after();
      });
      for (const auto& session : {caller, owner}) {
        for (const Outgoing& out : session->take_outgoing()) {
          if (out.kind == Outgoing::Kind::Frame && out.bytes) {
            auto frame = core::Frame::decode(*out.bytes);
            refused += frame && frame->is<core::Error>() ? 1 : 0;
          }
        }
      }
    }
    // An answer refused costs little: any here would make the figures meaningless.
    st.counters["errors"] = static_cast<double>(refused);
    report(st, "dm_open", open);
    report(st, "block", block);
    report(st, "chan_create_delete", channel_pair);
  }
}
BENCHMARK(BM_WriterAnswers)
    ->ArgNames({"dms", "whole_view_read"})
    ->Args({0, 0})
    ->Args({20000, 0})
    ->Args({0, 1})
    ->Args({20000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- MSG_SEND while one member cycles.

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClockB::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> client_frame(core::Frame frame) {
  auto bytes = frame.encode();
  if (!bytes) {
    ::_exit(7);
  }
  return bench::ws_client_frame(0x2, *bytes);
}

// MSG_SEND whose body carries the magic, the sender's index and the monotonic stamp.
std::vector<std::uint8_t> post_frame(std::uint64_t channel, std::uint32_t index, std::uint32_t seq) {
  core::MsgSend f;
  f.channel = channel;
  std::memcpy(f.msg_id.data(), &index, sizeof index);
  std::memcpy(f.msg_id.data() + 4, &seq, sizeof seq);
  f.ct.assign(64, 0x2e);
  std::copy(kViewMagic.begin(), kViewMagic.end(), f.ct.begin());
  std::memcpy(f.ct.data() + kViewMagic.size(), &index, sizeof index);
  const std::int64_t stamp = mono_ns();
  std::memcpy(f.ct.data() + kViewMagic.size() + sizeof index, &stamp, sizeof stamp);
  f.sent_at = now_ms();
  return client_frame(std::move(f));
}

// Waits for a readable connection until `wake`; exits the child on failure.
void wait_readable(std::vector<pollfd>& polls, MonoClockB::time_point wake) {
  const auto wait = std::max(std::chrono::nanoseconds(0),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(wake - MonoClockB::now()));
  const timespec limit{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
  if (::ppoll(polls.data(), polls.size(), &limit, nullptr) < 0) {
    ::_exit(6);
  }
}

struct PhaseFigures {
  std::uint64_t posts = 0;
  std::uint64_t round_trips = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::uint64_t cycles = 0;
  std::uint64_t errors = 0;
};

struct ViewConn {
  bench::ClientEnd end;
  bench::WsReader reader;
  std::uint32_t index = 0;
};

// Reads what the connection holds; hands each binary message to `take`, answers pings.
template <class Take>
void read_conn(ViewConn& c, std::array<std::uint8_t, 64 * 1024>& buffer, Take&& take) {
  while (true) {
    const long n = c.end.read(buffer.data(), buffer.size());
    if (n <= 0) {
      return;
    }
    c.reader.take(buffer.data(), static_cast<std::size_t>(n), [&](std::uint8_t opcode, std::span<const std::uint8_t> p) {
      if (opcode == 0x9) {
        bench::write_all(c.end, bench::ws_client_frame(0xA, p));
      } else if (opcode == 0x2) {
        take(p);
      }
    });
  }
}

void members_phase(std::vector<ViewConn>& conns, std::uint64_t channel, MonoClockB::time_point start,
                   std::vector<std::int64_t>& latencies, std::uint64_t& posts, std::vector<std::uint32_t>& seq) {
  const auto interval =
      std::chrono::duration_cast<MonoClockB::duration>(std::chrono::duration<double>(1.0 / kPostsPerSecond));
  const auto end = start + kPhase;
  const auto listen_until = end + std::chrono::seconds(2);
  std::vector<MonoClockB::time_point> next;
  std::vector<pollfd> polls;
  for (const ViewConn& c : conns) {
    next.push_back(start + interval * c.index / kMembers);
    polls.push_back(pollfd{c.end.fd, POLLIN, 0});
  }
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (MonoClockB::now() < listen_until) {
    auto wake = listen_until;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (next[i] < end && next[i] <= MonoClockB::now()) {
        bench::write_all(conns[i].end, post_frame(channel, conns[i].index, seq[i]++));
        ++posts;
        next[i] += interval;
      }
      if (next[i] < end) {
        wake = std::min(wake, next[i]);
      }
    }
    wait_readable(polls, wake);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (polls[i].revents == 0) {
        continue;
      }
      read_conn(conns[i], buffer, [&](std::span<const std::uint8_t> p) {
        const auto at = std::search(p.begin(), p.end(), kViewMagic.begin(), kViewMagic.end());
        if (p.end() - at < static_cast<std::ptrdiff_t>(kViewMagic.size() + 4 + 8)) {
          return;
        }
        std::uint32_t sender = 0;
        std::int64_t stamp = 0;
        std::memcpy(&sender, &*(at + kViewMagic.size()), sizeof sender);
        std::memcpy(&stamp, &*(at + kViewMagic.size() + sizeof sender), sizeof stamp);
        if (sender == conns[i].index) {
          latencies.push_back(mono_ns() - stamp);
        }
      });
    }
  }
}

// Each connection: DM_OPEN of its peer, its block, its unblock, a cycle every `kCyclePeriod`; or only reads
// when `cycling` is off.
void cycler_phase(std::vector<ViewConn>& conns, const std::vector<std::uint32_t>& peers, bool cycling,
                  MonoClockB::time_point start, std::uint64_t& cycles, std::uint64_t& errors) {
  const auto end = start + kPhase;
  const auto listen_until = end + std::chrono::seconds(2);
  const auto step = kCyclePeriod / 3;
  std::vector<MonoClockB::time_point> next;
  std::vector<int> stage(conns.size(), 0);
  std::vector<pollfd> polls;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    next.push_back(start + kCyclePeriod * static_cast<int>(i) / kCyclerConnections);
    polls.push_back(pollfd{conns[i].end.fd, POLLIN, 0});
  }
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (MonoClockB::now() < listen_until) {
    auto wake = listen_until;
    for (std::size_t i = 0; cycling && i < conns.size(); ++i) {
      if (next[i] < end && next[i] <= MonoClockB::now()) {
        const Key32 peer_key = person_key(0x63, static_cast<std::uint32_t>(i));
        switch (stage[i]) {
          case 0:
            bench::write_all(conns[i].end, client_frame(core::DmOpen{peers[i]}));
            break;
          case 1:
            bench::write_all(conns[i].end, client_frame(core::FriendBlock{peer_key, true}));
            break;
          default:
            bench::write_all(conns[i].end, client_frame(core::FriendBlock{peer_key, false}));
            ++cycles;
            break;
        }
        stage[i] = (stage[i] + 1) % 3;
        next[i] += step;
      }
      if (next[i] < end) {
        wake = std::min(wake, next[i]);
      }
    }
    wait_readable(polls, wake);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (polls[i].revents != 0) {
        read_conn(conns[i], buffer, [&](std::span<const std::uint8_t> p) {
          auto frame = core::Frame::decode(p);
          errors += frame && frame->is<core::Error>() ? 1 : 0;
        });
      }
    }
  }
}

std::vector<ViewConn> view_conns(std::uint16_t port, SSL_CTX* ctx, int count, std::uint32_t first_index) {
  std::vector<ViewConn> conns;
  for (const bench::ClientEnd& end : bench::connect_clients(port, ctx, count, true)) {
    ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    conns.push_back(ViewConn{end, {}, first_index + static_cast<std::uint32_t>(conns.size())});
  }
  return conns;
}

// The child: the members' connections, then the cycler's, then the two phases.
void run_view_clients(std::uint16_t port, std::uint64_t channel, std::vector<std::uint32_t> peers, int ready, int go) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<ViewConn> members = view_conns(port, ctx, kMembers, 0);
  bench::say(ready);
  bench::hear(go);
  std::vector<ViewConn> cycler = view_conns(port, ctx, kCyclerConnections, 1000);
  bench::say(ready);
  bench::hear(go);
  // Message ids go on across the phases: a repeated id is taken as a copy already stored.
  std::vector<std::uint32_t> seq(members.size(), 0);
  for (const bool cycling : {false, true}) {
    const auto start = MonoClockB::now() + std::chrono::milliseconds(200);
    std::vector<std::int64_t> latencies;
    PhaseFigures figures;
    std::thread cycle_thread(
        [&] { cycler_phase(cycler, peers, cycling, start, figures.cycles, figures.errors); });
    members_phase(members, channel, start, latencies, figures.posts, seq);
    cycle_thread.join();
    figures.round_trips = latencies.size();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      const auto at = [&](double p) {
        return static_cast<double>(latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]) /
               1e6;
      };
      figures.p50_ms = at(0.50);
      figures.p99_ms = at(0.99);
    }
    if (::write(ready, &figures, sizeof figures) != static_cast<long>(sizeof figures)) {
      ::_exit(4);
    }
  }
  bench::hear(go);
}

// Every session not yet signed in becomes `user` (the members: a user each, from `user`).
void sign_in_new_sessions(ServerState& state, std::uint32_t user, bool one_user, const std::optional<Key32>& key) {
  for (const auto& session : state.sessions().all()) {
    session->with([&](SessionState& s) {
      if (s.user_id) {
        return;
      }
      s.phase = Phase::Authenticated;
      s.user_id = one_user ? user : user++;
      if (key) {
        s.ed25519_key = *key;
        s.proven_ed25519 = *key;
      }
    });
  }
}

void wait_for_sessions(ServerState& state, std::size_t count) {
  const auto give_up = MonoClockB::now() + std::chrono::seconds(120);
  while (state.sessions().all().size() < count) {
    if (MonoClockB::now() > give_up) {
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_MsgSendWhileOneMemberCycles(benchmark::State& st) {
  const auto dms = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    ViewWorld w(dms);
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    bench::serve_sessions(io, std::move(listener), w.state, bench::tls_config(), flag->watch());
    // Without a media socket the listener runs only the view's periodic check.
    asio::co_spawn(io, run_udp_listener(w.state, flag->watch()), asio::detached);
    const auto child =
        bench::Child::start([&](int ready, int go) { run_view_clients(port, w.text_channel, w.peers, ready, go); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] { io.run(); });
    }
    bench::hear(child.ready);
    wait_for_sessions(*w.state, kMembers);
    // Members are users the store does not hold: they post with the everyone role's rights.
    sign_in_new_sessions(*w.state, 500000, false, std::nullopt);
    child.tell();
    bench::hear(child.ready);
    wait_for_sessions(*w.state, kMembers + kCyclerConnections);
    sign_in_new_sessions(*w.state, w.me, true, person_key(0x62, 0));
    child.tell();
    for (const char* name : {"quiet", "cycling"}) {
      const double cpu_before = bench::cpu_seconds();
      const auto wall_before = MonoClockB::now();
      PhaseFigures f;
      if (::read(child.ready, &f, sizeof f) != static_cast<long>(sizeof f)) {
        std::abort();
      }
      const double cpu = bench::cpu_seconds() - cpu_before;
      const double wall = std::chrono::duration<double>(MonoClockB::now() - wall_before).count();
      const std::string p(name);
      st.counters[p + "_msg_p50_ms"] = f.p50_ms;
      st.counters[p + "_msg_p99_ms"] = f.p99_ms;
      st.counters[p + "_posts"] = static_cast<double>(f.posts);
      st.counters[p + "_round_trips"] = static_cast<double>(f.round_trips);
      st.counters[p + "_cycles"] = static_cast<double>(f.cycles);
      st.counters[p + "_errors"] = static_cast<double>(f.errors);
      st.counters[p + "_cpu_pct"] = 100.0 * cpu / wall;
    }
    child.tell();
    flag->set(true);
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    io.stop();
    for (auto& t : threads) {
      t.join();
    }
    child.finish();
  }
}
BENCHMARK(BM_MsgSendWhileOneMemberCycles)
    ->ArgName("dms")
    ->Arg(0)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
