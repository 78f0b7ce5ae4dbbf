// The media relay on loopback. Voice datagrams of 200 bytes, 50 a second from every member, each reaching
// 10 listeners: members sit in voice channels of 11 and all of them speak. With 22, 198 and 495 members
// (the multiples of 11 nearest 20, 200 and 500) the relay runs on one thread, whose CPU time gives the
// datagrams relayed per CPU-second; the latencies run from a client's send to a listener's receive. Beside
// it, in the same run and with the same clients, a bare recvmmsg→sendmmsg loop forwards each datagram to
// the same 10 listeners from a fixed table: the kernel's cost with no relay at all. Last, with 495 members,
// the senders flood both (no pacing) for the most each forwards per CPU-second, while a control client on
// the server's runtime (two threads, the fewest a server runs with) times its frame round trips.
//
// BM_WsRoad: one voice datagram of 200 bytes taken over the WebSocket road (`handle_ws_media`) on one thread,
// from parsing to the relay's sends, to a channel of 1 (nobody else: the checks and the planning alone) or
// of 11 (10 listeners bound over UDP). Beside it, on the same state, the road's steps as they were before it
// made the channel view's checks (`Before`): the cost of those checks per datagram. Run it alone with
// `build/bench/bench/media_relay_bench --benchmark_filter=WsRoad`.
//
// BM_UdpRoad: the same speaker, bound over UDP, its datagrams taken over the UDP road (`UdpBatchHandler`) in
// batches of 16 on one thread, with no socket to send on: parsing, the checks, the admission and the
// planning for nobody else or for 10 listeners, without the kernel's part.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/frame.h"
#include "loopback_bench_support.h"
#include "media.h"
#include "media/relay.h"
#include "media/udp_listener.h"
#include "media/ws_media.h"
#include "state/listeners.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "state/sessions.h"
#include "stepped_clock.h"
#include "store/channels.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
namespace media = harbek::core::media;
using namespace harbek;
using namespace harbek::server;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 200;
constexpr int kPerSecond = 50;
constexpr std::size_t kChannelSize = 11;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasure = std::chrono::seconds(5);
constexpr int kReceivers = 4;
constexpr int kFlooders = 2;

std::int64_t now_ns() { return SteadyClock::now().time_since_epoch().count(); }

double thread_cpu_s(std::thread& t) {
  clockid_t id{};
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int udp_socket(sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int big = 4 << 20;
  // Large buffers so the clients never lose what the relay sent them (force needs privilege; else the cap).
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::abort();
  }
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return fd;
}

UdpAddress address_of(const sockaddr_in& at) {
  return *UdpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&at), sizeof at);
}

// The members' sockets, the threads that send and receive on them, and what the receivers saw.
class Members {
 public:
  explicit Members(std::size_t count) : fds_(count), addresses_(count), seq_(count, 0) {
    for (std::size_t i = 0; i < count; ++i) {
      fds_[i] = udp_socket(addresses_[i]);
    }
  }
  ~Members() {
    stop_receiving();
    for (const int fd : fds_) {
      ::close(fd);
    }
  }

  std::size_t size() const { return fds_.size(); }
  const sockaddr_in& address(std::size_t i) const { return addresses_[i]; }
  static std::uint32_t user_of(std::size_t i) { return static_cast<std::uint32_t>(i + 2); }
  static std::uint16_t channel_of(std::size_t i) { return static_cast<std::uint16_t>(i / kChannelSize + 1); }

  void start_receiving() {
    stop_ = false;
    for (int r = 0; r < kReceivers; ++r) {
      receivers_.emplace_back([this, r] { receive(r); });
    }
  }
  void stop_receiving() {
    stop_ = true;
    for (auto& t : receivers_) {
      t.join();
    }
    receivers_.clear();
  }

  // Opens a window: counts and latencies from now on.
  void reset() {
    std::lock_guard lock(mutex_);
    counting_ = true;
    latencies_ns_.clear();
    received_ = 0;
  }
  std::pair<std::uint64_t, std::vector<std::int64_t>> take() {
    std::lock_guard lock(mutex_);
    counting_ = false;
    return {received_, std::move(latencies_ns_)};
  }

