#include "control/boundary.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace velmora::control {

struct ControlBoundary::Window {
  std::mutex mutex;
  std::chrono::steady_clock::time_point started;
  std::uint32_t count = 0;
};

http::ServerResponse error_response(int status, const ErrorResponse& body, std::vector<http::Header> headers) {
  nlohmann::ordered_json out;
  out["message"] = body.message;
  if (body.correlation_id) out["correlation_id"] = *body.correlation_id;
  headers.push_back({"Content-Type", "application/json"});
  return {status, std::move(headers), out.dump()};
}

ControlBoundary::ControlBoundary(ControlCredential credential, Clock clock)
    : credential_(credential),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      window_(std::make_shared<Window>()) {
  window_->started = clock_();
}

bool ControlBoundary::admit() const {
  const auto now = clock_();
  const std::lock_guard lock(window_->mutex);
  if (now - window_->started >= kControlRateWindow) {
    window_->started = now;
    window_->count = 0;
  } else if (window_->count >= kControlRateLimit) {
    return false;
  }
  ++window_->count;
  return true;
}

std::optional<http::ServerResponse> ControlBoundary::enforce(const http::RequestHead& head) const {
  if (!credential_.authorizes(head.headers)) {
    return error_response(401, {"local control authorization is required", std::nullopt},
                          {{"WWW-Authenticate", R"(Bearer realm="velmora-local")"}});
  }
  if (!admit()) return error_response(429, {"local control rate limit exceeded", std::nullopt}, {{"Retry-After", "1"}});
  return std::nullopt;
}

}  // namespace velmora::control
