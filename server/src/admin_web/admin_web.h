#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "admin_web/gates.h"
#include "admin_web/response.h"
#include "admin_web/runner.h"
#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "error.h"
#include "net/permits.h"
#include "session/session.h"
#include "session/token_bucket.h"
#include "state/watch_flag.h"
#include "sync.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {
class Stream;
struct Request;
}  // namespace harbek::server::http

// The hub's admin panel: a second HTTP/1.1 listener of one request per connection, for administrators on
// private addresses who sign in with the server's admin password.
namespace harbek::server::admin_web {

// The panel's own key pair, derived anew at every start from the server identity and never written.
struct PanelIdentity {
  static constexpr std::string_view kLabel = "harbek-admin-panel-identity-v1";

  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> sign_pub{};
  std::array<std::uint8_t, 32> x25519_pub{};

  static PanelIdentity derive(const ServerIdentity& server);
  // The two public keys; never the seed.
  std::string debug_text() const;
};

// The signed-in session a request carries: the SHA-256 of its token and its end (Unix ms).
struct PanelSession {
  std::array<std::uint8_t, 32> token_hash{};
  std::uint64_t expires_at = 0;
};

// Login attempts: five per peer address (an IPv6 peer counted by its /64), then one every twelve seconds.
// On top, a budget across all addresses: an address that has tried lately spends a part of it with each
// attempt and waits once it is spent, while one without a record still gets its attempt (whose failure
// then spends a part). And seats at the derivation, so a flood cannot queue there without end: one address
// prefix holds at most one of them, and one is kept for the few addresses that signed in last, which the
// budget does not stop either.
class LoginLimiter {
 public:
  static constexpr double kBurst = 5;
  static constexpr double kPerSecond = 1.0 / 12;
  static constexpr double kFailureBurst = 20;
  static constexpr double kFailuresPerSecond = 1.0 / 3;
  // Past this many addresses, the idle full buckets go.
  static constexpr std::size_t kPruneAbove = 256;
  // Logins at the derivation gate, the one being derived included.
  static constexpr std::size_t kMostAtGate = 8;
  // Of those, the seats only a remembered address may take, and how many addresses are remembered.
  static constexpr std::size_t kKeptSeats = 1;
  static constexpr std::size_t kRemembered = 4;

  // A login's place at the derivation gate; leaving is dropping it.
  class Seat {
   public:
    Seat(LoginLimiter& limiter, std::optional<std::string> prefix) : limiter_(&limiter), prefix_(std::move(prefix)) {}
    Seat(Seat&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), prefix_(std::move(other.prefix_)) {}
    Seat& operator=(Seat&&) = delete;
    ~Seat() {
      if (limiter_ != nullptr) {
        limiter_->leave(prefix_);
      }
    }
    // A kept seat goes to the front of the line at the gate: it is there so its login need not wait out
    // the flood's derivations.
    bool kept() const { return !prefix_; }

   private:
    LoginLimiter* limiter_;
    // The prefix an open seat holds; none for a kept seat.
    std::optional<std::string> prefix_;
  };

  explicit LoginLimiter(std::size_t most_at_gate = kMostAtGate);

  // Whether an attempt may go on, and whether it already spent its part of the budget of all addresses.
  struct Admission {
    bool admitted = false;
    bool spent_budget = false;
    explicit operator bool() const { return admitted; }
  };

  // A seat at the gate for `ip`, or none when its prefix holds one already or every seat it may take is
  // taken. A remembered address takes a kept seat while one is free.
  std::optional<Seat> take_seat(const std::string& ip);
  // Takes one attempt for `ip` when its address has one and, for an address with a record that is not
  // remembered, a part of the budget when there is one. A refusal for the budget still counts against the
  // address.
  Admission try_take(const std::string& ip, MonoTime now);
  // A wrong password, or a login turned away at the gate, of an attempt that did not spend a part of the
  // budget spends one now.
  void failed(const Admission& attempt, MonoTime now);
  // A success clears the address's record and remembers the address.
  void signed_in(const std::string& ip);
  std::size_t size() const;

 private:
  void leave(const std::optional<std::string>& prefix);
  bool remembered(const std::string& key) const HARBEK_REQUIRES(mutex_);

  const std::size_t open_seats_;
  mutable Mutex mutex_;
  std::map<std::string, TokenBucket, std::less<>> buckets_ HARBEK_GUARDED_BY(mutex_);
  TokenBucket failures_ HARBEK_GUARDED_BY(mutex_){kFailuresPerSecond, kFailureBurst, MonoTime{}};
  // The prefixes holding an open seat, and the kept seats taken.
  std::set<std::string, std::less<>> seated_ HARBEK_GUARDED_BY(mutex_);
  std::size_t kept_taken_ HARBEK_GUARDED_BY(mutex_) = 0;
  // The address keys of the latest successes, the latest first.
  std::deque<std::string> remembered_ HARBEK_GUARDED_BY(mutex_);
};

// Recovery mails sent from the panel: one a minute for each panel session, keyed by the hash of its token.
class RecoveryLimit {
 public:
  static constexpr double kBurst = 1;
  static constexpr double kPerSecond = 1.0 / 60;
  // Past this many sessions, the idle full buckets go before a new one is made.
  static constexpr std::size_t kPruneAbove = 64;

  // Takes the key's mail when it has one.
  bool try_take(const std::array<std::uint8_t, 32>& key, MonoTime now);
  std::size_t size() const;