  // Member i sends its next datagram to `to`, stamped with the time of sending.
  void send(std::size_t i, const sockaddr_in& to, std::size_t copies = 1) {
    std::array<std::array<std::uint8_t, kDatagram>, 16> bytes;
    std::array<mmsghdr, 16> messages{};
    std::array<iovec, 16> vectors{};
    copies = std::min<std::size_t>(copies, bytes.size());
    for (std::size_t c = 0; c < copies; ++c) {
      media::MediaHeader header;
      header.kind = media::MediaKind::Voice;
      header.channel = channel_of(i);
      header.sender = user_of(i);
      header.epoch = 1;
      header.seq = ++seq_[i];
      header.nonce_prefix[0] = static_cast<std::uint8_t>(i);
      header.payload_len = kDatagram - media::MEDIA_HEADER_LEN;
      const auto head = header.to_bytes();
      std::memcpy(bytes[c].data(), head.data(), head.size());
      const std::int64_t stamp = now_ns();
      std::memcpy(bytes[c].data() + media::MEDIA_HEADER_LEN, &stamp, sizeof stamp);
      vectors[c] = iovec{bytes[c].data(), kDatagram};
      messages[c].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      messages[c].msg_hdr.msg_namelen = sizeof to;
      messages[c].msg_hdr.msg_iov = &vectors[c];
      messages[c].msg_hdr.msg_iovlen = 1;
    }
    (void)::sendmmsg(fds_[i], messages.data(), static_cast<unsigned>(copies), MSG_DONTWAIT);
  }

  // Every member sends 50 a second, spread evenly over each 20 ms, until `until`.
  void paced(const sockaddr_in& to, SteadyClock::time_point until) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kPerSecond);
    const auto start = SteadyClock::now();
    std::vector<SteadyClock::time_point> due(size());
    for (std::size_t i = 0; i < size(); ++i) {
      due[i] = start + period * static_cast<long>(i) / static_cast<long>(size());
    }
    while (SteadyClock::now() < until) {
      const auto now = SteadyClock::now();
      for (std::size_t i = 0; i < size(); ++i) {
        if (due[i] <= now) {
          send(i, to);
          due[i] += period;
        }
      }
      std::this_thread::sleep_until(now + std::chrono::microseconds(200));
    }
  }

  // As fast as the senders can, members in turn, 16 datagrams at a time.
  void flood(const sockaddr_in& to, SteadyClock::time_point until, int part) {
    while (SteadyClock::now() < until) {
      for (std::size_t i = static_cast<std::size_t>(part); i < size(); i += kFlooders) {
        send(i, to, 16);
      }
    }
  }

 private:
  void receive(int part) {
    const int ep = ::epoll_create1(0);
    for (std::size_t i = static_cast<std::size_t>(part); i < size(); i += kReceivers) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    constexpr int kBatch = 64;
    std::vector<std::array<std::uint8_t, 2048>> buffers(kBatch);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<epoll_event, 64> events{};
    std::vector<std::int64_t> latencies;
    std::uint64_t received = 0;
    while (!stop_) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
      for (int e = 0; e < n; ++e) {
        const int fd = fds_[events[e].data.u64];
        for (;;) {
          for (int b = 0; b < kBatch; ++b) {
            vectors[b] = iovec{buffers[b].data(), buffers[b].size()};
            messages[b].msg_hdr = msghdr{};
            messages[b].msg_hdr.msg_iov = &vectors[b];
            messages[b].msg_hdr.msg_iovlen = 1;
          }
          const int got = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) {
            break;
          }
          const std::int64_t now = now_ns();
          for (int b = 0; b < got; ++b) {
            std::int64_t stamp = 0;
            std::memcpy(&stamp, buffers[b].data() + media::MEDIA_HEADER_LEN, sizeof stamp);
            latencies.push_back(now - stamp);
          }
          received += static_cast<std::uint64_t>(got);
        }
      }
      if (latencies.size() > 4096 || (n == 0 && received != 0)) {
        std::lock_guard lock(mutex_);
        if (counting_) {
          received_ += received;
          latencies_ns_.insert(latencies_ns_.end(), latencies.begin(), latencies.end());
        }
        received = 0;
        latencies.clear();
      }
    }
    ::close(ep);
  }

  std::vector<int> fds_;
  std::vector<sockaddr_in> addresses_;
  std::vector<std::uint32_t> seq_;
  std::vector<std::thread> receivers_;
  std::atomic<bool> stop_{true};
  std::mutex mutex_;
  bool counting_ = false;
  std::uint64_t received_ = 0;
  std::vector<std::int64_t> latencies_ns_;
};

