#pragma once
// The loopback control server of `serve-control`.
//
// Routes (exact paths): GET/HEAD /health, open; POST /v1/commands, /v1/events/push and
// /v1/events/status behind the boundary (control/boundary.hpp), which runs for every method on
// those paths, so a wrong method gets its 405 only after it. Anything else is 404, uncounted.
// A protected request's body must be JSON (415), at most 65,536 bytes (413), well-formed (400)
// and of its envelope's shape (422) before a slot is taken: one command at a time, counted until
// its background work ends, and four pushes and statuses together; a busy slot is 429 at once.
// Ingress failures become client-safe answers (api_error); the error's text stays local, a 500
// being logged on standard error with its correlation id and the redacted error.
//
// Beyond the route table the transport is bounded: request headers to 8 KiB (431); 2 s for a new
// connection's first byte and 5 s for a whole header after it, 10 s for a body and for an answer
// to be taken; an idle limit for kept-alive connections; 512 connections at once, where a new
// connection takes the slot of an idle or unfinished one, and a 429 comes only when every slot
// holds a request with its handler; early answers half-close and drain so the client reads them.
//
// SIGTERM or SIGINT stops the server: it stops listening, lets requests in progress and a
// command's background work end (30 s at most) and returns.

#include <chrono>
#include <memory>

#include "control/boundary.hpp"
#include "control/credential.hpp"
#include "control/ingress.hpp"
#include "http/server.hpp"

namespace velmora::control {

inline constexpr std::size_t kControlBodyLimit = 65'536;

// Io invalid_input "serve-control refuses non-loopback binds; use a separate authenticated
// TLS/mTLS transport" unless the address is in 127.0.0.0/8 or exactly ::1.
Status validate_control_bind_addr(const http::Endpoint& address);

struct ApiError {
  int status = 500;
  ErrorResponse body;
};
// 400 "the control request was rejected" for a confirmed start-up failure and for a message that
// names no failed request or send; otherwise 500 with a new correlation id.
ApiError api_error(VelmoraError error);

struct RouterOptions {
  ControlBoundary::Clock clock;  // the rate window's clock; the monotonic clock when empty
};

std::shared_ptr<http::Handler> router(std::shared_ptr<const ControlIngress> ingress, ControlCredential credential,
                                      RouterOptions options = {});

// The transport bounds above.
http::ServerLimits control_server_limits();

// Checks the address, binds it and serves until SIGTERM or SIGINT (see above); an error of the
// check, the bind or the server is returned, and a stop whose background work outlasts the grace.
Status run(const http::Endpoint& address, std::shared_ptr<const ControlIngress> ingress, ControlCredential credential);

}  // namespace velmora::control
