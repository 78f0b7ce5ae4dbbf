#pragma once

#include <string>
#include <string_view>

namespace harbek::server {

// The one text form of a client address that every limit key and trust rule uses. An IPv4-mapped IPv6
// address ("::ffff:a.b.c.d") is its IPv4 address, so a client reaching a dual-stack listener gets one
// form, not two; IPv6 comes back in its shortest form. Text that is no address comes back unchanged.
std::string canonical_ip(std::string_view text);

// The key one client's attempts are counted under: an IPv4 address (also one mapped into IPv6) as it is, an
// IPv6 address as its /64, since one subscriber commonly holds a whole /64.
std::string address_key(const std::string& ip);
// The network a client connects from, which holds one share where a share per address would be too
// cheap to multiply: an IPv4 address's /24, an IPv6 address's /64.
std::string network_key(const std::string& ip);

}  // namespace harbek::server