// The forwarding loop with nothing of a relay in it: the same batches in and out, a fixed table.
class BareLoop {
 public:
  explicit BareLoop(const Members& members) {
    fd_ = udp_socket(address_);
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto& out = fanout_[members.address(i).sin_port];
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (j != i && Members::channel_of(j) == Members::channel_of(i)) {
          out.push_back(members.address(j));
        }
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const sockaddr_in& address() const { return address_; }
  double cpu_s() { return thread_cpu_s(thread_); }

 private:
  void run() {
    constexpr int kBatch = 64;
    std::vector<std::array<std::uint8_t, 4097>> buffers(kBatch);
    std::array<mmsghdr, kBatch> in{};
    std::array<iovec, kBatch> in_vectors{};
    std::array<sockaddr_in, kBatch> sources{};
    std::vector<mmsghdr> out;
    std::vector<iovec> out_vectors;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        continue;
      }
      for (;;) {
        for (int b = 0; b < kBatch; ++b) {
          in_vectors[b] = iovec{buffers[b].data(), buffers[b].size()};
          in[b].msg_hdr = msghdr{};
          in[b].msg_hdr.msg_name = &sources[b];
          in[b].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          in[b].msg_hdr.msg_iov = &in_vectors[b];
          in[b].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd_, in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) {
          break;
        }
        out.clear();
        out_vectors.clear();
        out_vectors.reserve(static_cast<std::size_t>(got) * kChannelSize);
        for (int b = 0; b < got; ++b) {
          auto found = fanout_.find(sources[b].sin_port);
          if (found == fanout_.end()) {
            continue;
          }
          for (auto& to : found->second) {
            out_vectors.push_back(iovec{buffers[b].data(), in[b].msg_len});
            mmsghdr m{};
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iovlen = 1;
            out.push_back(m);
          }
        }
        for (std::size_t k = 0; k < out.size(); ++k) {
          out[k].msg_hdr.msg_iov = &out_vectors[k];
        }
        std::size_t at = 0;
        while (at < out.size()) {
          const int sent = ::sendmmsg(fd_, out.data() + at, static_cast<unsigned>(out.size() - at), MSG_DONTWAIT);
          at += sent > 0 ? static_cast<std::size_t>(sent) : 1;
        }
        if (got < kBatch) {
          break;
        }
      }
    }
  }

  int fd_ = -1;
  sockaddr_in address_{};
  std::unordered_map<std::uint16_t, std::vector<sockaddr_in>> fanout_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The real relay: a server state whose members sit in their channels, bound to their sockets, its UDP
