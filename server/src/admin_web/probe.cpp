/*
 * Asks a managed server for its info page over HTTPS and turns what comes back into one JSON
 * result object. The request is opened and timed up to the arrival of the head, the body is read
 * under a byte limit, and status, body and time then go to `probe_answer`, which decides `ok`. One
 * handler takes the address from the request body; the other takes it from a saved row and writes
 * the outcome back there. An address that cannot be asked is an error value, not a result object,
 * and both handlers turn it into the shorter refusal object.
 */
#include "admin_web/probe.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "admin_web/servers.h"
#include "log.h"
#include "net/https_client.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "harbek_server::admin_web::servers";
// Pairs of the key in the result and the member read from the answer. Only the first differs:
// `certificate_fingerprint` is handed on as `fingerprint`.
constexpr std::string_view kAnswerFields[][2] = {{"fingerprint", "certificate_fingerprint"},
                                                 {"join_password", "join_password"},
                                                 {"name", "name"},
                                                 {"proto", "proto"},
                                                 {"server_id", "server_id"}};

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

json refusal_object(const std::string& detail) { return json{{"detail", detail}, {"ok", false}}; }

// The body of an answer, read under the client's limit and held to `kProbeBodyLimit`.
boost::asio::awaitable<Read<std::vector<std::uint8_t>>> read_probe_body(net::ReplyStream& reply) {
  const auto over = [] {
    return tl::unexpected("it is over the " + std::to_string(kProbeBodyLimit) + "-byte limit");
  };
  // A declared length over the limit is refused before a single piece is read. A missing or
  // unreadable length is no error, because the loop below counts the bytes that really arrive.
  if (const auto length = reply.head().header("content-length")) {
    const auto announced = parse_decimal(*length);
    if (announced && *announced > kProbeBodyLimit) {
      co_return over();
    }
  }
  std::vector<std::uint8_t> body;
  while (true) {
    auto piece = co_await reply.next_piece();
    if (!piece) {
      co_return tl::unexpected(error_text(piece.error()));
    }
    // An empty piece marks the end, so an empty body is a success with no bytes.
    if (piece->empty()) {
      co_return body;
    }
    // The body never grows past the limit, so this subtraction cannot wrap. With 1048000 bytes
    // held, a piece of 576 still fits and one of 577 is refused.
    if (piece->size() > kProbeBodyLimit - body.size()) {
      co_return over();
    }
    body.insert(body.end(), piece->begin(), piece->end());
  }
}

}  // namespace

json probe_answer(unsigned status, const Read<std::span<const std::uint8_t>>& body, std::uint64_t elapsed_ms) {
  json result{{"elapsed_ms", elapsed_ms}, {"ok", false}, {"status", status}};
  if (!body) {
    result["detail"] = "the response body could not be read: " + body.error();
    return result;
  }
  // The body's content is looked at for a 200 alone; another status is reported by its number.
  if (status != 200) {
    result["detail"] = "the server answered " + std::to_string(status);
    return result;
  }
  // The last argument turns parse exceptions off, so bad input comes back as a discarded value.
  const json parsed = json::parse(body->begin(), body->end(), nullptr, false);
  if (parsed.is_discarded()) {
    result["detail"] = "the answer was not JSON; this may not be a Harbek server";
    return result;
  }
  result["ok"] = true;
  result["detail"] = "answered in " + std::to_string(elapsed_ms) + " ms";
  // On success each key is present; it is null when the answer lacks the member or is JSON but not
  // an object.
  for (const auto& [key, member] : kAnswerFields) {
    json value = nullptr;
    if (parsed.is_object()) {
      if (const auto found = parsed.find(member); found != parsed.end()) {
        value = *found;
      }
    }
    result[std::string(key)] = std::move(value);
  }
  return result;
}

boost::asio::awaitable<Read<json>> probe(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto checked = check_host(host);
  if (!checked) {
    co_return tl::unexpected(std::move(checked.error()));
  }
  if (port == 0) {
    co_return tl::unexpected(std::string("a port is required"));
  }
  const std::string address = host + ":" + std::to_string(port);
  net::ClientOptions options;
  options.deadline = limit;
  options.trust = net::Trust::any_certificate();
  options.body_limit = kProbeBodyLimit;
  auto client = net::HttpsClient::create(std::move(options));
  if (!client) {
    co_return tl::unexpected("could not build the probe: " + error_text(client.error()));
  }
  net::HttpRequest request;
  request.url = "https://" + address + "/api/info";
  const auto start = std::chrono::steady_clock::now();
  auto reply = co_await client->open(std::move(request));
  // Taken before the body is read, so a slow body does not count towards the time.
  const std::uint64_t elapsed = ms_since(start);
  // A server that cannot be reached is still a result, not an error; it has no `status`, since no
  // head came.
  if (!reply) {
    co_return json{{"detail", "could not reach " + address + ": " + error_text(reply.error())},
                   {"elapsed_ms", elapsed},
                   {"ok", false}};
  }
  const auto body = co_await read_probe_body(*reply);
  if (!body) {
    co_return probe_answer(reply->head().status, tl::unexpected(body.error()), elapsed);
  }
  co_return probe_answer(reply->head().status, std::span<const std::uint8_t>(*body), elapsed);
}

boost::asio::awaitable<Response> probe_address(const Call& call) {
  auto target = parse_server_target(call.body);
  if (!target) {
    co_return text(400, target.error());
  }
  auto result = co_await probe(std::move(target->host), target->port, call.web.limits().probe);
  co_return json_ok(result ? *result : refusal_object(result.error()));
}

boost::asio::awaitable<Response> probe_saved(const Call& call) {
  auto row = co_await server_or_404(call.web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  auto result = co_await probe(row->host, row->port, call.web.limits().probe);
  // Read after the probe, so the row holds the time the outcome was known.
  const std::uint64_t checked_at = now_ms();
  const json answer = result ? *result : refusal_object(result.error());
  const bool ok = answer.value("ok", json()) == json(true);
  const json detail = answer.value("detail", json());
  // The closure owns copies of what it writes, and a detail that is not a string is stored as
  // empty text.
  auto record = [id = row->id, ok, detail = detail.is_string() ? detail.get<std::string>() : std::string(),
                 checked_at](Store& store) { return store.admin().admin_server_record(id, ok, detail, checked_at); };
  auto recorded = co_await call.web.state().db().run(std::move(record));
  // A failed write is only logged; the caller still gets the probe's answer.
  if (!recorded) {
    log::warn(kTarget, "admin panel could not record a probe",
              {{"error", error_text(recorded.error())}, {"server", row->id}});
  }
  co_return json_ok(answer);
}

}  // namespace harbek::server::admin_web
