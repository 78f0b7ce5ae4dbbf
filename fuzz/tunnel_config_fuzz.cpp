/*
 * Feeds arbitrary JSON to the readers of a tunnel provider's answers and to the two functions that
 * edit its ingress list, aborting when an edit leaves the wrong rules behind. The same parsed
 * value goes through the readers, through a merge followed by a removal, and through a removal on
 * its own.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin_web/cloudflare.h"

using namespace harbek::server::admin_web;
using json = nlohmann::json;

namespace {

constexpr std::string_view kHost = "alpha.harbek.example";

std::size_t rules_for(const json& config, std::string_view host) {
  std::size_t n = 0;
  for (const json& rule : config.at("ingress")) {
    const auto found = rule.is_object() ? rule.find("hostname") : rule.end();
    // The type tests come before get, which throws on anything but a string. A rule without a
    // hostname counts as zero.
    n += rule.is_object() && found != rule.end() && found->is_string() && found->get<std::string>() == host;
  }
  return n;
}

}  // namespace

// Whatever the provider answers: a merge gives a list with exactly one rule of the name, which a removal
// takes out again; the readers of the answers' shapes never throw.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With exceptions switched off, bad input comes back as a discarded value.
  const json value = json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) {
    return 0;
  }
  (void)provider_error(static_cast<unsigned>(size % 600), value);
  (void)read_dns_records(value);
  (void)read_created_id(value);
  (void)read_configuration(value);
  (void)read_put_answer(value);
  if (auto merged = merge_ingress(value, kHost, "https://10.0.0.7:8443")) {
    if (!merged->is_object() || !merged->at("ingress").is_array() || rules_for(*merged, kHost) != 1) {
      std::abort();
    }
    auto removed = remove_ingress(*merged, kHost);
    if (!removed || !removed->removed || rules_for(removed->config, kHost) != 0) {
      std::abort();
    }
  }
  // The raw value may already hold several rules for the name, and a removal that reports success
  // must have taken out all of them.
  if (auto removed = remove_ingress(value, kHost); removed && removed->removed) {
    if (rules_for(removed->config, kHost) != 0) {
      std::abort();
    }
  }
  return 0;
}