// listener and connection host on one thread.
class Relay {
 public:
  // The server's runtime on `threads` threads (a running server has at least 2).
  Relay(const Members& members, int threads) : io_(threads) {
    auto opened = Store::in_memory(5000);
    if (!opened) {
      std::abort();
    }
    Store& store = **opened;
    for (std::size_t c = 0; c <= (members.size() - 1) / kChannelSize; ++c) {
      if (!store.channels().create_channel(1, "voice " + std::to_string(c), 0, 0, 1, 100000, 1)) {
        std::abort();
      }
    }
    std::array<std::uint8_t, 32> owner{};
    (void)store.users().register_user(owner, owner, "owner", 100000, 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::array<std::uint8_t, 32> key{};
      std::memcpy(key.data(), &i, sizeof i);
      key[31] = 1;
      auto user = store.users().register_user(key, key, "member", 100000, 1);
      if (!user || user->id != Members::user_of(i)) {
        std::abort();
      }
    }
    state_ = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *opened).first;
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto session = std::make_shared<Session>(state_->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
      session->with([&](SessionState& s) {
        s.user_id = Members::user_of(i);
        s.phase = Phase::Authenticated;
        s.voice_channel = Members::channel_of(i);
      });
      state_->add_session(session);
      Key32 token{};
      std::memcpy(token.data(), &i, sizeof i);
      MediaState::Locked locked(state_->media());
      locked.registry().register_session(Members::user_of(i), session->id(), token);
      locked.registry().bind_udp(Members::user_of(i), session->id(), address_of(members.address(i)));
    }
    auto socket =
        std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int big = 4 << 20;
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const auto at = socket->local_endpoint();
    state_->listeners().set_udp(socket, at);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(at.port());
    asio::ip::tcp::acceptor listener(io_, {asio::ip::address_v4::loopback(), 0});
    control_port_ = listener.local_endpoint().port();
    bench::serve_sessions(io_, std::move(listener), state_, nullptr, state_->shutdown_receiver());
    asio::co_spawn(io_, run_udp_listener(state_, state_->shutdown_receiver()), asio::detached);
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Relay() {
    state_->shutdown();
    for (auto& t : threads_) {
      t.join();
    }
    state_->listeners().release_udp();
  }
  const sockaddr_in& address() const { return address_; }
  std::uint16_t control_port() const { return control_port_; }
  double cpu_s() {
    double sum = 0;
    for (auto& t : threads_) {
      sum += thread_cpu_s(t);
    }
    return sum;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<ServerState> state_;
  sockaddr_in address_{};
  std::uint16_t control_port_ = 0;
  std::vector<std::thread> threads_;
};

// A control client on the relay's thread: a masked KEY_REQ every 50 ms (within the session's frame limit), each
// answered by ERROR 3 before authentication; the round trip of each.
class ControlProbe {
 public:
  explicit ControlProbe(std::uint16_t port) {
    end_ = bench::connect_client(port, nullptr);
    if (!bench::upgrade(end_)) {
      std::abort();
    }
    auto frame = core::Frame(core::KeyReq{1, 1}).encode();
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    request_ = {0x82, static_cast<std::uint8_t>(0x80 | frame->size())};
    request_.insert(request_.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < frame->size(); ++i) {
      request_.push_back((*frame)[i] ^ mask[i % 4]);
    }
  }
  ~ControlProbe() { ::close(end_.fd); }

  void run(SteadyClock::time_point until) {
    std::array<std::uint8_t, 512> buffer{};
    while (SteadyClock::now() < until) {
      const auto sent = SteadyClock::now();
      if (end_.write(request_.data(), request_.size()) != static_cast<long>(request_.size()) ||
          end_.read(buffer.data(), buffer.size()) <= 0) {
        std::abort();
      }
      rtt_ns_.push_back((SteadyClock::now() - sent).count());
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
    }
  }
  std::vector<std::int64_t> take() { return std::move(rtt_ns_); }

 private:
  bench::ClientEnd end_;
  std::vector<std::uint8_t> request_;
  std::vector<std::int64_t> rtt_ns_;
};

double quantile_us(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]) / 1e3;
}

struct Window {
  double per_s = 0;
  double per_cpu_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Runs `load` for the warm-up and the window; `cpu` reads the forwarding thread's CPU seconds.
template <class Load, class Cpu>
Window measure(Members& members, Load load, Cpu cpu) {
  const auto start = SteadyClock::now();
  const auto measured = start + kWarmUp;
  const auto end = measured + kMeasure;
  std::thread loader([&] { load(end); });
  std::this_thread::sleep_until(measured);
  members.reset();
  const double cpu_before = cpu();
  std::this_thread::sleep_until(end);
  const double cpu_used = cpu() - cpu_before;
  loader.join();
  auto [received, latencies] = members.take();
  const double seconds = std::chrono::duration<double>(kMeasure).count();
  return Window{static_cast<double>(received) / seconds, static_cast<double>(received) / cpu_used,
                quantile_us(latencies, 0.5), quantile_us(latencies, 0.99)};
}

void BM_RelayPaced(benchmark::State& st) {
  const auto count = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    Members members(count);
    members.start_receiving();
    Window relay;
    Window bare;
    {
      Relay r(members, 1);
      relay = measure(
          members, [&](auto until) { members.paced(r.address(), until); }, [&] { return r.cpu_s(); });
    }
    {
      BareLoop b(members);
      bare = measure(
          members, [&](auto until) { members.paced(b.address(), until); }, [&] { return b.cpu_s(); });
    }
    st.counters["relayed_per_s"] = relay.per_s;
    st.counters["relay_per_cpu_s"] = relay.per_cpu_s;
    st.counters["relay_p50_us"] = relay.p50_us;
    st.counters["relay_p99_us"] = relay.p99_us;
    st.counters["bare_per_cpu_s"] = bare.per_cpu_s;
    st.counters["bare_p99_us"] = bare.p99_us;
    st.counters["relay_vs_bare"] = relay.per_cpu_s / bare.per_cpu_s;
  }
}

