#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/destinations.h"
#include "net/https_client.h"
#include "net/response.h"
#include "people/accounts.h"

using namespace harbek::server;

// Client text through the account-side readers: login names, mail addresses, plain texts and link
// tokens, and a route or a route grant's server as the outbox reads it. Whatever they accept must hold the
// forms they promise.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string folded = accounts::fold_username(text);
  if (accounts::fold_username(folded) != folded) {
    std::abort();
  }
  (void)accounts::valid_username(folded);
  (void)accounts::reserved_username(text);

  if (const auto address = accounts::normalize_address(text)) {
    // A normal address is its own normal form, and has an "@" to hint at.
    if (address->empty() || address->size() > 254 || accounts::normalize_address(*address) != address) {
      std::abort();
    }
    if (accounts::address_hint(*address, accounts::HintForm::masked_local_part).find('@') == std::string::npos) {
      std::abort();
    }
  }
  (void)accounts::address_hint(text, accounts::HintForm::masked_local_part);
  (void)accounts::address_hint(text, accounts::HintForm::domain_only);

  const std::string collapsed = accounts::collapse_plain_text(text);
  if (accounts::collapse_plain_text(collapsed) != collapsed || collapsed.size() > text.size()) {
    std::abort();
  }

  if (const auto token = accounts::token_from_link_part(text)) {
    if (accounts::token_from_link_part(accounts::token_to_link_part(*token)) != token) {
      std::abort();
    }
  }
  if (const auto route = http::host_port(text)) {
    if (http::host_port(*route) != route) {
      std::abort();
    }
  }
  if (const auto place = net::parse_host_port(text)) {
    // A place a request can be sent to: no byte that ends or splits a line, an IPv6 address with no zone
    // that the address reader takes whole, and a text form that reads back the same.
    const bool v6 = place->host.find(':') != std::string::npos;
    const bool clean = std::none_of(place->host.begin(), place->host.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    const auto again = net::parse_host_port(place->text());
    if (place->port == 0 || !clean || (v6 && !net::IpAddress::parse(place->host)) || !again || *again != *place) {
      std::abort();
    }
  }
  return 0;
}
