/*
 * Answers another server's signed request for an attachment blob. serve_attach_fetch drives it:
 * attach_fetch decides on a FetchReply under a time limit, then write_fetch_reply sends the
 * refusal or streams the file. The decision runs from cheap to costly: read_fetch_request checks
 * form, clock and signature from memory, one job on the store's thread checks the peer's pinned
 * key, the share and the row, and a job on the file pool measures the blob. A granted reply holds
 * only a path, size and hash, so the file is not opened until the head has been sent.
 */
#include "web/attach_fetch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/blob_store.h"
#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "log.h"
#include "net/deadline.h"
#include "runtime/blocking_pool.h"
#include "state/abuse.h"
#include "state/server_state.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "web/fixed_bytes.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using core::limits::trim_unicode_whitespace;

constexpr std::string_view kTarget = "harbek_server::http";
// Bounds the decision only; serve_attach_fetch sends the reply outside this limit.
constexpr std::chrono::seconds kFetchLimit{10};
// Size of the one buffer a reply reuses, so memory per transfer stays the same however large the
// blob is.
constexpr std::size_t kFileRead = 64 * 1024;
// The only row state that attach_fetch serves.
constexpr std::uint8_t kLinked = 2;

const std::string_view kBadRequest = "400 Bad Request";
const std::string_view kUnauthorized = "401 Unauthorized";
const std::string_view kServerError = "500 Internal Server Error";

// What the store said about the peer and the blob, in the order it was asked.
struct Lookup {
  // The store job stops at the first stage that fails and returns it; logging and the HTTP reply
  // are left to the coroutine that awaited it.
  enum class Stage : std::uint8_t {
    peer_unreadable,
    key_changed,
    share_unreadable,
    not_shared,
    pins_from_source,
    pin_table_full,
    row_unreadable,
    no_row,
    found,
  };
  Stage stage = Stage::found;
  // Filled only for the stages where a store call failed; it goes to the log, not to the peer.
  std::string error;
  // Filled only for found.
  AttachmentRow row;
};

}  // namespace

// Copies both texts into owned strings, so a reply may outlive the temporaries it was built from.
FetchReply FetchReply::refused(std::string_view status, std::uint64_t code, std::string_view detail) {
  return FetchReply{Refused{std::string(status), code, std::string(detail)}};
}

// The same answer serves an unshared blob, a missing row, a wrong message id and a file that
// cannot be read, so the peer cannot tell these cases apart.
FetchReply FetchReply::not_found() { return refused("404 Not Found", 6, "no such attachment for this peer"); }

// Accepts one leading plus and then digits only: "+5" is 5, while "+", "++5", "-5" and the empty
// text give nothing.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap. With value 1844674407370955161 a
    // final 5 passes and gives UINT64_MAX; a final 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Returns the parsed request, or the reply to refuse it with. Faults in the body answer with code
