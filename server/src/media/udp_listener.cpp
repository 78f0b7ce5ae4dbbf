#include "media/udp_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "crypto.h"
#include "log.h"
#include "runtime/spawn.h"
#include "state/listeners.h"
#include "state/media_state.h"
#include "state/wakeup.h"

namespace harbek::server {

namespace {

namespace asio = boost::asio;
namespace media = core::media;
using asio::ip::udp;

constexpr std::string_view kTarget = "harbek_server::media";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often the relay looks whether the store's channel rows moved; a reading is taken only when they did.
constexpr auto kChannelPoll = std::chrono::milliseconds(200);
// Datagrams taken per system call, and calls per wake-up before the other waits get a look in.
constexpr std::size_t kBatch = 64;
constexpr int kCallsPerWake = 4;
// One byte more than the largest datagram, so an oversize one reads as too long and is refused.
constexpr std::size_t kReceiveBuffer = media::MEDIA_DATAGRAM_MAX + 1;
constexpr std::size_t kBindLength = media::MEDIA_HEADER_LEN + 32;

std::string error_text(int error) { return std::strerror(error); }

// 0 when sent, else the error.
int send_to(int fd, std::span<const std::uint8_t> bytes, const UdpAddress& to) {
  if (fd < 0) {
    return EBADF;
  }
  sockaddr_storage address{};
  const auto length = static_cast<socklen_t>(to.to_sockaddr(&address));
  if (::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               length) < 0) {
    return errno;
  }
  return 0;
}

media::Bytes pong(std::uint32_t sender, std::uint64_t echoed) {
  media::MediaHeader header;
  header.kind = media::MediaKind::Pong;
  header.sender = sender;
  return header.build(media::control_payload(echoed, now_ms()));
}

// The receive side of the media socket: up to `kBatch` datagrams per call into buffers kept for the
// socket's life.
class Receiver {
 public:
  Receiver() : storage_(kBatch * kReceiveBuffer) {}

  // How many datagrams arrived (0: none waiting), or the receive error.
  tl::expected<std::size_t, int> receive(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors_[i] = iovec{storage_.data() + i * kReceiveBuffer, kReceiveBuffer};
      msghdr& header = messages_[i].msg_hdr;
      header = msghdr{};
      header.msg_name = &sources_[i];
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_iov = &vectors_[i];
      header.msg_iovlen = 1;
    }
    for (;;) {
      const int got = ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got >= 0) {
        for (int i = 0; i < got; ++i) {
          const msghdr& header = messages_[i].msg_hdr;
          received_[i] = ReceivedDatagram{
              std::span<const std::uint8_t>(storage_.data() + i * kReceiveBuffer, messages_[i].msg_len),
              UdpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(header.msg_name), header.msg_namelen)};
        }
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
      }
      return tl::unexpected(errno);
    }
  }

  std::span<const ReceivedDatagram> batch(std::size_t count) const { return {received_.data(), count}; }

 private:
  std::vector<std::uint8_t> storage_;
  std::array<mmsghdr, kBatch> messages_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<sockaddr_storage, kBatch> sources_{};
  std::array<ReceivedDatagram, kBatch> received_{};
};

void expire_idle(ServerState& state, std::chrono::milliseconds idle) {
  const std::size_t expired = state.media().expire(idle);
  if (expired != 0) {
    log::debug(kTarget, "expired idle media bindings", {{"expired", expired}});
  }
}

asio::awaitable<void> receive_loop(std::shared_ptr<ServerState> state, std::shared_ptr<udp::socket> socket,
                                   WatchFlag::Watcher& shutdown, AddressExpiry expiry) {
  using namespace asio::experimental::awaitable_operators;
  const int fd = socket->native_handle();
  UdpBatchHandler handler(*state, fd);
  Receiver receiver;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_expiry = std::chrono::steady_clock::now();
  for (;;) {
    if (shutdown.value()) {
      log::debug(kTarget, "media listener stopping");
      co_return;
    }
    if (std::chrono::steady_clock::now() >= next_expiry) {
      expire_idle(*state, expiry.idle);
      next_expiry = std::chrono::steady_clock::now() + expiry.every;
    }
    for (int call = 0; call < kCallsPerWake; ++call) {
      auto got = receiver.receive(fd);
      if (!got) {
        const int error = got.error();
        log::warn(kTarget, "media socket receive failed", {{"error", [error] { return error_text(error); }}});
        break;
      }
      if (*got != 0) {
        handler.handle(receiver.batch(*got));
      }
      // A short batch emptied the queue: the next datagram raises readiness again.
      if (*got < kBatch) {
        break;
      }
    }
    timer.expires_at(next_expiry);
    // Asio re-arms the socket when the wait starts, so a datagram that came after the last receive wakes it
    // at once.
    auto woke = co_await (socket->async_wait(udp::socket::wait_read, kTuple) || timer.async_wait(kTuple) ||
                          wait_until_raised(shutdown));
    if (woke.index() == 0) {
      const auto [ec] = std::get<0>(woke);
      if (ec && ec != asio::error::operation_aborted) {
        log::warn(kTarget, "media socket receive failed", {{"error", ec.message()}});
        // A broken socket would wake the wait at once, again and again: rest until the next expiry.
        timer.expires_at(next_expiry);
        co_await (timer.async_wait(kTuple) || wait_until_raised(shutdown));
      }
    }
  }
}

