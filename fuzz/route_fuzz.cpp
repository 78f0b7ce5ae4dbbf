#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/identity.h"
#include "log.h"
#include "net/request.h"
#include "state/server_state.h"
#include "state/services.h"
#include "store/store.h"
#include "web/routes.h"

using namespace harbek::server;

namespace {

// One server for every input: a hub with mail on, so every branch of the route table is reachable. The
// voice service is a closed loopback port, so a clip request fails at once.
std::shared_ptr<ServerState> make_state() {
  harbek::log::install(harbek::log::Filter::single(harbek::log::Level::off));
  Config config = Config::defaults();
  config.hub.enabled = true;
  config.email.enabled = true;
  config.email.smtp_url = "smtp://relay.invalid";
  config.email.from = "server@relay.invalid";
  config.email.link_base = "https://chat.invalid";
  config.client_dir = "/nonexistent-client-dir";
  config.data_dir = "/nonexistent-data-dir";
  auto store = Store::in_memory(100);
  if (!store) {
    std::abort();
  }
  auto [state, watcher] = ServerState::create(std::move(config), ServerIdentity::generate(), std::nullopt, *store);
  static std::optional<WatchFlag::Watcher> kept;
  kept.emplace(std::move(watcher));
  http::VoiceService voice;
  voice.port = 1;
  voice.limit = std::chrono::milliseconds(200);
  state->services().set_voice_service(voice);
  return state;
}

bool known_status(std::string_view status) {
  for (const std::string_view s : {"200 OK", "204 No Content", "400 Bad Request", "404 Not Found",
                                   "405 Method Not Allowed", "500 Internal Server Error"}) {
    if (status == s) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Untrusted bytes as one request the connection host hands to the route table: the head up to its blank
// line, the rest as the POST body. Whatever the route answers has a known status, and a JSON answer with a
// body is one JSON object.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<ServerState> state = make_state();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = input.find("\r\n\r\n");
  const std::string head =
      end == std::string_view::npos ? std::string(input) + "\r\n\r\n" : std::string(input.substr(0, end + 4));
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 4);
  auto request = http::parse_request_head(head);
  if (!request) {
    return 0;
  }
  const std::string body(rest.substr(0, http::kMaxBodyBytes));
  boost::asio::io_context io;
  std::optional<http::Answer> answer;
  auto ask = [&]() -> boost::asio::awaitable<void> {
    answer = co_await http::route(state, *request, http::as_bytes(body), PeerAddress{"192.0.2.1", 1});
  };
  boost::asio::co_spawn(io, ask(), boost::asio::detached);
  io.run();
  if (!answer || !known_status(answer->status) || answer->content_type.empty()) {
    std::abort();
  }
  if (answer->content_type == "application/json" && !answer->body.empty()) {
    const auto parsed = nlohmann::json::parse(answer->body.begin(), answer->body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      std::abort();
    }
  }
  return 0;
}