// 8, a missing header with 3, and a header that is malformed, stale or wrongly signed with 4. The
// signature is checked last, after the cheaper tests have passed.
std::variant<FetchRequest, FetchReply> read_fetch_request(const Request& request, std::span<const std::uint8_t> body,
                                                          std::uint64_t now_ms) {
  // Comes before the JSON parser, so an oversized body is never parsed.
  if (body.size() > kMaxFetchBody) {
    return FetchReply::refused("413 Payload Too Large", 8,
                               "a fetch body may be at most " + std::to_string(kMaxFetchBody) + " bytes; this one is " +
                                   std::to_string(body.size()));
  }
  auto json = parse_json_body(body);
  if (!json) {
    return FetchReply::refused(kBadRequest, 8, json.error());
  }
  FetchRequest out;
  if (auto id = fixed_field<16>(*json, "id")) {
    out.id = *id;
  } else {
    return FetchReply::refused(kBadRequest, 8, "id must be 16 bytes, hex or base64");
  }
  if (auto thread = fixed_field<32>(*json, "thread")) {
    out.thread = *thread;
  } else {
    return FetchReply::refused(kBadRequest, 8, "thread must be 32 bytes, hex or base64");
  }
  if (auto msg_id = fixed_field<16>(*json, "msg_id")) {
    out.msg_id = *msg_id;
  } else {
    return FetchReply::refused(kBadRequest, 8, "msg_id must be 16 bytes, hex or base64");
  }
  if (!fixed_field<32>(*json, "to")) {
    return FetchReply::refused(kBadRequest, 8, "to must be a 32 byte fingerprint");
  }
  const auto peer_text = text_field(*json, "peer");
  // A missing field and a text that is not host:port both end as nullopt and share one refusal.
  auto peer = peer_text ? host_port(*peer_text) : std::nullopt;
  if (!peer) {
    return FetchReply::refused(kBadRequest, 8, "peer must be the requesting server's host:port");
  }
  out.peer = std::move(*peer);

  const auto header = request.header("x-harbek-server");
  if (!header) {
    return FetchReply::refused(kUnauthorized, 3, "a fetch needs an X-Harbek-Server header");
  }
  const auto first = header->find(':');
  // When there is no first colon, second takes its npos, so one test covers both missing. For
  // "ab:17:cd" first is 2 and second is 5, and the time is the two characters from index 3.
  const auto second = first == std::string_view::npos ? first : header->find(':', first + 1);
  if (second == std::string_view::npos) {
    return FetchReply::refused(kUnauthorized, 4, "X-Harbek-Server must be <server id hex>:<unix ms>:<signature hex>");
  }
  const auto server_id = fixed_hex<32>(trim_unicode_whitespace(header->substr(0, first)));
  if (!server_id) {
    return FetchReply::refused(kUnauthorized, 4, "the server id in X-Harbek-Server must be 32 bytes of hex");
  }
  out.server_id = *server_id;
  const auto signed_at = decimal_u64(trim_unicode_whitespace(header->substr(first + 1, second - first - 1)));
  if (!signed_at) {
    return FetchReply::refused(kUnauthorized, 4, "the time in X-Harbek-Server must be unix milliseconds");
  }
  const auto signature = fixed_hex<64>(trim_unicode_whitespace(header->substr(second + 1)));
  if (!signature) {
    return FetchReply::refused(kUnauthorized, 4, "the signature in X-Harbek-Server must be 64 bytes of hex");
  }
  // Subtracts the smaller from the larger because the values are unsigned: a request signed at
  // 1600 when the clock reads 1000 gives 600, where now minus signed would wrap to a huge number.
  // Clocks running ahead and behind are held to the same limit, and a skew equal to it passes.
  const std::uint64_t skew = now_ms > *signed_at ? now_ms - *signed_at : *signed_at - now_ms;
  if (skew > kFetchClockSkewMs) {
    log::warn(kTarget, "fetch refused: the request's timestamp is stale", {{"peer", out.peer}});
    return FetchReply::refused(kUnauthorized, 4,
                               "the request's timestamp is more than five minutes from this server's clock");
  }
  // Verifies over the body bytes as received, not the parsed fields, so the caller must pass them
  // unaltered. Success shows that the sender holds the key it names in the header; whether that
  // key belongs to the peer name is settled by the pin in attach_fetch.
  if (!core::crypto::verify_attach_fetch(*server_id, *signed_at, body, *signature)) {
    log::warn(kTarget, "fetch refused: the request signature did not verify", {{"peer", out.peer}});
    return FetchReply::refused(kUnauthorized, 4, "the request signature did not verify");
  }
  return out;
}

// Supplies the clock for the overload below. request and body are borrowed, so the caller must
// keep them alive while this is awaited.
asio::awaitable<FetchReply> attach_fetch(std::shared_ptr<ServerState> state, const Request& request,
                                         std::span<const std::uint8_t> body, std::string source_ip) {
  co_return co_await attach_fetch(std::move(state), request, body, std::move(source_ip), now_ms());
}

