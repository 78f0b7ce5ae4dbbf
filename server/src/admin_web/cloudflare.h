#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.h"
#include "store/admin.h"

namespace harbek::server::net {
class HttpsClient;
}

// The panel's client of the tunnel and DNS provider: the five calls a public name needs, and the shapes of
// their answers.
namespace harbek::server::admin_web {

template <class T>
using Provided = tl::expected<T, std::string>;

inline constexpr std::chrono::milliseconds kProviderDeadline{20'000};

struct DnsRecord {
  std::string id;
  std::string type;
  std::string content;
  bool operator==(const DnsRecord&) const = default;
};

// What publication and removal need of the provider; the client below is its one real implementation.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Every record of exactly that name, in the answer's order.
  virtual boost::asio::awaitable<Provided<std::vector<DnsRecord>>> dns_records(std::string name) = 0;
  // A proxied CNAME; the new record's id.
  virtual boost::asio::awaitable<Provided<std::string>> create_dns(std::string name, std::string content) = 0;
  virtual boost::asio::awaitable<Provided<bool>> delete_dns(std::string id) = 0;
  virtual boost::asio::awaitable<Provided<nlohmann::json>> configuration() = 0;
  // The configuration as the tunnel holds it after the write.
  virtual boost::asio::awaitable<Provided<nlohmann::json>> put_configuration(nlohmann::json config) = 0;

  // The first record of that name, or none.
  boost::asio::awaitable<Provided<std::optional<DnsRecord>>> dns_record(std::string name);
};

class CloudflareHttp final : public Tunnel {
 public:
  static Provided<std::unique_ptr<CloudflareHttp>> create(const CloudflareSection& section, std::string token,
                                                          std::chrono::milliseconds deadline = kProviderDeadline);
  ~CloudflareHttp() override;

  // One call: the answer's JSON (null when it is not JSON) for a status of 2xx, else the error text.
  boost::asio::awaitable<Provided<nlohmann::json>> send(std::string method, std::string url,
                                                        std::optional<nlohmann::json> body);

  boost::asio::awaitable<Provided<std::vector<DnsRecord>>> dns_records(std::string name) override;
  boost::asio::awaitable<Provided<std::string>> create_dns(std::string name, std::string content) override;
  boost::asio::awaitable<Provided<bool>> delete_dns(std::string id) override;
  boost::asio::awaitable<Provided<nlohmann::json>> configuration() override;
  boost::asio::awaitable<Provided<nlohmann::json>> put_configuration(nlohmann::json config) override;

  std::string tunnel_url() const;
  std::string dns_url(std::string_view name) const;

 private:
  CloudflareHttp(std::unique_ptr<net::HttpsClient> client, std::string token, const CloudflareSection& section);

  std::unique_ptr<net::HttpsClient> client_;
  std::string token_;
  std::string api_root_;
  std::string account_id_;
  std::string zone_id_;
  std::string tunnel_id_;
};

// The answers' shapes, apart from the transport.
std::string provider_error(unsigned status, const nlohmann::json& answer);
std::vector<DnsRecord> read_dns_records(const nlohmann::json& answer);
Provided<std::string> read_created_id(const nlohmann::json& answer);
Provided<nlohmann::json> read_configuration(const nlohmann::json& answer);
Provided<nlohmann::json> read_put_answer(const nlohmann::json& answer);
// The client's error text without the address it was asked for, which holds the account and zone ids.
std::string without_address(std::string text, std::string_view url);

// What every CNAME of the hub points at.
std::string tunnel_target(const CloudflareSection& section);

// The configuration with a rule for `hostname` before the catch-all rule, or why it cannot take one.
Provided<nlohmann::json> merge_ingress(const nlohmann::json& config, std::string_view hostname, std::string_view service);
struct Removed {
  nlohmann::json config;
  bool removed = false;
};
Provided<Removed> remove_ingress(const nlohmann::json& config, std::string_view hostname);

// Publishes `hostname`: the rule first, confirmed, then the record; a failure after the configuration was
// read puts it back as it was read.
boost::asio::awaitable<std::optional<std::string>> publish(Tunnel& tunnel, std::string hostname, std::string service,
                                                           std::string target);
// Removes the rule and the records of `hostname`, refusing a record that does not point at the tunnel.
boost::asio::awaitable<std::optional<std::string>> unpublish(Tunnel& tunnel, std::string hostname, std::string target);

}  // namespace harbek::server::admin_web
