#include "control/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "messaging/redaction.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "rt/task.hpp"
#include "rt/wait.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::control {
namespace {

constexpr std::string_view kHealth = "/health";
constexpr std::string_view kCommands = "/v1/commands";
constexpr std::string_view kPush = "/v1/events/push";
constexpr std::string_view kStatus = "/v1/events/status";

http::ServerResponse text_response(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

http::ServerResponse json_response(const std::string& body) {
  return {200, {{"Content-Type", "application/json"}}, body};
}

// "application/json", or "application/{anything}+json", parameters allowed.
bool is_json_content_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view essence = *value;
  if (const auto semicolon = essence.find(';'); semicolon != std::string_view::npos)
    essence = essence.substr(0, semicolon);
  const std::string media = text::ascii_lower(text::trim(essence));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

void log_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string new_correlation_id() {
  std::array<unsigned char, 18> bytes{};
  if (!platform::fill_random(bytes)) return std::string(24, 'A');
  return text::base64url_encode(bytes);
}

http::ServerResponse answer_error(VelmoraError error) {
  const ApiError api = api_error(std::move(error));
  return error_response(api.status, api.body);
}

// The reader's own message, without the error variant's prefix.
std::string reader_message(const VelmoraError& error) {
  if (const auto* json = error.as<VelmoraError::Json>()) return json->error.text();
  return error.text();
}

// The body decoded as an envelope, or its 400 or 422 answer.
template <class Envelope, class Read>
std::variant<Envelope, http::ServerResponse> decode(const std::string& body, Read read) {
  auto value = json::parse(body);
  if (!value) {
    const std::string text = reader_message(value.error());
    // A repeated key is the envelope's shape, not the text's syntax.
    if (text.starts_with("duplicate field")) {
      return text_response(422, "Failed to deserialize the JSON body into the target type: " + text);
    }
    return text_response(400, "Failed to parse the request body as JSON: " + text);
  }
  auto envelope = read(*value);
  if (!envelope) {
    return text_response(
        422, "Failed to deserialize the JSON body into the target type: " + reader_message(envelope.error()));
  }
  return std::move(*envelope);
}

// The whole grace a stop gives: to requests in progress, then to a command's background work.
constexpr std::chrono::seconds kShutdownGrace{30};

// SIGTERM and SIGINT, caught for the life of the value: each one makes wait() return true.
class TerminationSignals {
 public:
  static Result<TerminationSignals> install() {
    platform::UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) return VelmoraError::io_last();
    TerminationSignals signals(std::move(fd));
    signal_fd.store(signals.fd_.get());
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, &signals.previous_term_) != 0) return VelmoraError::io_last();
    signals.term_installed_ = true;
    if (::sigaction(SIGINT, &action, &signals.previous_interrupt_) != 0) return VelmoraError::io_last();
    signals.interrupt_installed_ = true;
    return signals;
  }
  TerminationSignals(TerminationSignals&& other) noexcept
      : fd_(std::move(other.fd_)),
        previous_term_(other.previous_term_),
        previous_interrupt_(other.previous_interrupt_),
        term_installed_(std::exchange(other.term_installed_, false)),
        interrupt_installed_(std::exchange(other.interrupt_installed_, false)) {}
  TerminationSignals& operator=(TerminationSignals&&) = delete;
  ~TerminationSignals() {
    if (term_installed_) ::sigaction(SIGTERM, &previous_term_, nullptr);
    if (interrupt_installed_) ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    if (fd_ && signal_fd.load() == fd_.get()) signal_fd.store(-1);
  }

  // True once a signal came; false when stopped first (or the wait failed).
  bool wait(std::stop_token stop) const {
    pollfd pfd{fd_.get(), POLLIN, 0};
    const auto woke = rt::wait_fds(std::span(&pfd, 1), rt::Deadline::never(), rt::Interrupt{.stop = std::move(stop)});
    return woke && *woke == rt::Wake::ready;
  }

 private:
  explicit TerminationSignals(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  static void on_signal(int /*signal*/) {
    const int saved = errno;
    const std::uint64_t one = 1;
    if (const int fd = signal_fd.load(); fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
    errno = saved;
  }

  static inline std::atomic<int> signal_fd{-1};
  platform::UniqueFd fd_;
  struct sigaction previous_term_ {};
  struct sigaction previous_interrupt_ {};
  bool term_installed_ = false;
  bool interrupt_installed_ = false;
};

class ControlRouter final : public http::Handler {
 public:
  ControlRouter(std::shared_ptr<const ControlIngress> ingress, ControlCredential credential, RouterOptions options)
      : ingress_(std::move(ingress)),
        boundary_(credential, std::move(options.clock)),
        command_slots_(std::make_shared<std::counting_semaphore<1>>(1)),
        event_slots_(std::make_shared<std::counting_semaphore<4>>(4)) {}

  std::optional<http::ServerResponse> on_head(const http::RequestHead& head) override {
    const std::string_view path = head.path();
    if (path == kHealth) {
      if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
      return http::ServerResponse{405, {{"Allow", "GET,HEAD"}}, {}};
    }
    if (path != kCommands && path != kPush && path != kStatus) return http::ServerResponse{404, {}, {}};
    if (auto refused = boundary_.enforce(head)) return refused;
    if (head.method != "POST") return http::ServerResponse{405, {{"Allow", "POST"}}, {}};
    if (!is_json_content_type(head.header("Content-Type"))) {
      return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;
  }

  http::ServerResponse on_body_too_large(const http::RequestHead& /*head*/) override {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }

  http::ServerResponse on_busy() override {
    return error_response(429, {"local control rate limit exceeded", std::nullopt}, {{"Retry-After", "1"}});
  }

  http::ServerResponse on_request(http::ServerRequest request) override {
    const std::string_view path = request.head.path();
    if (path == kHealth) return json_response(R"({"status":"ok"})");
    if (path == kCommands) return post_command(request.body);
    if (path == kPush) {
      return post_event<bridge::PushEventEnvelope>(
          request.body, bridge::read_push_event_envelope,
          [this](bridge::PushEventEnvelope e) { return ingress_->handle_push(std::move(e)); });
    }
    return post_event<bridge::StatusEventEnvelope>(
        request.body, bridge::read_status_event_envelope,
        [this](bridge::StatusEventEnvelope e) { return ingress_->handle_status(std::move(e)); });
  }

 private:
  template <class Envelope, class Read, class Handle>
  http::ServerResponse post_event(const std::string& body, Read read, Handle handle) {
    auto decoded = decode<Envelope>(body, read);
    if (auto* refusal = std::get_if<http::ServerResponse>(&decoded)) return std::move(*refusal);
    if (!event_slots_->try_acquire()) {
      return error_response(429, {"control event capacity is temporarily exhausted", std::nullopt},
                            {{"Retry-After", "1"}});
    }
    auto response = handle(std::get<Envelope>(std::move(decoded)));
    http::ServerResponse answer =
        response ? json_response(bridge::write_control_response(*response)) : answer_error(std::move(response.error()));
    event_slots_->release();
    return answer;
  }

  http::ServerResponse post_command(const std::string& body) {
    auto decoded = decode<bridge::BotCommandEnvelope>(body, bridge::read_bot_command_envelope);
    if (auto* refusal = std::get_if<http::ServerResponse>(&decoded)) return std::move(*refusal);
    if (!command_slots_->try_acquire()) {
      return error_response(429, {"another control command is already running", std::nullopt}, {{"Retry-After", "1"}});
    }
    auto dispatch = ingress_->handle_command(std::get<bridge::BotCommandEnvelope>(std::move(decoded)));
    if (!dispatch) {
      command_slots_->release();
      return answer_error(std::move(dispatch.error()));
    }
    http::ServerResponse answer = json_response(bridge::write_control_response(dispatch->response));
    if (!dispatch->background_work) {
      command_slots_->release();
      return answer;
    }
    // The work keeps the command slot until it ends; the answer does not wait for it.
    std::thread([slots = command_slots_, work = std::move(dispatch->background_work)]() mutable {
      {
        auto running = std::move(work);
        running();
      }
      slots->release();
    }).detach();
    return answer;
  }

 public:
  // Waits until no command (and no command's background work) runs; false at the deadline.
  bool wait_for_commands(std::chrono::steady_clock::time_point deadline) {
    if (!command_slots_->try_acquire_until(deadline)) return false;
    command_slots_->release();
    return true;
  }

 private:
  std::shared_ptr<const ControlIngress> ingress_;
  ControlBoundary boundary_;
  std::shared_ptr<std::counting_semaphore<1>> command_slots_;
  std::shared_ptr<std::counting_semaphore<4>> event_slots_;
};

}  // namespace

Status validate_control_bind_addr(const http::Endpoint& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return ok();
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) {
    return ok();
  }
  return IoError::custom(IoKind::invalid_input,
                         "serve-control refuses non-loopback binds; use a separate authenticated TLS/mTLS transport");
}