// now serves both the skew test and the time given to the pin, so one request is judged at a
// single moment.
asio::awaitable<FetchReply> attach_fetch(std::shared_ptr<ServerState> state, const Request& request,
                                         std::span<const std::uint8_t> body, std::string source_ip,
                                         std::uint64_t now) {
  auto read = read_fetch_request(request, body, now);
  if (auto* refusal = std::get_if<FetchReply>(&read)) {
    co_return std::move(*refusal);
  }
  const FetchRequest fetch = std::move(std::get<FetchRequest>(read));

  // A name already pinned is held to its key (and its last sight noted) before the share look-up. A new
  // name is pinned only once a blob is really shared with it: otherwise anyone could sign a refused request
  // for a peer's name and lock that peer out for good. The store's one thread runs this whole body between
  // any two other calls, so no other request pins the name in between.
  auto look_up = [fetch, now, &abuse = state->abuse(), source = source_ip](Store& store) {
    using Stage = Lookup::Stage;
    auto known = store.peers().peer_server(fetch.peer);
    if (!known) {
      return Lookup{Stage::peer_unreadable, known.error().message(), {}};
    }
    // Returns nothing when the name is held by this key, or else the Lookup that ends the job. It
    // is called at one of two points: before the share look-up for a known name, after it for a
    // new one.
    const auto pin = [&]() -> std::optional<Lookup> {
      auto pinned = store.peers().pin_peer_server(fetch.peer, fetch.server_id, now);
      if (!pinned) {
        return Lookup{Stage::peer_unreadable, pinned.error().message(), {}};
      }
      if (!*pinned) {
        return Lookup{Stage::key_changed, {}, {}};
      }
      return std::nullopt;
    };
    if (*known) {
      if (auto refused = pin()) {
        return std::move(*refused);
      }
    }
    // The blob id, thread and peer name must match together, so knowing an id is not enough.
    auto shared = store.peers().attachment_shared_with(fetch.id, fetch.thread, fetch.peer);
    if (!shared) {
      return Lookup{Stage::share_unreadable, shared.error().message(), {}};
    }
    if (!*shared) {
      return Lookup{Stage::not_shared, {}, {}};
    }
    if (!*known) {
      // Asked only for a new name with a blob shared to it, so pinned peers and refused requests
      // for other blobs do not reach this per-source check.
      if (!abuse.admit_peer_pin(source)) {
        return Lookup{Stage::pins_from_source, {}, {}};
      }
      auto pins = store.peers().peer_server_count();
      if (!pins) {
        return Lookup{Stage::peer_unreadable, pins.error().message(), {}};
      }
      // Only new names get here, so peers already pinned are still served when the table is full.
      if (*pins >= kMaxPinnedPeers) {
        return Lookup{Stage::pin_table_full, {}, {}};
      }
      if (auto refused = pin()) {
        return std::move(*refused);
      }
    }
    // Read in the same job as the share check, so no other store call can change the row between
    // the two.
    auto row = store.attachments().attachment_row(fetch.id);
    if (!row) {
      return Lookup{Stage::row_unreadable, row.error().message(), {}};
    }
    if (!*row) {
      return Lookup{Stage::no_row, {}, {}};
    }
    return Lookup{Stage::found, {}, std::move(**row)};
  };
  const Lookup found = co_await state->db().run(std::move(look_up));
  const std::string& peer = fetch.peer;
  // Each case except found ends the coroutine with a refusal. Store errors are logged with their
  // text, while the peer gets a fixed sentence.
  switch (found.stage) {
    case Lookup::Stage::peer_unreadable:
      log::error(kTarget, "fetch refused: the peer table could not be read", {{"error", found.error}, {"peer", peer}});
      co_return FetchReply::refused(kServerError, 8, "the server could not read its peer table");
    case Lookup::Stage::key_changed:
      log::warn(kTarget, "fetch refused: the peer's key changed since it was pinned",
                {{"peer", peer}, {"server_id", [&] { return core::crypto::to_hex(fetch.server_id); }}});
      co_return FetchReply::refused("403 Forbidden", 5, "this server has pinned a different key for that peer");
    case Lookup::Stage::share_unreadable:
      log::error(kTarget, "fetch refused: the share table could not be read", {{"error", found.error}, {"peer", peer}});
      co_return FetchReply::refused(kServerError, 8, "the server could not read its share table");
    case Lookup::Stage::not_shared:
      log::info(kTarget, "fetch refused: this blob was not shared with that peer", {{"peer", peer}});
      co_return FetchReply::not_found();
    case Lookup::Stage::pins_from_source:
      log::info(kTarget, "fetch refused: too many new peers from one address",
                {{"peer", peer}, {"address", source_ip}});
      co_return FetchReply::refused("429 Too Many Requests", 7,
                                    "too many new peers from this address; try again later");
    case Lookup::Stage::pin_table_full:
      log::warn(kTarget, "fetch refused: the peer table is full", {{"peer", peer}, {"pinned", kMaxPinnedPeers}});
      co_return FetchReply::refused("503 Service Unavailable", 9, "this server pins no more peers");
    case Lookup::Stage::row_unreadable:
      log::error(kTarget, "fetch refused: the attachment row could not be read", {{"error", found.error}, {"peer", peer}});
      co_return FetchReply::refused(kServerError, 8, "the server could not read the attachment row");
    case Lookup::Stage::no_row:
      co_return FetchReply::not_found();
    case Lookup::Stage::found:
      break;
  }
  const AttachmentRow& row = found.row;
  const std::uint64_t max_bytes = state->config().attachments.max_bytes;
  // message_id is tested for a value before it is dereferenced. The size must lie from 1 up to the
  // configured cap, both included, so a row with size 0 is treated as not found.
  if (row.state != kLinked || !row.message_id || *row.message_id != fetch.msg_id || row.size < 1 ||
      row.size > max_bytes) {
    log::info(kTarget, "fetch refused: the blob is not ready, not linked to that message, or over the cap",
              {{"peer", peer}, {"state", row.state}, {"linked", row.message_id.has_value()}});
    co_return FetchReply::not_found();
  }
  const std::filesystem::path data_dir = state->config().data_path();
  // The length is read on the file pool because disk access may block. The job holds its own
  // copies of the directory and id.
  auto measure = [data_dir, id = fetch.id] { return attachments::len(data_dir, id); };
  const auto on_disk = co_await state->file_pool().run(std::move(measure));
  if (!on_disk) {
    log::warn(kTarget, "fetch refused: the blob on disk could not be read",
              {{"peer", peer}, {"error", on_disk.error().message()}});
    co_return FetchReply::not_found();
  }
  // The row's size is sent as Content-Length before the file is read. If the row said 1000 and the
  // file held 900, the peer would be left waiting for 100 bytes that never come.
  if (*on_disk != row.size) {
    log::warn(kTarget, "fetch refused: the blob on disk is not the length its row names",
              {{"peer", peer}, {"on_disk", *on_disk}, {"declared", row.size}});
    co_return FetchReply::not_found();
  }
  log::info(kTarget, "serving a relayed attachment", {{"peer", peer}, {"size", row.size}});
  co_return FetchReply{FetchReply::Blob{attachments::path_for(data_dir, fetch.id), row.size, row.sha256}};
}

