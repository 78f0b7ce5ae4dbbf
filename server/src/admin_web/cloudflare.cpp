/*
 * Publishes a hostname through a Cloudflare tunnel, as an ingress rule plus a proxied CNAME, and
 * takes both away again. The two flows at the end work against the abstract `Tunnel`: they read
 * the configuration, edit a copy with the pure ingress functions, write it back, check the
 * configuration that comes back, and touch DNS last. `CloudflareHttp` carries those steps over
 * HTTPS through one request routine, while separate readers turn the JSON answers into values. The
 * configuration read at the start stays unmodified throughout, because it is what a failed later
 * step writes back.
 */
#include "admin_web/cloudflare.h"

#include <utility>

#include "admin_web/response.h"
#include "config/text.h"
#include "net/https_client.h"
#include "store/admin.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using config_text::trim;

// The start of the service of a rule that answers with a fixed status, for example
// "http_status:404".
constexpr std::string_view kCatchAllPrefix = "http_status:";

// Null means either that `value` is no object or that the key is missing, so lookups can be
// chained through JSON of unknown shape without an exception. A key that holds a JSON null still
// gives a pointer. The pointer aims into `value` and must not outlive it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Borrows the string inside `value` without copying it; a member of another type, such as a number
// or null, counts as absent.
const std::string* text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The comparison is exact and case-sensitive: a rule for "*.example.com" does not name
// "a.example.com". A rule without a hostname never matches.
bool names_host(const json& rule, std::string_view hostname) {
  const std::string* host = text_member(rule, "hostname");
  return host != nullptr && *host == hostname;
}

// The hostname member must be missing altogether; one that is present but empty or null makes the
// rule an ordinary one.
bool is_catch_all(const json& rule) {
  const std::string* service = text_member(rule, "service");
  return member(rule, "hostname") == nullptr && service != nullptr && service->starts_with(kCatchAllPrefix);
}

// The rule list of a configuration: none when it has none, the refusal when it is no list.
Provided<json> ingress_of(const json& config) {
  if (!config.is_object()) {
    return tl::unexpected(std::string("the tunnel configuration is not an object"));
  }
  const json* ingress = member(config, "ingress");
  // A missing list is treated as an empty one so that a first rule can be added; a list that is
  // present as null falls to the refusal below.
  if (ingress == nullptr) {
    return json::array();
  }
  if (!ingress->is_array()) {
    return tl::unexpected(std::string("the tunnel configuration's ingress is not a list"));
  }
  return *ingress;
}

