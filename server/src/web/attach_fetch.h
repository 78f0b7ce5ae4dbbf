#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "net/request.h"
#include "net/response.h"
#include "net/stream.h"

namespace harbek::server {
class ServerState;
class BlockingPool;
}  // namespace harbek::server

// POST /api/attach/fetch: a peer server fetches a blob that one of our users shared with it in a relayed
// direct message. It must prove its key with a signature over the body, that key must be the one pinned
// for the peer name it gives, and the blob must be shared with that peer in that thread and linked to the
// message it names.
namespace harbek::server::http {

inline constexpr std::size_t kMaxFetchBody = 4096;
// How far the signer's clock may be from ours, either way.
inline constexpr std::uint64_t kFetchClockSkewMs = 300000;
// The most peer names the pin table holds. Past it a new name is refused and every pin already made stays:
// dropping one would let the next request for that name pin any key.
inline constexpr std::uint64_t kMaxPinnedPeers = 10000;

// An answer with this status and a JSON refusal body.
struct FetchRefusal {
  std::string status;  // as it follows "HTTP/1.1 "
  std::uint64_t code = 0;
  std::string detail;
  bool operator==(const FetchRefusal&) const = default;
};

struct FetchBlob {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  bool operator==(const FetchBlob&) const = default;
};

struct FetchReply {
  using Refused = FetchRefusal;
  using Blob = FetchBlob;
  std::variant<Refused, Blob> value;

  static FetchReply refused(std::string_view status, std::uint64_t code, std::string_view detail);
  // One answer for a blob that does not exist, is not shared, not ready or damaged: a peer cannot tell them apart.
  static FetchReply not_found();
  bool operator==(const FetchReply&) const = default;
};

// A decimal u64 as the fetch's headers carry it; a leading '+' is accepted.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

// What a fetch asks for, once its body and signature have passed.
struct FetchRequest {
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 16> msg_id{};
  std::string peer;  // normalised host:port
  std::array<std::uint8_t, 32> server_id{};
};

// The checks that need nothing but the request, in their order: the body's size and fields, the
// X-Harbek-Server header, the signer's clock against `now_ms` and the signature.
std::variant<FetchRequest, FetchReply> read_fetch_request(const Request& request, std::span<const std::uint8_t> body,
                                                          std::uint64_t now_ms);

// Every check, the peer pin and the share and row look-ups included; a blob when all pass. A key is pinned
// for a new peer name only when a blob is shared with that name, within the pins one source address may
// make (`source_ip`) and the table's bound; a request refused before that leaves no pin.
boost::asio::awaitable<FetchReply> attach_fetch(std::shared_ptr<ServerState> state, const Request& request,
                                                std::span<const std::uint8_t> body, std::string source_ip);
boost::asio::awaitable<FetchReply> attach_fetch(std::shared_ptr<ServerState> state, const Request& request,
                                                std::span<const std::uint8_t> body, std::string source_ip,
                                                std::uint64_t now_ms);

// A refusal under the usual head; a blob under its own head naming its size and digest, then the file in
// 64 KiB reads on `files`. A file that fails after the head ends the connection with that error.
boost::asio::awaitable<Result<void>> write_fetch_reply(Stream& stream, const FetchReply& reply, HeadOnly head_only,
                                                       BlockingPool& files);

// The whole exchange the connection host hands over: the checks under the 10-second limit, the reply,
// then the stream shut down.
boost::asio::awaitable<Result<void>> serve_attach_fetch(std::shared_ptr<ServerState> state, Stream& stream,
                                                        const Request& request, std::span<const std::uint8_t> body,
                                                        std::string source_ip, HeadOnly head_only);

}  // namespace harbek::server::http
