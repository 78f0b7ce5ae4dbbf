#include "net/tls_stream.h"

#include "net/socket_guard.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest TLS record's payload: small parts of one gathered write are joined up to this, so they
// leave as one record instead of one each.
constexpr std::size_t kRecordPayload = 16 * 1024;

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// The records of one write gather here and leave in sends of about this size: over loopback and on a busy
// server the cost of a send is mostly per call, not per byte.
constexpr std::size_t kSendAt = 64 * 1024;

// What the BIO reads from and writes to. OpenSSL's own socket BIO writes without MSG_NOSIGNAL (a peer gone
// before our close notification would raise SIGPIPE and end the process) and sends every record on its
// own. This one reads the non-blocking socket the stream owns, never closes it, and keeps what OpenSSL
// writes until the stream sends it.
struct Wire {
  int fd = -1;
  std::vector<std::uint8_t> out;
  // Set while the write under way is a single record: it goes straight to the socket when nothing waits
  // before it, sparing a copy.
  bool direct = false;
};

// An idle connection holds no output buffer; a thread's few spare ones spare a busy connection an
// allocation per write.
struct BufferCache {
  std::vector<std::vector<std::uint8_t>> spare;
};
thread_local BufferCache buffer_cache;

std::vector<std::uint8_t> take_buffer() {
  if (buffer_cache.spare.empty()) {
    return {};
  }
  auto buffer = std::move(buffer_cache.spare.back());
  buffer_cache.spare.pop_back();
  return buffer;
}

void give_back(std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  constexpr std::size_t kKept = 4;
  if (buffer.capacity() != 0 && buffer_cache.spare.size() < kKept) {
    buffer_cache.spare.push_back(std::move(buffer));
  }
  buffer = std::vector<std::uint8_t>();
}

Wire& wire_of(BIO* bio) { return *static_cast<Wire*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  Wire& wire = wire_of(bio);
  std::size_t sent = 0;
  if (wire.direct && wire.out.empty()) {
    // What the socket does not take now (or a failure, which the stream's next send meets again) waits
    // in the buffer like any other record.
    const ssize_t n = ::send(wire.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == static_cast<std::size_t>(size)) {
      return size;
    }
  }
  if (wire.out.capacity() == 0) {
    wire.out = take_buffer();
  }
  wire.out.insert(wire.out.end(), data + sent, data + size);
  return size;
}

int bio_read(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(wire_of(bio).fd, into, static_cast<std::size_t>(size), 0);
  if (n > 0) {
    return static_cast<int>(n);
  }
  if (n == 0) {
    // OpenSSL asks BIO_eof to tell a closed peer from a failed read.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return -1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "harbek socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The text of a failed OpenSSL call, taken before anything else on this thread touches the error queue.
std::string failure_text(int saved_errno) {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      return reason;
    }
    return "tls failure";
  }
  if (saved_errno != 0) {
    return std::error_code(saved_errno, std::generic_category()).message();
  }
  return "tls failure";
}

// How far one OpenSSL call went once the socket stopped making it wait.
struct Progress {
  std::size_t bytes = 0;
  bool ended = false;  // the peer ended the stream, with or without its close notification
};

class TlsStream final : public Stream {
 public:
  // `bio` is the SSL object's, and reads and writes this stream's wire from now on.
  TlsStream(tcp::socket socket, SslPtr ssl, BIO* bio, tls::ServerConfig config, std::chrono::milliseconds close_limit)
      : socket_(std::move(socket)),
        guard_(socket_),
        ssl_(std::move(ssl)),
        config_(std::move(config)),
        close_limit_(close_limit) {
    wire_.fd = socket_.native_handle();
    BIO_set_data(bio, &wire_);
    BIO_set_init(bio, 1);
  }