// A DNS name may be written with its root dot, so "a.example.com." and "a.example.com" have to
// compare equal.
std::string trailing_dots_removed(std::string_view text) {
  while (text.ends_with('.')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The saved configuration written back; none when that worked, else its error.
asio::awaitable<std::optional<std::string>> restore(Tunnel& tunnel, const json& saved) {
  // The sense is the reverse of `Provided`: a value in the result is the error, so in the callers
  // a true `restored` means that restoring failed.
  auto put = co_await tunnel.put_configuration(saved);
  if (!put) {
    co_return std::move(put.error());
  }
  co_return std::nullopt;
}

// The text brings its own separator because it is appended straight into a sentence; zero adds
// nothing.
std::string count_part(std::size_t removed) {
  if (removed == 0) {
    return "";
  }
  if (removed == 1) {
    return "; one record of that name had already been removed";
  }
  return "; " + std::to_string(removed) + " records of that name had already been removed";
}

}  // namespace

// Built on `dns_records`, so it works for any implementation of the interface. Callers have two
// levels to test: an error means the lookup failed, an empty optional means the name has no
// record.
asio::awaitable<Provided<std::optional<DnsRecord>>> Tunnel::dns_record(std::string name) {
  auto records = co_await dns_records(std::move(name));
  if (!records) {
    co_return tl::unexpected(std::move(records.error()));
  }
  if (records->empty()) {
    co_return std::optional<DnsRecord>{};
  }
  co_return std::optional<DnsRecord>(std::move(records->front()));
}

// The ids are trimmed because they are pasted into URL paths, where stray blanks from the
// configuration would spoil the address.
CloudflareHttp::CloudflareHttp(std::unique_ptr<net::HttpsClient> client, std::string token,
                               const CloudflareSection& section)
    : client_(std::move(client)),
      token_(std::move(token)),
      api_root_(section.api_root()),
      account_id_(trim(section.account_id)),
      zone_id_(trim(section.zone_id)),
      tunnel_id_(trim(section.tunnel_id)) {}

// Defined here because the header only declares `HttpsClient`, and the `unique_ptr` needs the
// complete type to delete it.
CloudflareHttp::~CloudflareHttp() = default;

Provided<std::unique_ptr<CloudflareHttp>> CloudflareHttp::create(const CloudflareSection& section, std::string token,
                                                                 std::chrono::milliseconds deadline) {
  net::ClientOptions options;
  options.deadline = deadline;
  options.trust = net::Trust::system_roots();
  auto client = net::HttpsClient::create(std::move(options));
  if (!client) {
    return tl::unexpected("could not build the Cloudflare client: " + error_text(client.error()));
  }
  // The constructor is private, out of reach of `std::make_unique`, hence the plain `new`.
  return std::unique_ptr<CloudflareHttp>(
      new CloudflareHttp(std::make_unique<net::HttpsClient>(std::move(*client)), std::move(token), section));
}

std::string CloudflareHttp::tunnel_url() const {
  return api_root_ + "/accounts/" + account_id_ + "/cfd_tunnel/" + tunnel_id_ + "/configurations";
}

// The name goes into the query as it stands, without escaping, so it has to be a plain hostname
// already.
std::string CloudflareHttp::dns_url(std::string_view name) const {
  return api_root_ + "/zones/" + zone_id_ + "/dns_records?name=" + std::string(name);
}

asio::awaitable<Provided<json>> CloudflareHttp::send(std::string method, std::string url, std::optional<json> body) {
  net::HttpRequest request;
  request.method = std::move(method);
  // Copied, not moved: the address is needed again below to cut it out of an error text.
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  if (body) {
    // With the `replace` handler, invalid UTF-8 in a string is written as the replacement
    // character; the default handler would throw.
    request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto opened = co_await client_->open(std::move(request));
  if (!opened) {
    co_return tl::unexpected("could not reach Cloudflare: " + without_address(error_text(opened.error()), url));
  }
  std::string text;
  for (;;) {
    auto piece = co_await opened->next_piece();
    if (!piece) {
      // A body that cannot be read whole counts as none.
      text.clear();
      break;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) {
      break;
    }
    text.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  // Parsing without exceptions gives a discarded value for bad or empty text. It becomes null
  // below, in which `member` finds nothing, so each reader decides what a missing answer means.
  json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) {
    answer = nullptr;
  }
  const unsigned status = opened->head().status;
  // The status is judged only after the body is read, since the provider's own error message is in
  // the body. A 502 with an HTML page still gives "Cloudflare answered 502".
  if (status < 200 || status > 299) {
    co_return tl::unexpected(provider_error(status, answer));
  }
  co_return answer;
}

asio::awaitable<Provided<std::vector<DnsRecord>>> CloudflareHttp::dns_records(std::string name) {
  std::string url = dns_url(name);
  auto answer = co_await send("GET", std::move(url), std::nullopt);
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  co_return read_dns_records(*answer);
}

asio::awaitable<Provided<std::string>> CloudflareHttp::create_dns(std::string name, std::string content) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  std::optional<json> body = json{{"type", "CNAME"}, {"name", name}, {"content", content}, {"proxied", true}, {"ttl", 1}};
  auto answer = co_await send("POST", api_root_ + "/zones/" + zone_id_ + "/dns_records", std::move(body));
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  co_return read_created_id(*answer);
}

// A 2xx status is enough and the answer's content is not looked at; the value is true whenever
// there is one.
asio::awaitable<Provided<bool>> CloudflareHttp::delete_dns(std::string id) {
  auto answer = co_await send("DELETE", api_root_ + "/zones/" + zone_id_ + "/dns_records/" + id, std::nullopt);
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  co_return true;
}

asio::awaitable<Provided<json>> CloudflareHttp::configuration() {
  auto answer = co_await send("GET", tunnel_url(), std::nullopt);
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  co_return read_configuration(*answer);
}

asio::awaitable<Provided<json>> CloudflareHttp::put_configuration(json config) {
  // The API nests the configuration under "config", in the request as in the answer, where
  // `read_put_answer` unwraps it. The body is a named variable as in `create_dns`.
  std::optional<json> body = json{{"config", std::move(config)}};
  auto answer = co_await send("PUT", tunnel_url(), std::move(body));
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  co_return read_put_answer(*answer);
}

std::string provider_error(unsigned status, const json& answer) {
  const json* errors = member(answer, "errors");
  // `front` on an empty array is undefined, hence the check for emptiness. Only the first error's
  // message is reported.
  if (errors != nullptr && errors->is_array() && !errors->empty()) {
    if (const std::string* message = text_member(errors->front(), "message")) {
      return "Cloudflare answered " + std::to_string(status) + ": " + *message;
    }
  }
  return "Cloudflare answered " + std::to_string(status);
}

// An element lacking any of the three strings is skipped, and an answer without a result list
// gives an empty vector, not an error.
std::vector<DnsRecord> read_dns_records(const json& answer) {
  std::vector<DnsRecord> records;
  const json* result = member(answer, "result");
  if (result == nullptr || !result->is_array()) {
    return records;
  }
  for (const json& element : *result) {
    const std::string* id = text_member(element, "id");
    const std::string* type = text_member(element, "type");
    const std::string* content = text_member(element, "content");
    if (id != nullptr && type != nullptr && content != nullptr) {
      records.push_back(DnsRecord{*id, *type, *content});
    }
  }
  return records;
}

Provided<std::string> read_created_id(const json& answer) {
  const json* result = member(answer, "result");
  const std::string* id = result != nullptr ? text_member(*result, "id") : nullptr;
  if (id == nullptr) {
    return tl::unexpected(std::string("the DNS record was created but Cloudflare answered no id"));
  }
  return *id;
}

Provided<json> read_configuration(const json& answer) {
  const json* result = member(answer, "result");
  const json* config = result != nullptr ? member(*result, "config") : nullptr;
  if (config == nullptr) {
    return tl::unexpected(std::string("the tunnel configuration had no config object"));
  }
  if (!config->is_object()) {
    return tl::unexpected(std::string("the tunnel configuration was not an object"));
  }
  return *config;
}

// The type is not checked here; the callers look for the rule list through `member`, which accepts
// any JSON.
Provided<json> read_put_answer(const json& answer) {
  const json* result = member(answer, "result");
  const json* config = result != nullptr ? member(*result, "config") : nullptr;
  if (config == nullptr) {
    return tl::unexpected(std::string("the tunnel PUT answered nothing"));
  }
  return *config;
}

std::string without_address(std::string text, std::string_view url) {
  // The whole address first, then its path, which alone still holds the ids.
  std::string_view parts[2] = {url, {}};
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    if (const auto path = url.find('/', scheme + 3); path != std::string_view::npos) {
      parts[1] = url.substr(path);
    }
  }
  for (const std::string_view part : parts) {
    // An empty part would be found at the same place forever, and a path of just "/" would strip
    // every slash from the message.
    if (part.size() <= 1) {
      continue;
    }
    // The search resumes at the same position because erasing pulls the following text up to it.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
      text.erase(at, part.size());
    }
  }
  return text;
}