void BM_RelayFlooded(benchmark::State& st) {
  const auto count = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    Members members(count);
    members.start_receiving();
    auto flood = [&](const sockaddr_in& to, SteadyClock::time_point until) {
      std::vector<std::thread> flooders;
      for (int p = 0; p < kFlooders; ++p) {
        flooders.emplace_back([&, p] { members.flood(to, until, p); });
      }
      for (auto& t : flooders) {
        t.join();
      }
    };
    Window relay;
    Window bare;
    std::vector<std::int64_t> idle_rtt;
    std::vector<std::int64_t> loaded_rtt;
    {
      Relay r(members, 2);
      {
        ControlProbe probe(r.control_port());
        probe.run(SteadyClock::now() + std::chrono::seconds(2));
        idle_rtt = probe.take();
        std::thread control([&] { probe.run(SteadyClock::now() + kWarmUp + kMeasure); });
        relay = measure(
            members, [&](auto until) { flood(r.address(), until); }, [&] { return r.cpu_s(); });
        control.join();
        loaded_rtt = probe.take();
      }
    }
    {
      BareLoop b(members);
      bare = measure(
          members, [&](auto until) { flood(b.address(), until); }, [&] { return b.cpu_s(); });
    }
    st.counters["relayed_per_s"] = relay.per_s;
    st.counters["relay_per_cpu_s"] = relay.per_cpu_s;
    st.counters["bare_per_s"] = bare.per_s;
    st.counters["bare_per_cpu_s"] = bare.per_cpu_s;
    st.counters["relay_vs_bare"] = relay.per_cpu_s / bare.per_cpu_s;
    st.counters["control_idle_p50_us"] = quantile_us(idle_rtt, 0.5);
    st.counters["control_idle_p99_us"] = quantile_us(idle_rtt, 0.99);
    st.counters["control_loaded_p50_us"] = quantile_us(loaded_rtt, 0.5);
    st.counters["control_loaded_p99_us"] = quantile_us(loaded_rtt, 0.99);
  }
}

// The WebSocket road's steps before it made the channel view's checks: parse, the session's own user, the
// kind, then the timeout, the bucket and the replay window under the media lock, and the relay.
bool ws_road_before(ServerState& state, const std::shared_ptr<Session>& session,
                    std::span<const std::uint8_t> datagram) {
  auto parsed = media::MediaHeader::parse(datagram);
  if (!parsed) {
    return false;
  }
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    return false;
  }
  const media::MediaHeader& header = parsed->header;
  if (header.sender != *user ||
      (header.kind != media::MediaKind::Voice && header.kind != media::MediaKind::Video)) {
    return false;
  }
  const std::uint64_t now = now_ms();
  {
    MediaState::Locked locked(state.media());
    if (voice_timed_out(locked, header, now) || !locked.registry().admit_control(header.sender, datagram.size()) ||
        !admit_sequence_and_note(locked, header)) {
      return false;
    }
  }
  relay_frame(state, header.sender, header, datagram);
  return true;
}

