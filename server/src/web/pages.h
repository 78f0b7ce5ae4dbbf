#pragma once

#include <string>

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

struct Request;

// The landing pages of the links the server hands out: each one self-contained, loading nothing from anywhere. The
// verification and recovery pages carry the link's token into their script.
std::string join_page(const ServerState& state);
std::string verify_page(const ServerState& state, const Request& request);
std::string recover_page(const ServerState& state, const Request& request);

}  // namespace harbek::server::http