std::string tunnel_target(const CloudflareSection& section) {
  return std::string(trim(section.tunnel_id)) + "." + section.tunnel_domain;
}

Provided<json> merge_ingress(const json& config, std::string_view hostname, std::string_view service) {
  auto ingress = ingress_of(config);
  if (!ingress) {
    return tl::unexpected(std::move(ingress.error()));
  }
  // Rules are tried from the top, so a second one for the same hostname would never be reached;
  // any existing rule is a refusal, whatever its service.
  for (const json& rule : *ingress) {
    if (names_host(rule, hostname)) {
      return tl::unexpected("the tunnel already has a rule for " + std::string(hostname));
    }
  }
  // `noTLSVerify` lets the tunnel connect to a service whose certificate it cannot verify, such as
  // a self-signed one.
  json rule{{"hostname", hostname}, {"service", service}, {"originRequest", json{{"noTLSVerify", true}}}};
  // A rule behind the catch-all would never match, so [a, catch-all] becomes [a, new, catch-all].
  // Without a catch-all at the end, the new rule simply goes last and none is added.
  if (!ingress->empty() && is_catch_all(ingress->back())) {
    ingress->insert(ingress->end() - 1, std::move(rule));
  } else {
    ingress->push_back(std::move(rule));
  }
  // Starting from a copy keeps the other settings, because the PUT sends the whole configuration.
  json merged = config;
  merged["ingress"] = std::move(*ingress);
  return merged;
}

Provided<Removed> remove_ingress(const json& config, std::string_view hostname) {
  auto ingress = ingress_of(config);
  if (!ingress) {
    return tl::unexpected(std::move(ingress.error()));
  }
  json kept = json::array();
  for (json& rule : *ingress) {
    if (!names_host(rule, hostname)) {
      kept.push_back(std::move(rule));
    }
  }
  // Moving rules out empties them but leaves the length of `ingress` as it was, so equal sizes
  // mean that nothing matched. The false flag lets `unpublish` skip the write.
  if (kept.size() == ingress->size()) {
    return Removed{config, false};
  }
  json shorter = config;
  shorter["ingress"] = std::move(kept);
  return Removed{std::move(shorter), true};
}

