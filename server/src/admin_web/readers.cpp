/*
 * Turns the raw text of a request into typed values: decimal numbers from path segments and query
 * values, and single members from a JSON body. The number readers rest on parse_decimal and differ
 * in the range they accept. The member readers share member_of, which parses the whole body anew
 * on each call, and then check the member's type without converting it. Their result keeps three
 * cases apart: an error text, success holding nothing, and success holding a value.
 */
#include "admin_web/readers.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "crypto.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;

constexpr std::string_view kNotJson = "the body is not JSON";

// The member `key` of the body, none when the body is empty or holds no such member (null counts as none).
Read<std::optional<json>> member_of(Body body, std::string_view key) {
  if (body.empty()) {
    return std::optional<json>{};
  }
  auto whole = json_value(body);
  if (!whole) {
    return tl::unexpected(std::move(whole.error()));
  }
  if (!whole->is_object()) {
    return std::optional<json>{};
  }
  const auto found = whole->find(key);
  if (found == whole->end() || found->is_null()) {
    return std::optional<json>{};
  }
  // Moved out, since the parsed body ends with this call.
  return std::optional<json>(std::move(*found));
}

std::string must_be(std::string_view key, std::string_view what) { return std::string(key) + " must be " + std::string(what); }

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // One sign at most is dropped: "+7" reads as 7, while "+" and "++7" are refused below.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes; for a digit 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_id(std::string_view segment) { return parse_decimal(segment); }

// With `absent` 50 and `most` 200, "0" gives 1, "999" gives 200 and "abc" gives 50. A number
// beyond 64 bits does not parse, so it gives `absent`, not `most`. `most` must be at least 1, as
// std::clamp needs ordered bounds.
std::uint64_t query_count(std::optional<std::string_view> value, std::uint64_t absent, std::uint64_t most) {
  const auto asked = value ? parse_decimal(*value) : std::nullopt;
  if (!asked) {
    return absent;
  }
  return std::clamp<std::uint64_t>(*asked, 1, most);
}

std::optional<std::uint32_t> parse_user_id(std::string_view segment) {
  const auto value = parse_decimal(segment);
  // 4294967295 is the last id accepted; a larger one is refused rather than cut to its low 32
  // bits.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

Read<json> json_value(Body body) {
  // The false turns exceptions off, so bad input comes back as a discarded value. An empty body is
  // bad input here, though member_of takes it as holding nothing.
  json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_discarded()) {
    return tl::unexpected(std::string(kNotJson));
  }
  return parsed;
}

Read<std::optional<std::string>> json_str(Body body, std::string_view key) {
  auto found = member_of(body, key);
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<std::string>{};
  }
  if (!(*found)->is_string()) {
    return tl::unexpected(must_be(key, "a string"));
  }
  return std::optional<std::string>((*found)->get<std::string>());
}

Read<std::optional<std::uint64_t>> json_u64(Body body, std::string_view key) {
  auto found = member_of(body, key);
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<std::uint64_t>{};
  }
  // Only a number written as a plain non-negative integer parses as unsigned: -1, 5.0 and 1e3 do not.
  if (!(*found)->is_number_unsigned()) {
    // A number too large for 64 bits is parsed as floating point, so it is refused here as well.
    return tl::unexpected(must_be(key, "a whole number"));
  }
  return std::optional<std::uint64_t>((*found)->get<std::uint64_t>());
}

Read<std::optional<bool>> json_bool(Body body, std::string_view key) {
  auto found = member_of(body, key);
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<bool>{};
  }
  if (!(*found)->is_boolean()) {
    return tl::unexpected(must_be(key, "true or false"));
  }
  return std::optional<bool>((*found)->get<bool>());
}

Read<std::optional<std::vector<std::string>>> json_list(Body body, std::string_view key) {
  auto found = member_of(body, key);
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<std::vector<std::string>>{};
  }
  const std::string refused = must_be(key, "a list of strings");
  if (!(*found)->is_array()) {
    return tl::unexpected(refused);
  }
  std::vector<std::string> texts;
  // One element of another type refuses the whole list. An empty array gives an empty vector,
  // which a caller can tell from a missing member.
  for (const auto& element : **found) {
    if (!element.is_string()) {
      return tl::unexpected(refused);
    }
    texts.push_back(element.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

}  // namespace harbek::server::admin_web
