#pragma once

#include <string>
#include <string_view>

namespace harbek::server {

// The one text form of a client address that every limit key and trust rule uses. An IPv4-mapped IPv6
// address ("::ffff:a.b.c.d") is its IPv4 address, so a client reaching a dual-stack listener gets one
// form, not two; IPv6 comes back in its shortest form. Text that is no address comes back unchanged.
std::string canonical_ip(std::string_view text);

}  // namespace harbek::server
