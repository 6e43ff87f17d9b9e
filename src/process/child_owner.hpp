#pragma once
// The owner of a spawned supervised child: its pidfd (the only handle through which it is
// reaped), its pid (also its group number) and the settled flag.
//
// Dropping an owner that is not settled settles the group itself and blocks the dropping
// thread meanwhile: every 50 ms it observes the leader without reaping, sends SIGKILL to the
// group while the leader runs or the group has (or may have) live members, and reaps once the
// leader is terminal and the group was seen empty twice at least 50 ms apart. Losing wait
// ownership ends it without any signal.
//
// Bounded: after kDropBlockingBound the drop stops blocking and hands the pidfd to a
// detached settle-and-reap thread of the runtime, which keeps going for kDropBackgroundBound
// and then gives up with one line on stderr (a drop has nobody to report to).

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/unique_fd.hpp"

namespace velmora::process {

class SupervisedChildOwner {
 public:
  static constexpr std::chrono::milliseconds kDropBlockingBound{2050};
  static constexpr std::chrono::seconds kDropBackgroundBound{60};

  SupervisedChildOwner(platform::UniqueFd pidfd, std::int32_t pid) noexcept : pidfd_(std::move(pidfd)), pid_(pid) {}
  SupervisedChildOwner(SupervisedChildOwner&& other) noexcept
      : pidfd_(std::move(other.pidfd_)), pid_(other.pid_), settled_(std::exchange(other.settled_, true)) {}
  SupervisedChildOwner& operator=(SupervisedChildOwner&&) = delete;
  SupervisedChildOwner(const SupervisedChildOwner&) = delete;
  SupervisedChildOwner& operator=(const SupervisedChildOwner&) = delete;
  ~SupervisedChildOwner();

  std::int32_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_.get(); }
  bool settled() const noexcept { return settled_; }
  void mark_settled() noexcept { settled_ = true; }

 private:
  platform::UniqueFd pidfd_;
  std::int32_t pid_;
  bool settled_ = false;
};

}  // namespace velmora::process
