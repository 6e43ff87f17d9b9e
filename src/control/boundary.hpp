#pragma once
// The boundary every request to the control server's /v1/ routes passes before its route: 401
// without the bearer token (the rate window untouched), then 429 once the server-wide fixed
// window (120 admissions in the 60 s after the request that opened it) is full; a refused request
// does not count. The body is never read here. Copies share the one window.
//
// ErrorResponse is the JSON body of every refusal the server makes itself:
// {"message":…[,"correlation_id":…]}, with Content-Type application/json.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/credential.hpp"
#include "http/server.hpp"

namespace velmora::control {

struct ErrorResponse {
  std::string message;
  std::optional<std::string> correlation_id;
};

// The response carrying `body` with `status` and any further headers.
http::ServerResponse error_response(int status, const ErrorResponse& body, std::vector<http::Header> headers = {});

inline constexpr std::chrono::seconds kControlRateWindow{60};
inline constexpr std::uint32_t kControlRateLimit = 120;

class ControlBoundary {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The window opens now (by `clock`, the monotonic clock unless a test injects one).
  explicit ControlBoundary(ControlCredential credential, Clock clock = {});

  // Counts the request and answers true, or false with nothing counted when the window is full.
  bool admit() const;
  // Nothing when the request may go on; otherwise the 401 or 429 answer.
  std::optional<http::ServerResponse> enforce(const http::RequestHead& head) const;

 private:
  struct Window;
  ControlCredential credential_;
  Clock clock_;
  std::shared_ptr<Window> window_;
};

}  // namespace velmora::control
