#pragma once
// The cancellable session of one project discovery, and the ownership of the one child
// process (the search query) that a cancellation must kill.
//
// A session is a shared handle: every copy reaches the same state, which lives as long as
// its last holder. It is active from creation until it is cancelled; cancellation is final.
// Any thread may check or cancel it. The activity check never answers true once the session
// was cancelled; the first check that finds the deadline passed or the owner gone cancels it.
//
// Locks: the active-child slot and each child have their own lock. cancel() holds the slot
// lock only to copy the handle, then takes the child's lock to kill, so the two are never held
// together by it. A poisoned lock (a thread failed while holding it) stops cancel() without a
// kill, and makes wait() fail with "discovery child lock was poisoned".

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"
#include "rt/synchronized.hpp"

namespace velmora::ide_discovery {

// The operating-system child behind a discovery: its pid and the pidfd that names exactly
// this child until it is reaped.
struct DiscoveryChildProcess {
  pid_t pid = -1;
  platform::UniqueFd pidfd;
  bool reaped = false;
};
using SharedDiscoveryChild = std::shared_ptr<rt::Synchronized<DiscoveryChildProcess>>;

struct ActiveDiscoveryChild {
  SharedDiscoveryChild child;
  std::uint64_t id = 0;
};

struct IdeDiscoverySessionInner {
  std::optional<rt::Clock::time_point> deadline;
  std::function<bool()> owner_alive;
  std::atomic<std::uint64_t> next_child_id{1};
  rt::Synchronized<std::optional<ActiveDiscoveryChild>> active_child;
  std::atomic<bool> cancelled{false};
};

class IdeDiscoverySession {
 public:
  // An active session with no child registered. The owner check answers true while the
  // discovery's owner is still there; it runs on whichever thread checks the session.
  static IdeDiscoverySession new_with_deadline(std::function<bool()> owner_alive,
                                               std::optional<rt::Clock::time_point> deadline);

  // The activity check: false (after cancelling) when the session was cancelled, its
  // deadline was reached (equal counts) or the owner check answers false; true otherwise.
  bool refresh_owner_liveness() const;

  // Sets the cancelled flag and kills the registered child, if any. Idempotent.
  void cancel() const;

  // The cancelled flag alone (acquire read), without running the activity check.
  bool is_cancelled() const noexcept;

  const std::shared_ptr<IdeDiscoverySessionInner>& inner() const noexcept { return inner_; }

 private:
  explicit IdeDiscoverySession(std::shared_ptr<IdeDiscoverySessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<IdeDiscoverySessionInner> inner_;
};

// The session check of every long discovery step: true without a session, otherwise the
// session's activity check.
bool discovery_session_is_active(const IdeDiscoverySession* session);
inline bool discovery_session_is_active(const std::optional<IdeDiscoverySession>& session) {
  return discovery_session_is_active(session ? &*session : nullptr);
}

// The owner of one spawned discovery child for the duration of its use. Dropping one that
// has not been waited for kills it and waits for it, so an early return never leaves a
// zombie behind. Move-only; used on the discovery's own thread.
class ManagedDiscoveryChild {
 public:
  // Takes over a freshly spawned child and registers it with the session (if any); then
  // runs the activity check and kills the child at once when it answers false, which closes
  // the window between the spawn and the registration. The child's pipes stay with the
  // managed child (stdout_pipe() and friends); only its pid and pidfd are shared.
  static ManagedDiscoveryChild register_spawned(platform::SpawnedChild child, const IdeDiscoverySession* session);

  ManagedDiscoveryChild(ManagedDiscoveryChild&& other) noexcept;
  ManagedDiscoveryChild& operator=(ManagedDiscoveryChild&&) = delete;
  ManagedDiscoveryChild(const ManagedDiscoveryChild&) = delete;
  ManagedDiscoveryChild& operator=(const ManagedDiscoveryChild&) = delete;
  ~ManagedDiscoveryChild();

  // Asks the system to kill the child (SIGKILL through its pidfd). A failure is ignored;
  // a poisoned child lock means no kill.
  static void kill(const SharedDiscoveryChild& child);

  // Waits for the child to end and reaps it; answers its raw wait status (as waitpid
  // reports it). A session that would stop the run has the child killed first, and so does
  // one that comes to that state, or the deadline passing, while the wait goes on, so the
  // wait always ends. Releases the session's registration of this child. Fails with the
  // I/O error "discovery child lock was poisoned" (the child then counts as not waited for)
  // or with a failed wait system call.
  Result<int> wait(rt::Deadline deadline = rt::Deadline::never());

  const SharedDiscoveryChild& child() const noexcept { return child_; }
  std::uint64_t registration_id() const noexcept { return id_; }
  bool finished() const noexcept { return finished_; }
  platform::UniqueFd& stdin_pipe() noexcept { return stdin_; }
  platform::UniqueFd& stdout_pipe() noexcept { return stdout_; }
  platform::UniqueFd& stderr_pipe() noexcept { return stderr_; }

 private:
  ManagedDiscoveryChild() = default;
  void release_registration();

  SharedDiscoveryChild child_;
  std::optional<IdeDiscoverySession> session_;
  std::uint64_t id_ = 0;
  bool finished_ = false;
  platform::UniqueFd stdin_;
  platform::UniqueFd stdout_;
  platform::UniqueFd stderr_;
};

}  // namespace velmora::ide_discovery