ApiError api_error(VelmoraError error) {
  const ApiError rejected{400, {"the control request was rejected", std::nullopt}};
  if (error.is<VelmoraError::ConfirmedStartupFailure>()) return rejected;
  if (const auto* message = error.as<VelmoraError::Message>()) {
    const std::string& text = message->text;
    const bool failed = text.find("request failed") != std::string::npos ||
                        text.find("send failed") != std::string::npos ||
                        text.find("broadcast send failed") != std::string::npos;
    if (!failed) return rejected;
  }
  ApiError failure{500,
                   {"the control request failed; use the correlation id for local diagnostics", new_correlation_id()}};
  // The client gets only the id; the error itself stays here.
  log_line(fmt::format("control request failed (correlation id {}): {}\n", *failure.body.correlation_id,
                       messaging::redact_sensitive_text(error.text())));
  return failure;
}

std::shared_ptr<http::Handler> router(std::shared_ptr<const ControlIngress> ingress, ControlCredential credential,
                                      RouterOptions options) {
  return std::make_shared<ControlRouter>(std::move(ingress), credential, std::move(options));
}

http::ServerLimits control_server_limits() {
  return http::ServerLimits{.header_limit = 8 * 1024,
                            .body_limit = kControlBodyLimit,
                            .first_byte_timeout = std::chrono::seconds(2),
                            .header_timeout = std::chrono::seconds(5),
                            .request_timeout = std::chrono::seconds(10),
                            .idle_timeout = std::chrono::seconds(30),
                            .max_connections = 512,
                            .shutdown_grace = kShutdownGrace};
}

Status run(const http::Endpoint& address, std::shared_ptr<const ControlIngress> ingress, ControlCredential credential) {
  TRY(validate_control_bind_addr(address));
  http::Listener listener = TRY(http::Listener::bind(address));
  auto handler = std::make_shared<ControlRouter>(std::move(ingress), credential, RouterOptions{});
  TerminationSignals signals = TRY(TerminationSignals::install());
  std::stop_source stop;
  auto watcher = TRY(rt::Task::spawn("control-signals", [&signals, &stop](std::stop_token watching) {
    if (signals.wait(watching)) stop.request_stop();
  }));
  Status served = http::serve(std::move(listener), handler, control_server_limits(), stop.get_token());
  watcher.request_stop();
  (void)watcher.join();
  TRY(std::move(served));
  if (!handler->wait_for_commands(std::chrono::steady_clock::now() + kShutdownGrace)) {
    return VelmoraError::message("serve-control stopped before a command's background work ended");
  }
  return ok();
}

}  // namespace velmora::control
