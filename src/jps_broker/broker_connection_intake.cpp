/*
 * Accepts broker connections ahead of serving them and hands them out one per call, once they have
 * something to read. next() drives the rest: in each round it accepts what is pending, answers and
 * drops connections that stayed silent too long, then polls the listener, the notifier and the
 * held connections together. The functions share held_, whose accept order decides who is served
 * first.
 */
#include "jps_broker/broker_connection_intake.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "jps_state/private_files.hpp"
#include "jps_state/wire_framing.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps {
namespace {

VelmoraError accept_failure(int error_number) {
  return VelmoraError::message("broker accept failed: " + os_error_text(error_number));
}

// The accept failures that only mean there is nothing (more) to accept now.
bool nothing_to_accept(int error_number) noexcept {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR || error_number == ECONNABORTED;
}

}  // namespace

// The loop ends when the listener reports nothing more or held_ is full, so the listener has to be
// non-blocking: a blocking one would stall the broker in accept4.
Status BrokerConnectionIntake::accept_pending() {
  while (held_.size() < kBrokerHeldConnectionBound) {
    platform::UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (nothing_to_accept(errno)) return ok();
      return accept_failure(errno);
    }
    held_.push_back(Held{std::move(connection), rt::Clock::now()});
  }
  return ok();
}

void BrokerConnectionIntake::let_go_of_silent(std::string_view label) {
  const auto now = rt::Clock::now();
  const std::string timed_out = fmt::format("timed out while reading {}", label);
  std::erase_if(held_, [&](const Held& held) {
    if (now - held.accepted < silent_limit_) return false;
    pollfd readable{.fd = held.connection.get(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 0) != 0) return false;  // it sent something after all: served as usual
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Error{.reason = timed_out, .request_delivered = true};
    (void)write_wire_response(held.connection.get(), response);
    return true;
  });
}

Result<BrokerConnectionTurn> BrokerConnectionIntake::next(int notifier, rt::Deadline deadline, std::string_view label) {
  for (;;) {
    TRY(accept_pending());
    let_go_of_silent(label);
    // The listener is asked only while there is room; the backlog holds the rest meanwhile.
    std::vector<pollfd> fds;
    fds.reserve(held_.size() + 2);
    fds.push_back({.fd = held_.size() < kBrokerHeldConnectionBound ? listener_ : -1, .events = POLLIN, .revents = 0});
    fds.push_back({.fd = notifier, .events = POLLIN, .revents = 0});
    rt::Deadline until = deadline;
    for (const Held& held : held_) {
      fds.push_back({.fd = held.connection.get(), .events = POLLIN, .revents = 0});
      // With a deadline 1000 ms away and a connection accepted just now, the wait ends after 250
      // ms; the next round answers that connection and waits on.
      until = until.earliest(rt::Deadline::at(held.accepted + silent_limit_));
    }
    auto woke = rt::wait_fds(fds, until, rt::Interrupt::none());
    if (!woke) return std::unexpected(VelmoraError::message("broker accept failed: " + woke.error().text()));
    // The oldest connection that sent something (or closed) is this turn's.
    for (std::size_t i = 0; i < held_.size(); ++i) {
      // Slots 0 and 1 are the listener and the notifier, so held_[i] is polled at fds[i + 2];
      // held_ must not change between filling fds and this loop.
      if (fds[i + 2].revents == 0) continue;
      platform::UniqueFd connection = std::move(held_[i].connection);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      return BrokerConnectionTurn{.connection = std::move(connection), .woken = false};
    }
    // The notifier comes second: if it fires together with a readable connection, the connection
    // is returned with woken false.
    if (fds[1].revents != 0) return BrokerConnectionTurn{.connection = std::nullopt, .woken = true};
    if (deadline.passed()) return BrokerConnectionTurn{};
  }
}

}  // namespace velmora::headless_jps
