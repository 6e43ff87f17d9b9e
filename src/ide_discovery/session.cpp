// The discovery session: activity check, cancellation and the managed search child.

#include "ide_discovery/session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "process/child_wait.hpp"
#include "rt/wait.hpp"

namespace velmora::ide_discovery {

namespace {

// How often a wait for the child looks at the session and its deadline again.
constexpr std::chrono::milliseconds kWaitSlice{100};

bool deadline_reached(const IdeDiscoverySessionInner& inner) {
  return inner.deadline && rt::Clock::now() >= *inner.deadline;
}

bool owner_gone(const IdeDiscoverySessionInner& inner) { return inner.owner_alive && !inner.owner_alive(); }

// The wait's own test: like the activity check, but an absent owner leads to the kill without
// cancelling the session (the next activity check cancels it).
bool would_stop(const IdeDiscoverySession& session) {
  const auto& inner = *session.inner();
  if (inner.cancelled.load(std::memory_order_acquire)) return true;
  if (deadline_reached(inner)) {
    session.cancel();
    return true;
  }
  return owner_gone(inner);
}

}  // namespace

IdeDiscoverySession IdeDiscoverySession::new_with_deadline(std::function<bool()> owner_alive,
                                                           std::optional<rt::Clock::time_point> deadline) {
  auto inner = std::make_shared<IdeDiscoverySessionInner>();
  inner->deadline = deadline;
  inner->owner_alive = std::move(owner_alive);
  return IdeDiscoverySession(std::move(inner));
}

bool IdeDiscoverySession::refresh_owner_liveness() const {
  const auto& inner = *inner_;
  if (inner.cancelled.load(std::memory_order_acquire) || deadline_reached(inner) || owner_gone(inner)) {
    cancel();
    return false;
  }
  return true;
}

void IdeDiscoverySession::cancel() const {
  inner_->cancelled.store(true, std::memory_order_release);
  auto registered = inner_->active_child.with(
      [](std::optional<ActiveDiscoveryChild>& slot) { return slot ? slot->child : SharedDiscoveryChild{}; });
  if (!registered || !*registered) return;
  ManagedDiscoveryChild::kill(*registered);
}

bool IdeDiscoverySession::is_cancelled() const noexcept { return inner_->cancelled.load(std::memory_order_acquire); }

bool discovery_session_is_active(const IdeDiscoverySession* session) {
  return session == nullptr || session->refresh_owner_liveness();
}

ManagedDiscoveryChild ManagedDiscoveryChild::register_spawned(platform::SpawnedChild spawned,
                                                              const IdeDiscoverySession* session) {
  ManagedDiscoveryChild managed;
  managed.stdin_ = std::move(spawned.stdin_pipe);
  managed.stdout_ = std::move(spawned.stdout_pipe);
  managed.stderr_ = std::move(spawned.stderr_pipe);
  managed.child_ = std::make_shared<rt::Synchronized<DiscoveryChildProcess>>(
      DiscoveryChildProcess{spawned.pid, std::move(spawned.pidfd), false});
  if (session != nullptr) {
    auto& inner = *session->inner();
    managed.id_ = inner.next_child_id.fetch_add(1, std::memory_order_relaxed);
    // A later registration replaces an earlier one; the replaced handle is released, not killed.
    (void)inner.active_child.with([&](std::optional<ActiveDiscoveryChild>& slot) {
      slot = ActiveDiscoveryChild{managed.child_, managed.id_};
    });
    managed.session_ = *session;
    if (!session->refresh_owner_liveness()) kill(managed.child_);
  }
  return managed;
}

ManagedDiscoveryChild::ManagedDiscoveryChild(ManagedDiscoveryChild&& other) noexcept
    : child_(std::move(other.child_)),
      session_(std::move(other.session_)),
      id_(other.id_),
      finished_(std::exchange(other.finished_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.session_.reset();
}

ManagedDiscoveryChild::~ManagedDiscoveryChild() {
  if (finished_ || !child_) return;
  kill(child_);
  (void)wait();
}

void ManagedDiscoveryChild::kill(const SharedDiscoveryChild& child) {
  if (!child) return;
  (void)child->with([](DiscoveryChildProcess& process) {
    if (process.reaped || !process.pidfd) return;
    (void)::syscall(SYS_pidfd_send_signal, process.pidfd.get(), SIGKILL, nullptr, 0);
  });
}

Result<int> ManagedDiscoveryChild::wait(rt::Deadline deadline) {
  if (session_ && would_stop(*session_)) kill(child_);

  // Wait for the exit without holding the child's lock, so that a cancellation from another
  // thread can always take it and kill; re-check the session and the deadline every slice.
  int pidfd = -1;
  (void)child_->with_even_if_poisoned([&](DiscoveryChildProcess& process) {
    if (!process.reaped) pidfd = process.pidfd.get();
  });
  bool killed = false;
  while (pidfd >= 0 && !child_->is_poisoned()) {
    pollfd fd{pidfd, POLLIN, 0};
    const auto slice = rt::Deadline::after(kWaitSlice).earliest(deadline);
    auto wake = rt::wait_fds({&fd, 1}, slice, rt::Interrupt::none());
    if (!wake) return wake.error();
    if (*wake == rt::Wake::ready) break;
    if (!killed && ((session_ && would_stop(*session_)) || deadline.passed())) {
      kill(child_);
      killed = true;
    }
  }

  auto reaped = child_->with([](DiscoveryChildProcess& process) -> Result<int> {
    if (process.reaped) return VelmoraError(IoError::custom(IoKind::other, "discovery child was already reaped"));
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd.get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return IoError::last();
    }
    process.reaped = true;
    process.pidfd.reset();
    return process::raw_wait_status(info);
  });
  if (!reaped) return IoError::custom(IoKind::other, "discovery child lock was poisoned");
  finished_ = true;
  release_registration();
  return std::move(*reaped);
}

void ManagedDiscoveryChild::release_registration() {
  if (!session_) return;
  (void)session_->inner()->active_child.with([&](std::optional<ActiveDiscoveryChild>& slot) {
    if (slot && slot->id == id_) slot.reset();
  });
  session_.reset();
}

}  // namespace velmora::ide_discovery