asio::awaitable<std::optional<std::string>> publish(Tunnel& tunnel, std::string hostname, std::string service,
                                                    std::string target) {
  auto existing = co_await tunnel.dns_record(hostname);
  if (!existing) {
    co_return std::move(existing.error());
  }
  // A record of any type stops the publication here, before the first write.
  if (*existing) {
    co_return "a DNS record for " + hostname + " already exists; nothing was changed";
  }
  auto saved = co_await tunnel.configuration();
  if (!saved) {
    co_return std::move(saved.error());
  }
  auto merged = merge_ingress(*saved, hostname, service);
  if (!merged) {
    co_return std::move(merged.error());
  }
  auto put = co_await tunnel.put_configuration(std::move(*merged));
  // The saved configuration is written back even though the PUT failed, since an error can also
  // arise after the provider has applied the change, for example when its answer cannot be read.
  if (!put) {
    auto restored = co_await restore(tunnel, *saved);
    co_return "the tunnel configuration was not updated: " + put.error() +
        (restored ? "; restoring it also failed: " + *restored : "; it was restored");
  }
  const json* ingress = member(*put, "ingress");
  bool kept = false;
  if (ingress != nullptr && ingress->is_array()) {
    for (const json& rule : *ingress) {
      kept = kept || names_host(rule, hostname);
    }
  }
  // A successful status alone does not count: the rule must appear in the configuration the
  // provider answered before DNS points at it.
  if (!kept) {
    auto restored = co_await restore(tunnel, *saved);
    co_return restored ? "the tunnel did not keep the rule for " + hostname + ", and restoring it failed: " + *restored
                       : "the tunnel did not keep the rule for " + hostname + "; it was restored";
  }
  auto created = co_await tunnel.create_dns(hostname, target);
  if (!created) {
    // The record comes last, so undoing a failure here takes only the saved configuration.
    auto restored = co_await restore(tunnel, *saved);
    co_return "the DNS record was not created: " + created.error() +
        (restored ? "; restoring the rule also failed: " + *restored : "; the rule was removed");
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> unpublish(Tunnel& tunnel, std::string hostname, std::string target) {
  target = trailing_dots_removed(target);
  auto records = co_await tunnel.dns_records(hostname);
  if (!records) {
    co_return std::move(records.error());
  }
  // All records are checked before anything is changed, so one foreign record among several
  // refuses the whole removal. With no records the loop passes and only the rule is removed.
  for (const DnsRecord& record : *records) {
    if (record.type != "CNAME" || trailing_dots_removed(record.content) != target) {
      co_return hostname + " is a " + record.type + " record pointing at " + record.content +
          ", not at this tunnel; it was left alone";
    }
  }
  auto saved = co_await tunnel.configuration();
  if (!saved) {
    co_return std::move(saved.error());
  }
  auto removal = remove_ingress(*saved, hostname);
  if (!removal) {
    co_return std::move(removal.error());
  }
  // Without a rule there is nothing to write, and the records are still deleted; this lets a
  // removal finish when the rule is already gone.
  if (removal->removed) {
    auto put = co_await tunnel.put_configuration(removal->config);
    if (!put) {
      auto restored = co_await restore(tunnel, *saved);
      co_return "the tunnel rule for " + hostname + " was not removed: " + put.error() +
          (restored ? "; restoring it also failed: " + *restored : "; it was restored");
    }
    const json* ingress = member(*put, "ingress");
    bool still = false;
    if (ingress != nullptr && ingress->is_array()) {
      for (const json& rule : *ingress) {
        still = still || names_host(rule, hostname);
      }
    }
    if (still) {
      auto restored = co_await restore(tunnel, *saved);
      co_return restored ? "the tunnel did not drop the rule for " + hostname + ", and restoring it failed: " + *restored
                         : "the tunnel did not drop the rule for " + hostname + "; it was restored";
    }
  }
  std::size_t deleted = 0;
  for (const DnsRecord& record : *records) {
    auto gone = co_await tunnel.delete_dns(record.id);
    if (!gone) {
      std::string suffix;
      // The rule goes back only if this call took it out. Records already deleted are not
      // recreated but counted in the message: if the second of three fails, `deleted` is 1 and the
      // text says one had already been removed.
      if (removal->removed) {
        auto restored = co_await restore(tunnel, *saved);
        suffix = restored ? "; putting the tunnel rule back also failed: " + *restored : "; the tunnel rule was put back";
      }
      co_return "the DNS record for " + hostname + " was not removed" + count_part(deleted) + ": " + gone.error() +
          suffix;
    }
    ++deleted;
  }
  co_return std::nullopt;
}

}  // namespace harbek::server::admin_web
