#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "crypto.h"
#include "error.h"
#include "frame/frame.h"
#include "net/stream.h"
#include "net/ws_client.h"

// A complete control-plane client that drives a running server over the same wire as a real client: the
// self-test's hands.
namespace harbek::server::selftest {

namespace ws = net::ws;

using Duration = std::chrono::steady_clock::duration;
using Bytes = std::vector<std::uint8_t>;
using FramePredicate = std::function<bool(const core::Frame&)>;

// The client's copy of the server's WELCOME (its message of the day is not kept).
struct Welcome {
  std::string name;
  std::optional<core::StreamCapability> stream;
  core::Bytes32 server_id{};
  core::Bytes32 sign_pub{};
  std::uint64_t proto = 0;
  core::Bytes16 salt{};
  core::Bytes32 nonce{};
  std::uint64_t voice_port = 0;
  bool needs_join = false;
};

// The client's copy of AUTH_OK (the tier colours are not kept).
struct AuthOk {
  std::uint32_t user_id = 0;
  std::uint64_t role = 0;
  core::Bytes32 session_media_token{};
  std::vector<core::Channel> channels;
  std::vector<core::Member> members;
  std::vector<core::KeyBlob> keys;
  std::uint64_t server_time = 0;  // Unix ms
  std::optional<std::string> account;
  std::optional<core::Bytes32> custodian_pub;
};

// Whether IDENT_SET carries an identity proof.
enum class IdentProof : std::uint8_t { omit, sign };

// The close frame the server sent: its status and reason, none when it carried no status.
struct ServerClose {
  std::optional<std::uint16_t> code;
  std::string reason;
};

class TestClient {
 public:
  // The leading byte that marks a media datagram inside a binary WebSocket message.
  static constexpr std::uint8_t kMediaEnvelope = 0x01;

  // TLS to the control port trusting only `cert_pem`, then the control WebSocket through a fixed upgrade
  // that names `host` in its Host header.
  static boost::asio::awaitable<Result<TestClient>> connect_tls(boost::asio::ip::tcp::endpoint control,
                                                                std::string cert_pem, std::string server_name,
                                                                std::string host = "localhost");
  // The same upgrade over a stream already open to the control port.
  static boost::asio::awaitable<Result<TestClient>> upgrade(std::unique_ptr<http::Stream> stream,
                                                            boost::asio::ip::udp::endpoint media_addr,
                                                            std::string host = "localhost");

  TestClient(TestClient&&) noexcept;
  TestClient& operator=(TestClient&&) noexcept;
  ~TestClient();

  // HELLO, then the first frame within 5 seconds must be WELCOME.
  boost::asio::awaitable<Result<Welcome>> handshake(std::string client_name);
  // Proofs over the WELCOME nonce; none waits for an answer.
  boost::asio::awaitable<Result<void>> send_join_proof(std::string password);
  boost::asio::awaitable<Result<void>> send_admin_proof(std::string password);
  boost::asio::awaitable<Result<void>> send_invite_proof(core::Bytes32 token);

  // IDENT_SET claiming the given keys; a proof is always signed with this client's own seed, so a check
  // can present a proof made by a key other than the one claimed.
  Result<core::Frame> ident_set_frame(std::string_view display_name, const core::Bytes32& ed25519_public,
                                      const core::Bytes32& x25519_public, IdentProof proof) const;
  // Sends that frame and gives the first AUTH_OK or ERROR within 10 seconds (recording AUTH_OK).
  boost::asio::awaitable<Result<core::Frame>> claim_identity(std::string display_name, core::Bytes32 ed25519_public,
                                                             core::Bytes32 x25519_public, IdentProof proof);
  // Claims this client's own keys with a proof; anything but AUTH_OK fails.
  boost::asio::awaitable<Result<AuthOk>> identify(std::string display_name);
  // HELLO, JOIN_AUTH when the server asks for it, IDENT_SET.
  boost::asio::awaitable<Result<AuthOk>> join(std::string name, std::optional<std::string> join_password);
  // HELLO, JOIN_AUTH with the invite token, IDENT_SET.
  boost::asio::awaitable<Result<AuthOk>> join_with_invite(std::string name, core::Bytes32 token);

  boost::asio::awaitable<Result<void>> send(const core::Frame& frame);
  boost::asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes);

