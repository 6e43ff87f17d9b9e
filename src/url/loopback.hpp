#pragma once
// Which hosts count as this machine's loopback, for the peers that may be reached over plain
// HTTP during development. Each caller states whether the name "localhost" counts; the literal
// forms always do: an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, with or without
// brackets. Anything else is not loopback: other names (a trailing dot included), the
// unspecified addresses, an IPv4-mapped IPv6 address. Pure; any thread.

#include <string_view>

namespace velmora::url {

bool is_loopback_host(std::string_view host, bool allow_localhost_name);

}  // namespace velmora::url