  ~TlsStream() override { release_out(); }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<Result<void>> handshake() {
    auto done = co_await drive([this](std::size_t&) { return SSL_do_handshake(ssl_.get()); });
    HARBEK_CO_CHECK(done);
    if (done->ended) {
      co_return fail("the peer closed the connection during the handshake");
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (into.empty()) {
      co_return std::size_t{0};
    }
    auto done = co_await drive(
        [&](std::size_t& n) { return SSL_read_ex(ssl_.get(), into.data(), into.size(), &n); });
    HARBEK_CO_CHECK(done);
    co_return done->bytes;
  }

  asio::awaitable<Result<void>> wait_readable() override {
    // Decrypted bytes already held would never make the socket readable again.
    if (SSL_pending(ssl_.get()) > 0) {
      co_return Result<void>{};
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return Result<void>{};
  }

  void when_readable(std::function<void(bool)> ready) override {
    if (SSL_pending(ssl_.get()) > 0) {
      asio::post(socket_.get_executor(), [ready = std::move(ready)] { ready(true); });
      return;
    }
    guard_.when_readable(std::move(ready));
  }

  void interrupt() override { guard_.interrupt(); }

  asio::awaitable<Result<void>> write(std::span<const std::span<const std::uint8_t>> parts) override {
    if (parts.size() == 1) {
      co_return co_await write_all(parts[0]);
    }
    // Small parts are copied together; a part of a whole record or more goes out from where it is.
    std::vector<std::uint8_t> joined = take_buffer();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto part = parts[i];
      const bool last_part = i + 1 == parts.size();
      if (!joined.empty() || part.size() < kRecordPayload) {
        const std::size_t take = std::min(part.size(), kRecordPayload - joined.size());
        if (joined.empty()) {
          joined.reserve(kRecordPayload);
        }
        joined.insert(joined.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
        part = part.subspan(take);
        if (joined.size() < kRecordPayload) {
          continue;
        }
        if (auto sealed = co_await seal(joined, last_part && part.empty()); !sealed) {
          co_return sealed;
        }
        joined.clear();
      }
      if (part.size() >= kRecordPayload) {
        if (auto sealed = co_await seal(part, last_part); !sealed) {
          co_return sealed;
        }
      } else {
        joined.assign(part.begin(), part.end());
      }
    }
    if (!joined.empty()) {
      if (auto sealed = co_await seal(joined, true); !sealed) {
        co_return sealed;
      }
    }
    give_back(joined);
    co_return co_await flush();
  }

  asio::awaitable<void> shutdown() override {
    if (!failed_ && socket_.is_open()) {
      asio::steady_timer limit(socket_.get_executor(), close_limit_);
      co_await (exchange_close_notify() || limit.async_wait(kTuple));
    }
    close();
  }

  void close() override { guard_.close(); }

 private:
  // Repeats an OpenSSL call until it goes through, waiting on the socket for what it asks. What the call
  // wrote is sent before any wait (the peer may need it to answer) and, unless `gather`, before returning.
  // The error queue is per thread, so it is read before the next wait can move this coroutine to another
  // thread.
  template <class Call>
  asio::awaitable<Result<Progress>> drive(Call call, bool gather = false) {
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int ret = call(n);
      const int saved_errno = errno;
      std::optional<Result<Progress>> outcome;
      tcp::socket::wait_type wait = tcp::socket::wait_read;
      if (ret > 0) {
        outcome = Progress{n, false};
      } else {
        switch (SSL_get_error(ssl_.get(), ret)) {
          case SSL_ERROR_WANT_READ:
            break;
          case SSL_ERROR_WANT_WRITE:
            wait = tcp::socket::wait_write;
            break;
          case SSL_ERROR_ZERO_RETURN:
            outcome = Progress{0, true};
            break;
          case SSL_ERROR_SYSCALL:
            // A reset, or a close the BIO could not tell apart from one, ends the stream as it does on TCP.
            failed_ = true;
            if (ERR_peek_error() == 0 &&
                (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE)) {
              ERR_clear_error();
              outcome = Progress{0, true};
            } else {
              outcome = fail(failure_text(saved_errno));
            }
            break;
          default:
            failed_ = true;
            outcome = fail(failure_text(saved_errno));
            break;
        }
      }
      if (!outcome || !gather || !*outcome) {
        auto flushed = co_await flush();
        // A failed call's own report says more than the send of its alert.
        if (!flushed && (!outcome || *outcome)) {
          co_return tl::unexpected(std::move(flushed.error()));
        }
      }
      if (outcome) {
        co_return std::move(*outcome);
      }
      auto [ec] = co_await socket_.async_wait(wait, kTuple);
      if (ec) {
        co_return tl::unexpected(io_error(ec));
      }
    }
  }

  // Encrypts `bytes` into the wire, sending whenever a send's worth has gathered. `last` when nothing
  // follows in this write.
  asio::awaitable<Result<void>> seal(std::span<const std::uint8_t> bytes, bool last) {
    while (!bytes.empty()) {
      const auto piece = bytes.first(std::min(bytes.size(), kSendAt));
      wire_.direct = last && bytes.size() <= kRecordPayload;
      auto done = co_await drive(
          [&](std::size_t& n) { return SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &n); }, true);
      wire_.direct = false;
      if (!done) {
        co_return tl::unexpected(std::move(done.error()));
      }
      if (done->ended) {
        co_return fail("the peer closed the connection");
      }
      bytes = bytes.subspan(done->bytes);
      if (wire_.out.size() >= kSendAt) {
        if (auto flushed = co_await flush(); !flushed) {
          co_return flushed;
        }
      }
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) {
    if (auto sealed = co_await seal(bytes, true); !sealed) {
      co_return sealed;
    }
    co_return co_await flush();
  }

  // Sends what OpenSSL wrote, waiting while the socket is full.
  asio::awaitable<Result<void>> flush() {
    std::size_t sent = 0;
    while (sent < wire_.out.size()) {
      const ssize_t n = ::send(wire_.fd, wire_.out.data() + sent, wire_.out.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int saved_errno = errno;
      if (saved_errno == EINTR) {
        continue;
      }
      if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) {
          // A record cut short leaves nothing a close notification could follow.
          failed_ = true;
          release_out();
          co_return tl::unexpected(io_error(ec));
        }
        continue;
      }
      failed_ = true;
      release_out();
      if (saved_errno == ECONNRESET || saved_errno == EPIPE) {
        co_return fail("the peer closed the connection");
      }
      co_return fail(std::error_code(saved_errno, std::generic_category()).message());
    }
    release_out();
    co_return Result<void>{};
  }

