#pragma once
// The connections the broker has accepted but not yet served. The loop still serves one
// connection a turn, but only one that has sent something (or closed): a connection that has
// sent nothing within 250 ms of its accept is answered with the read time-out and closed without
// ever holding a turn. So idle connections, however many, delay a client's exchange by no more
// than the one turn being served, well inside a client's patience (750 ms for a Status).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

inline constexpr std::chrono::milliseconds kBrokerSilentConnectionLimit{250};
// Held at once; more wait in the listener's backlog until silent ones are let go.
inline constexpr std::size_t kBrokerHeldConnectionBound = 128;

struct BrokerConnectionTurn {
  // A connection with something to read, the oldest such; its line is read from here on.
  std::optional<platform::UniqueFd> connection;
  bool woken = false;  // the notifier fired
};

class BrokerConnectionIntake {
 public:
  // `listener` is non-blocking and outlives the intake.
  explicit BrokerConnectionIntake(int listener, std::chrono::milliseconds silent_limit = kBrokerSilentConnectionLimit)
      : listener_(listener), silent_limit_(silent_limit) {}
  BrokerConnectionIntake(const BrokerConnectionIntake&) = delete;
  BrokerConnectionIntake& operator=(const BrokerConnectionIntake&) = delete;

  // Accepts what is pending and waits until a held connection has something to read, the
  // notifier (-1: none) fires or the deadline passes (an empty turn). Silent connections past
  // their limit are answered "timed out while reading {label}" and closed on the way. Fails only
  // when polling or accepting fails ("broker accept failed: {}").
  Result<BrokerConnectionTurn> next(int notifier, rt::Deadline deadline, std::string_view label);

  std::size_t held() const noexcept { return held_.size(); }

 private:
  struct Held {
    platform::UniqueFd connection;
    rt::Clock::time_point accepted;
  };
  Status accept_pending();
  void let_go_of_silent(std::string_view label);

  int listener_;
  std::chrono::milliseconds silent_limit_;
  std::vector<Held> held_;  // in accept order
};

}  // namespace velmora::headless_jps