 private:
  mutable Mutex mutex_;
  std::map<std::array<std::uint8_t, 32>, TokenBucket> buckets_ HARBEK_GUARDED_BY(mutex_);
};

// The limits of one connection; tests shorten the times.
struct PanelLimits {
  std::size_t connections = 32;
  std::size_t logins_at_gate = LoginLimiter::kMostAtGate;
  std::chrono::milliseconds handshake{20'000};
  std::chrono::milliseconds head{20'000};
  std::chrono::milliseconds body{20'000};
  // A failing accept (out of descriptors, say) waits this long before the next, so it cannot spin a core.
  std::chrono::milliseconds accept_pause{100};
  // A probe of a managed server, and a whole read or change over a management link.
  std::chrono::milliseconds probe{6'000};
  std::chrono::milliseconds manage{12'000};
  // Each call to the tunnel and DNS provider.
  std::chrono::milliseconds provider{20'000};
};

inline constexpr std::size_t kMaxPanelBody = 16384;

// The panel service, one per process, shared by the accept loop and every connection. Only the limiter's
// contents and the gates change after it is built.
class AdminWeb {
 public:
  struct Options {
    PanelLimits limits;
    // Argon2id in production; tests and the fuzzer pass a cheap one.
    DeriveVerifier derive;
    // Runs the provisioning command; tests shorten its limits.
    CommandRunner runner;
    // Which peer addresses may connect: `peer_allowed` unless a test stands a loopback address in for a
    // public one.
    std::function<bool(std::string_view ip)> peer_check;
  };

  // Closes the container runs a restart interrupted, loads the panel's own certificate pair when one is
  // configured and derives the panel identity. The only error is a pair that cannot be loaded.
  static boost::asio::awaitable<Result<std::shared_ptr<AdminWeb>>> create(std::shared_ptr<ServerState> state,
                                                                          AdminWebSection section,
                                                                          Options options = {});

  ServerState& state() const { return *state_; }
  const std::shared_ptr<ServerState>& shared_state() const { return state_; }
  const AdminWebSection& config() const { return config_; }
  // Null: the panel serves plain TCP.
  const tls::ServerConfig& tls() const { return tls_; }
  bool secure() const { return tls_ != nullptr; }
  const PanelIdentity& identity() const { return identity_; }
  const PanelLimits& limits() const { return limits_; }
  const DeriveVerifier& derive() const { return derive_; }
  LoginLimiter& login_limiter() { return limiter_; }
  // Every password derivation of the panel passes here: one at a time, on the blocking pool.
  FifoGate& derivation_gate() { return gate_; }
  ProvisionGate& provision_gate() { return provision_; }
  const CommandRunner& runner() const { return runner_; }
  std::chrono::milliseconds provider_deadline() const { return limits_.provider; }
  RecoveryLimit& recovery_limit() { return recovery_; }
  // Whether a peer at `ip` may connect at all.
  bool admits(std::string_view ip) const;

  AdminWeb(std::shared_ptr<ServerState> state, AdminWebSection section, tls::ServerConfig tls, PanelIdentity identity,
           Options options);
  AdminWeb(const AdminWeb&) = delete;
  AdminWeb& operator=(const AdminWeb&) = delete;

 private:
  const std::shared_ptr<ServerState> state_;
  const AdminWebSection config_;
  const tls::ServerConfig tls_;
  const PanelIdentity identity_;
  const PanelLimits limits_;
  const DeriveVerifier derive_;
  LoginLimiter limiter_;
  FifoGate gate_;
  ProvisionGate provision_;
  const CommandRunner runner_;
  RecoveryLimit recovery_;
  const std::function<bool(std::string_view ip)> peer_check_;
};

// The verifier of a password under a salt with Argon2id.
Result<Verifier> argon2_verifier(std::string_view password, const Salt& salt);

// Accepts until the shutdown flag rises. A peer the panel does not admit is closed at once, without a permit
// or a handshake; past the connection limit a plain connection gets the raw 503 and a TLS one is closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<AdminWeb> web,
                                   WatchFlag::Watcher shutdown);

// One accepted connection: no-delay, the TLS handshake when the panel has a pair, then `handle_io`.
boost::asio::awaitable<void> serve_connection(http::Permit permit, boost::asio::ip::tcp::socket socket,
                                              PeerAddress peer, std::shared_ptr<AdminWeb> web);

// One request and its one answer on a plain or TLS stream, from a peer already admitted. The only error is
// an answer that could not be written.
boost::asio::awaitable<Result<void>> handle_io(AdminWeb& web, http::Stream& stream, PeerAddress peer);

// The body a request declares, or the answer that refuses it.
boost::asio::awaitable<tl::expected<std::vector<std::uint8_t>, Response>> read_body(
    http::Stream& stream, const http::Request& request, std::chrono::milliseconds limit);

// The answer of a connection past the limit, written without reading anything.
boost::asio::awaitable<void> refuse_busy(boost::asio::ip::tcp::socket socket);
inline constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
    "Connection: close\r\nRetry-After: 1\r\n\r\ntoo many connections";

// Loopback, private, link-local and shared (carrier-grade) addresses; an IPv4-mapped address as its IPv4.
bool peer_allowed(std::string_view ip);

// The head of an answer: the fixed lines, then the answer's own headers.
std::string response_head(const Response& response);
// Writes the answer (without its body for HEAD) and ends the sending side.
boost::asio::awaitable<Result<void>> write_response(http::Stream& stream, const Response& response, bool head_only);

}  // namespace harbek::server::admin_web