  void release_out() { give_back(wire_.out); }

  // Sends our close notification, then reads (and drops) what the peer still sends until its own, so the
  // socket is not closed over unread bytes, which would reset the connection under the peer's last read.
  asio::awaitable<void> exchange_close_notify() {
    // SSL_shutdown answers 0, not an error, once ours is sent and the peer's is still to come.
    auto sent = co_await drive([this](std::size_t&) {
      const int ret = SSL_shutdown(ssl_.get());
      return ret == 0 ? 1 : ret;
    });
    if (!sent || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) {
      co_return;
    }
    std::array<std::uint8_t, 256> dropped;
    for (;;) {
      auto read = co_await drive(
          [&](std::size_t& n) { return SSL_read_ex(ssl_.get(), dropped.data(), dropped.size(), &n); });
      if (!read || read->ended) {
        co_return;
      }
    }
  }

  tcp::socket socket_;
  SocketGuard guard_;
  Wire wire_;
  SslPtr ssl_;
  tls::ServerConfig config_;  // the SSL object refers to the configuration's context
  std::chrono::milliseconds close_limit_;
  bool failed_ = false;  // OpenSSL forbids a close notification after a fatal error
};

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> tls_accept(tcp::socket socket, tls::ServerConfig config,
                                                            std::chrono::milliseconds close_limit) {
  BIO_METHOD* method = socket_method();
  SslPtr ssl(config && method != nullptr ? SSL_new(config->native_handle()) : nullptr);
  BIO* bio = ssl ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    co_return fail("could not prepare the TLS connection");
  }
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    BIO_free(bio);
    co_return tl::unexpected(io_error(ec));
  }
  SSL_set_bio(ssl.get(), bio, bio);
  // Record buffers exist only while a record is on its way. The wire takes every record whole, so a
  // write never stops halfway.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  // Clients often close without their close notification; that is an end of stream, not an attack on
  // a protocol that frames its own messages.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_accept_state(ssl.get());
  auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(ssl), bio, std::move(config), close_limit);
  if (auto done = co_await stream->handshake(); !done) {
    co_return tl::unexpected(std::move(done.error()));
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace harbek::server::http
