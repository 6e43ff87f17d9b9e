#pragma once
// A point on the monotonic clock by which a wait must end, or never.

#include <chrono>
#include <limits>

namespace velmora::rt {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  static Deadline never() noexcept { return Deadline(Clock::time_point::max()); }
  static Deadline at(Clock::time_point t) noexcept { return Deadline(t); }
  // Saturates instead of overflowing for huge durations.
  static Deadline after(Clock::duration d, Clock::time_point now = Clock::now()) noexcept {
    if (d <= Clock::duration::zero()) return Deadline(now);
    if (d >= Clock::time_point::max() - now) return never();
    return Deadline(now + d);
  }

  bool is_never() const noexcept { return at_ == Clock::time_point::max(); }
  Clock::time_point instant() const noexcept { return at_; }
  bool passed(Clock::time_point now = Clock::now()) const noexcept { return !is_never() && now >= at_; }
  Deadline earliest(Deadline other) const noexcept { return other.at_ < at_ ? other : *this; }
  Clock::duration remaining(Clock::time_point now = Clock::now()) const noexcept {
    if (is_never()) return Clock::duration::max();
    return at_ > now ? at_ - now : Clock::duration::zero();
  }
  // Milliseconds for poll(2): -1 for never, rounded up so a wait never ends early.
  int poll_timeout_ms(Clock::time_point now = Clock::now()) const noexcept {
    if (is_never()) return -1;
    if (at_ <= now) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - now).count();
    const auto ms = (ns + 999'999) / 1'000'000;
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
  }

  friend bool operator==(const Deadline&, const Deadline&) = default;

 private:
  explicit Deadline(Clock::time_point t) noexcept : at_(t) {}
  Clock::time_point at_;
};

}  // namespace velmora::rt