// A server state with one voice channel whose `listeners` members other than the speaker are bound over UDP
// to sockets of their own (never read: the kernel drops what overflows them).
struct WsRoadWorld {
  explicit WsRoadWorld(std::size_t listeners) {
    auto opened = Store::in_memory(5000);
    if (!opened) {
      std::abort();
    }
    Store& store = **opened;
    if (!store.channels().create_channel(1, "voice", 0, 0, 1, 100000, 1)) {
      std::abort();
    }
    for (std::size_t i = 0; i <= listeners; ++i) {
      std::array<std::uint8_t, 32> key{};
      std::memcpy(key.data(), &i, sizeof i);
      key[31] = 2;
      auto user = store.users().register_user(key, key, "member", 100000, 1);
      if (!user || user->id != i + 1) {
        std::abort();
      }
    }
    auto channels = MediaChannels::load(store);
    if (!channels) {
      std::abort();
    }
    state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *opened, clock).first;
    sockaddr_in relay_at{};
    relay_fd = udp_socket(relay_at);
    state->media().set_udp_descriptor(relay_fd);
    {
      MediaState::Locked locked(state->media());
      locked.channels() = std::move(*channels);
    }
    for (std::size_t i = 0; i <= listeners; ++i) {
      const auto user = static_cast<std::uint32_t>(i + 1);
      auto session = std::make_shared<Session>(state->sessions().take_id(), PeerAddress{"127.0.0.1", 1}, clock);
      session->with([&](SessionState& s) {
        s.user_id = user;
        s.phase = Phase::Authenticated;
        s.voice_channel = 1;
      });
      state->add_session(session);
      Key32 token{};
      std::memcpy(token.data(), &i, sizeof i);
      MediaState::Locked locked(state->media());
      locked.registry().register_session(user, session->id(), token);
      if (i == 0) {
        speaker = session;
        continue;
      }
      sockaddr_in at{};
      listener_fds.push_back(udp_socket(at));
      locked.registry().bind_udp(user, session->id(), address_of(at));
    }
    media::MediaHeader header;
    header.kind = media::MediaKind::Voice;
    header.channel = 1;
    header.sender = 1;
    header.epoch = 1;
    header.nonce_prefix.fill(0x5c);
    datagram = header.build(media::Bytes(kDatagram - media::MEDIA_HEADER_LEN, 0xa5));
  }
  ~WsRoadWorld() {
    state->media().set_udp_descriptor(-1);
    for (const int fd : listener_fds) {
      ::close(fd);
    }
    ::close(relay_fd);
  }

  // The next datagram in the speaker's sequence, 2 ms after the last.
  std::span<const std::uint8_t> next() {
    ++seq;
    std::memcpy(datagram.data() + 10, &seq, sizeof seq);
    clock.advance(std::chrono::milliseconds(2));
    return datagram;
  }

  // Moved by hand: each datagram comes 2 ms after the one before, inside the sender's packet and byte limits.
  bench::SteppedClock clock;
  std::shared_ptr<ServerState> state;
  std::shared_ptr<Session> speaker;
  int relay_fd = -1;
  std::vector<int> listener_fds;
  media::Bytes datagram;
  std::uint32_t seq = 0;
};

enum class WsRoad : std::uint8_t { before, now };

template <WsRoad kRoad>
void BM_WsRoad(benchmark::State& st) {
  WsRoadWorld world(static_cast<std::size_t>(st.range(0)));
  benchmark::IterationCount relayed = 0;
  for (auto _ : st) {
    const auto datagram = world.next();
    const bool taken = kRoad == WsRoad::now ? handle_ws_media(*world.state, world.speaker, datagram)
                                            : ws_road_before(*world.state, world.speaker, datagram);
    relayed += taken ? 1 : 0;
  }
  if (relayed != st.iterations()) {
    st.SkipWithError("a datagram was refused");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_WsRoad<WsRoad::before>)->ArgName("listeners")->Arg(0)->Arg(10);
BENCHMARK(BM_WsRoad<WsRoad::now>)->ArgName("listeners")->Arg(0)->Arg(10);

void BM_UdpRoad(benchmark::State& st) {
  WsRoadWorld world(static_cast<std::size_t>(st.range(0)));
  const UdpAddress from = UdpAddress::v4({127, 0, 0, 1}, 40000);
  {
    MediaState::Locked locked(world.state->media());
    locked.registry().bind_udp(1, world.speaker->id(), from);
  }
  UdpBatchHandler handler(*world.state, -1);
  constexpr std::size_t kBatch = 16;
  std::vector<media::Bytes> datagrams(kBatch);
  std::vector<ReceivedDatagram> batch(kBatch);
  for (auto _ : st) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      const auto next = world.next();
      datagrams[i].assign(next.begin(), next.end());
      batch[i] = ReceivedDatagram{datagrams[i], from};
    }
    handler.handle(batch);
  }
  // The last datagram was admitted when the window has seen its number.
  MediaState::Locked locked(world.state->media());
  const auto prefix = media::MediaHeader::parse(world.datagram)->header.nonce_prefix;
  if (locked.registry().dropped(1) != 0 || locked.registry().admit_sequence(1, 1, prefix, world.seq)) {
    st.SkipWithError("a datagram was refused");
  }
  st.SetItemsProcessed(st.iterations() * static_cast<benchmark::IterationCount>(kBatch));
}
BENCHMARK(BM_UdpRoad)->ArgName("listeners")->Arg(0)->Arg(10);

BENCHMARK(BM_RelayPaced)->Arg(22)->Arg(198)->Arg(495)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayFlooded)->Arg(495)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
