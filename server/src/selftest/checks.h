#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "error.h"
#include "selftest/mail_sink.h"

// The self-test's named checks: a running server driven through its public surfaces, in a fixed order.
namespace harbek::server {
class ServerState;
}

namespace harbek::server::selftest {

// One passed check: its fixed name and what was observed.
struct Check {
  std::string name;
  std::string detail;

  static Check pass(std::string_view name, std::string_view detail);
  bool operator==(const Check&) const = default;
};

// What the checks are pointed at: a server already listening, and the sink its mail relay delivers to.
struct CheckInputs {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::udp::endpoint media;
  std::shared_ptr<ServerState> server;
  std::string cert_pem;
  // 64 lower-case hex digits.
  std::string server_id_hex;
  std::shared_ptr<MailBox> mails;
};

// The 28 checks, strictly one after the other; the first failure ends the run and nothing passed is returned.
boost::asio::awaitable<Result<std::vector<Check>>> run_checks(CheckInputs inputs);

// A two-entry map, key 0 the opcode and key 1 the value, each in the shortest form: sent raw, so a client can
// send what no encoder of ours would.
std::vector<std::uint8_t> unknown_opcode_frame(std::uint64_t opcode, std::uint64_t value);

// The configured passwords, and the addresses and link base the checks expect of the test configuration.
inline constexpr std::string_view kJoinPassword = "amber-harbour";
inline constexpr std::string_view kAdminPassword = "copper-lantern";
inline constexpr std::string_view kMailFrom = "selftest@harbek.invalid";
inline constexpr std::string_view kLinkBase = "https://selftest.harbek.invalid";

}  // namespace harbek::server::selftest