asio::awaitable<void> channel_view_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kChannelPoll);
    co_await (timer.async_wait(kTuple) || wait_until_raised(shutdown));
    if (shutdown.value()) {
      co_return;
    }
    co_await state->media().reload_channels();
  }
}

}  // namespace

void UdpBatchHandler::answer_ping(const media::ParsedDatagram& ping, const UdpAddress& from) {
  const auto values = media::parse_control_payload(ping.payload);
  // A ping whose payload is not two numbers is still answered, echoing 0; a failed reply goes unremarked.
  (void)send_to(fd_, pong(0, values ? values->first : 0), from);
}

void UdpBatchHandler::bind(const media::ParsedDatagram& datagram, std::size_t length, const UdpAddress& from) {
  if (length != kBindLength) {
    log::trace(kTarget, "ignoring a bind frame with a bad payload size",
               {{"from", [&] { return from.to_string(); }}, {"len", length - media::MEDIA_HEADER_LEN}});
    return;
  }
  std::optional<std::uint32_t> user;
  {
    MediaState::Locked locked(state_.media());
    user = locked.registry().bind_by_proof(datagram.payload, from);
  }
  if (!user) {
    log::debug(kTarget, "bind proof did not match any session", {{"from", [&] { return from.to_string(); }}});
    return;
  }
  if (const int error = send_to(fd_, pong(*user, 0), from); error != 0) {
    log::debug(kTarget, "could not answer a bind frame", {{"error", [error] { return error_text(error); }}});
  }
  log::debug(kTarget, "bound a media socket", {{"user", *user}, {"from", [&] { return from.to_string(); }}});
}

bool UdpBatchHandler::admit(MediaState::Locked& media, const media::MediaHeader& header, const UdpAddress& from,
                            std::size_t length, std::uint64_t now) {
  return admit_to_channel(media, header, now) && media.registry().admit_udp(header.sender, from, length) &&
         admit_sequence_and_note(media, header);
}

void UdpBatchHandler::handle(std::span<const ReceivedDatagram> batch) {
  media_.clear();
  datagrams_.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ReceivedDatagram& received = batch[i];
    datagrams_.push_back(received.bytes);
    if (!received.from) {
      continue;
    }
    auto parsed = media::MediaHeader::parse(received.bytes);
    if (!parsed) {
      log::trace(
          kTarget, "dropping a malformed datagram",
          {{"error", [&] { return parsed.error().message(); }}, {"from", [&] { return received.from->to_string(); }}});
      continue;
    }
    switch (parsed->header.kind) {
      case media::MediaKind::Ping:
        answer_ping(*parsed, *received.from);
        break;
      case media::MediaKind::Pong:
        log::trace(kTarget, "ignoring an unsolicited pong", {{"from", [&] { return received.from->to_string(); }}});
        break;
      case media::MediaKind::Bind:
        bind(*parsed, received.bytes.size(), *received.from);
        break;
      case media::MediaKind::Voice:
      case media::MediaKind::Video:
        media_.push_back(MediaItem{static_cast<std::uint32_t>(i), parsed->header});
        break;
    }
  }
  if (media_.empty()) {
    return;
  }
  plan_.clear();
  const std::uint64_t now = now_ms();
  {
    MediaState::Locked locked(state_.media());
    for (const MediaItem& m : media_) {
      const ReceivedDatagram& received = batch[m.item];
      if (admit(locked, m.header, *received.from, received.bytes.size(), now)) {
        plan_relay(locked, state_.permissions(), m.header.sender, m.header, received.bytes.size(), m.item, plan_);
      }
    }
  }
  counts_.assign(batch.size(), 0);
  deliver(fd_, datagrams_, plan_, counts_);
  plan_.clear();
}

namespace {

asio::awaitable<void> serve_udp(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                AddressExpiry expiry) {
  using namespace asio::experimental::awaitable_operators;
  // Read before the first datagram, so a frame for an existing channel is never refused as unknown.
  co_await state->media().reload_channels(true);
  auto socket = state->listeners().udp();
  WatchFlag::Watcher view_shutdown = shutdown;
  if (!socket) {
    co_await channel_view_loop(state, view_shutdown);
    co_return;
  }
  co_await (receive_loop(state, std::move(socket), shutdown, expiry) && channel_view_loop(state, view_shutdown));
}

}  // namespace

asio::awaitable<void> run_udp_listener(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                       AddressExpiry expiry) {
  // The loops race their waits in groups nested inside a group. On several threads a branch that finishes
  // while its group is still being launched (a datagram already waiting) lets the launcher go on touching
  // the group's cancellation slots after another thread has completed it and freed what they point to. On
  // one strand a group is launched whole before any branch runs on.
  auto strand = own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve_udp(std::move(state), std::move(shutdown), expiry), asio::use_awaitable);
}

std::vector<std::uint8_t> bind_frame(const Key32& media_token) {
  media::MediaHeader header;
  header.kind = media::MediaKind::Bind;
  return header.build(core::crypto::media_bind_proof(media_token));
}

}  // namespace harbek::server