// An error result means the peer may hold a partial reply: once the 200 head has gone out, a
// failed open or read can no longer be turned into an HTTP refusal.
asio::awaitable<Result<void>> write_fetch_reply(Stream& stream, const FetchReply& reply, HeadOnly head_only,
                                                BlockingPool& files) {
  if (const auto* refused = std::get_if<FetchReply::Refused>(&reply.value)) {
    const std::string body = json_error_body(refused->code, refused->detail);
    co_return co_await write_response(stream, refused->status, json_type(), as_bytes(body), head_only);
  }
  const auto& blob = std::get<FetchReply::Blob>(reply.value);
  const std::string size = std::to_string(blob.size);
  // The head is written out here because the body follows in pieces. The hash is the one stored in
  // the row; it is not computed again from the file.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + size +
                           "\r\nCache-Control: no-store\r\nX-Harbek-Size: " + size +
                           "\r\nX-Harbek-Sha256: " + core::crypto::to_hex(blob.sha256) + "\r\nConnection: close\r\n\r\n";
  const std::array<std::span<const std::uint8_t>, 1> head_parts{as_bytes(head)};
  if (auto written = co_await stream.write(head_parts); !written) {
    co_return written;
  }
  // A head-only request gets the same headers, including the full length, and the file is never
  // opened.
  if (head_only == HeadOnly::yes) {
    co_return Result<void>{};
  }
  auto open = [path = blob.path] { return attachments::ReadableFile::open(path); };
  auto file = co_await files.run(std::move(open));
  HARBEK_CO_CHECK(file, "opening " + blob.path.string());
  // The file and the one buffer are shared with the pool's thread, one read at a time.
  struct Reading {
    attachments::ReadableFile file;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kFileRead);
  };
  auto reading = std::make_shared<Reading>(Reading{std::move(*file)});
  while (true) {
    // The job holds its own reference to reading, so the file and buffer stay alive for the pool's
    // thread even if this coroutine is destroyed during a read.
    auto read_once = [reading] { return reading->file.read(reading->buffer); };
    auto n = co_await files.run(std::move(read_once));
    HARBEK_CO_CHECK(n, "reading " + blob.path.string());
    // Zero bytes marks the end of the file. With full reads, a blob of 150000 bytes takes 65536,
    // 65536, 18928 and then 0.
    if (*n == 0) {
      co_return Result<void>{};
    }
    // Sends only the part just filled, since the rest of the buffer still holds bytes from an
    // earlier read. The write is awaited before the next read overwrites the buffer.
    const std::array<std::span<const std::uint8_t>, 1> parts{std::span(reading->buffer).first(*n)};
    if (auto written = co_await stream.write(parts); !written) {
      co_return written;
    }
  }
}

// Decides, replies and then closes the stream. The shutdown follows a failed write too, and the
// result returned is that of the write.
asio::awaitable<Result<void>> serve_attach_fetch(std::shared_ptr<ServerState> state, Stream& stream,
                                                 const Request& request, std::span<const std::uint8_t> body,
                                                 std::string source_ip, HeadOnly head_only) {
  // state is copied rather than moved because its file pool is needed below for the reply.
  auto decided = co_await net::within(kFetchLimit, attach_fetch(state, request, body, std::move(source_ip)));
  // An empty decided means the limit ran out, and the peer still gets a proper 504 reply.
  const FetchReply reply =
      decided ? std::move(*decided) : FetchReply::refused("504 Gateway Timeout", 8, "the fetch did not finish in time");
  auto written = co_await write_fetch_reply(stream, reply, head_only, state->file_pool());
  co_await stream.shutdown();
  co_return written;
}

}  // namespace harbek::server::http