  // Waits at most `limit` for the next WebSocket message and files it; false once the connection closed.
  boost::asio::awaitable<Result<bool>> pump(Duration limit);
  // Takes the oldest matching frame from the inbox, reading more for at most `limit`; frames that do not
  // match stay queued in arrival order. None when the limit passed or the connection closed.
  boost::asio::awaitable<Result<std::optional<core::Frame>>> wait_for(Duration limit, FramePredicate matches);
  boost::asio::awaitable<Result<bool>> wait_for_error(Duration limit, std::uint64_t code);
  // Every queued frame, oldest first.
  std::vector<core::Frame> drain();

  core::crypto::PublicKey signing_public() const;
  core::crypto::PublicKey x25519_public() const;

  // Sends a bind datagram with the session's proof to `media_addr` and expects a Pong within 3 seconds.
  boost::asio::awaitable<Result<void>> bind_media();
  boost::asio::awaitable<Result<void>> send_media_udp(std::span<const std::uint8_t> datagram);
  // Closes the UDP socket without a word to the server, as a changed network or a lost NAT mapping ends it.
  void lose_media_socket() { udp_.reset(); }
  boost::asio::awaitable<Result<std::optional<Bytes>>> recv_udp(Duration limit);
  // A media datagram wrapped in the control WebSocket (a leading 0x01 byte).
  boost::asio::awaitable<Result<void>> send_media_ws(std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<Result<std::optional<Bytes>>> next_media(Duration limit);
  static Result<Bytes> build_media_frame(const core::crypto::Key32& key, std::uint8_t kind, std::uint16_t channel,
                                         std::uint32_t sender, std::uint16_t epoch, std::uint32_t seq,
                                         std::span<const std::uint8_t> plaintext);

  const std::optional<Welcome>& welcome() const { return welcome_; }
  // Set once the server's close frame has arrived.
  const std::optional<ServerClose>& server_close() const { return server_close_; }
  // The server's pings this client has answered (while pumping).
  std::size_t pings_answered() const { return pings_answered_; }
  const std::optional<AuthOk>& auth() const { return auth_; }
  bool media_bound() const { return udp_ != nullptr; }
  std::size_t queued_media() const { return media_inbox_.size(); }

  // Where UDP media goes: the control address until the caller names the server's media address.
  boost::asio::ip::udp::endpoint media_addr;
  // This client's keys, fresh at connect; a check may replace them before the handshake.
  core::crypto::Seed seed{};
  core::crypto::Key32 x25519_secret{};
  // Declared in HELLO: whether this client shows the "looking" status as it is.
  bool understands_looking = false;
  // The verifier a password proof is made with; Argon2id, as every client derives it, when empty. A test that is
  // not about the derivation gives the cheap one its server's verifiers were made with.
  std::function<Result<core::crypto::Key32>(std::string_view password, const core::crypto::Salt& salt)> derive;

 private:
  TestClient(std::unique_ptr<http::Stream> stream, boost::asio::ip::udp::endpoint media_addr);

  // Which salt a proof over the WELCOME nonce derives its key with.
  enum class ProofSalt : std::uint8_t { welcome, admin };

  std::optional<core::Frame> take_first(const FramePredicate& matches);
  Result<core::crypto::Hash32> nonce_proof(std::span<const std::uint8_t> secret, ProofSalt which) const;
  // Pumps until `ready` holds (checked before each read and after it), the limit passes or the
  // connection closes; gives whether `ready` held.
  boost::asio::awaitable<Result<bool>> pump_until(Duration limit, const std::function<bool()>& ready);
  boost::asio::awaitable<Result<void>> send_message(ws::Opcode opcode, std::span<const std::uint8_t> payload);

  std::unique_ptr<http::Stream> stream_;
  // Kept for the client's life: a pump is started for nearly every frame, and a buffer in its frame made each
  // start allocate and clear 16 KiB.
  std::vector<std::uint8_t> read_buffer_ = std::vector<std::uint8_t>(16 * 1024);
  ws::ServerFrameReader reader_;
  std::unique_ptr<boost::asio::ip::udp::socket> udp_;
  std::deque<core::Frame> inbox_;
  std::deque<Bytes> media_inbox_;
  std::optional<Welcome> welcome_;
  std::optional<AuthOk> auth_;
  std::optional<ServerClose> server_close_;
  std::size_t pings_answered_ = 0;
};

}  // namespace harbek::server::selftest
