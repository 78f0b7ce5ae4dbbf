#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// The small readers every panel handler shares: ids in the path, members of a JSON body, and hex.
// Their error texts are answered to the browser as they stand, with 400.
namespace harbek::server::admin_web {

using Body = std::span<const std::uint8_t>;
template <class T>
using Read = tl::expected<T, std::string>;

// An unsigned decimal number with an optional leading "+" and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
std::optional<std::uint64_t> parse_id(std::string_view segment);
std::optional<std::uint32_t> parse_user_id(std::string_view segment);
// A count a query value asks for: `absent` unless it is a number, then between 1 and `most`.
std::uint64_t query_count(std::optional<std::string_view> value, std::uint64_t absent, std::uint64_t most);

Read<nlohmann::json> json_value(Body body);
// None for an empty body, a missing or null member, or a body that is JSON but not an object.
Read<std::optional<std::string>> json_str(Body body, std::string_view key);
Read<std::optional<std::uint64_t>> json_u64(Body body, std::string_view key);
Read<std::optional<bool>> json_bool(Body body, std::string_view key);
Read<std::optional<std::vector<std::string>>> json_list(Body body, std::string_view key = "hidden_badges");

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace harbek::server::admin_web
