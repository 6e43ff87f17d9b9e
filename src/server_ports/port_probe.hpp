#pragma once
// Whether a local TCP port can take a listener right now.

#include <cstdint>

#include "error/result.hpp"

namespace velmora::server_ports {

// Binds a listener on the port in turn on 127.0.0.1, 0.0.0.0, ::1 and :: and closes each at
// once. Port 0 and "address in use" on any of them give false; all four bound gives true.
// A host without IPv6 (no IPv6 socket, or no IPv6 address) skips the two IPv6 binds. Any
// other failure is that I/O error. Reserves nothing: the answer holds only for the moment of
// the probe. Never blocks.
Result<bool> local_tcp_listener_port_is_available(std::uint16_t port);

}  // namespace velmora::server_ports
