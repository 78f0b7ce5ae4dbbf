#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "admin_web/readers.h"
#include "admin_web/response.h"

// Whether a managed server answers, and what its /api/info says of it. The answer's certificate is not
// checked: what it reports about itself is shown instead.
namespace harbek::server::admin_web {

struct Call;

inline constexpr std::chrono::milliseconds kProbeLimit{6000};
// A peer nobody verified may send any amount: the probe reads no more than this of it.
inline constexpr std::uint64_t kProbeBodyLimit = std::uint64_t{1} << 20;

// The result object of an answer whose head came `elapsed_ms` after the request went out: its status
// and its body, or why the body could not be read.
nlohmann::json probe_answer(unsigned status, const Read<std::span<const std::uint8_t>>& body,
                            std::uint64_t elapsed_ms);

// The probe of https://{host}:{port}/api/info within `limit`: its result object, or the error text of an
// address that cannot be asked.
boost::asio::awaitable<Read<nlohmann::json>> probe(std::string host, std::uint16_t port,
                                                   std::chrono::milliseconds limit = kProbeLimit);

// POST /api/admin/servers/probe: a typed address, nothing recorded.
boost::asio::awaitable<Response> probe_address(const Call& call);
// POST /api/admin/servers/{id}/probe: a saved row, its outcome recorded in the row.
boost::asio::awaitable<Response> probe_saved(const Call& call);

}  // namespace harbek::server::admin_web
