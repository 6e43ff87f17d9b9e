#pragma once
// Proving a supervised process group settled, and the failure of a supervised run.
//
// A supervised leader is reaped only by its final reap, after its group was seen without
// live members twice at least 50 ms apart; until then its pid and group number stay
// reserved, which is what makes signalling the group by number safe. No group is signalled
// once wait ownership of its leader is lost.
//
// Linux: group members are read from /proc (there is no per-group listing), "terminated" is
// the zombie state of /proc/<pid>/stat, and a member's start time is its start in clock
// ticks. A member that calls setsid/setpgid leaves the group and is not seen here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::process {

class SupervisedChildOwner;

// The 50 ms window an empty answer must survive before a leader is reaped.
inline constexpr std::chrono::milliseconds kEmptyGroupConfirmationWindow{50};

// kill(-pgid, signal): false when delivered, true when the group does not exist (ESRCH).
Result<bool> signal_supervised_process_group_observed(std::int32_t process_group_id, int signal);

// Null signal to the group: true only when no process carries the number (ESRCH); false
// when one does (EPERM included: another user's process).
Result<bool> supervised_process_group_is_proved_absent(std::int32_t process_group_id);

// true when the group has a live member other than the leader (or one that could not be
// described stays unresolved after four enumerations: see the error); false when two
// consecutive complete snapshots show only terminated members besides the leader. At most
// four enumerations, no pause between them.
Result<bool> supervised_process_group_live_member_state(std::int32_t process_group_id, std::int32_t leader_pid);
Result<bool> supervised_cleanup_process_group_live_member_state(std::int32_t process_group_id, std::int32_t leader_pid);

class EmptyProcessGroupSnapshotConfirmation {
 public:
  // Stores `now` and returns false when no window runs; else whether now >= start + 50 ms.
  bool observe_complete_empty(rt::Clock::time_point now);
  std::optional<rt::Clock::time_point> confirmation_deadline() const;
  // Back to no start: a live member, an error or a running leader was seen.
  void clear() { started_.reset(); }

 private:
  std::optional<rt::Clock::time_point> started_;
};

enum class SupervisedSettlement {
  NotSpawned,  // no child existed
  Settled,     // the child was aborted, its group proved empty and the leader reaped
  Unproved,    // settlement of the group could not be proved
};

struct SupervisedCommandError {
  VelmoraError error;
  SupervisedSettlement settlement = SupervisedSettlement::NotSpawned;

  // Unproved becomes BuildCancellationFailed "Build process settlement could not be proved: {}";
  // the others give the error unchanged.
  VelmoraError into_build_error() &&;
};

// Cleanup succeeded: the primary error, Settled. Failed: "{primary}; additionally failed to
// settle the spawned supervised process: {cleanup}", Unproved.
SupervisedCommandError supervision_error_with_cleanup(VelmoraError primary, const Status& cleanup);

// The final reap, without waiting, through the owner's pidfd; returns the raw wait status
// and marks the owner settled. A leader still running is an error; a failed reap is the
// CommandIo error "reap" for the label (the owner is marked settled when ownership is lost).
Result<int> reap_pinned_supervised_leader(SupervisedChildOwner& owner, const std::string& program);

struct SupervisedProcessIdentity;
// waitpid(WNOHANG) of a leader this process started and knows only by its identity.
Status reap_recorded_owned_supervised_leader(const SupervisedProcessIdentity& identity);

// Kills and settles a spawned child whose run failed: SIGKILL to the group every 50 ms until
// the leader is terminal and the group proved empty, then the final reap (label
// "supervised child"); returns the raw wait status. Ends early when wait ownership is lost.
// Bounded: at `cleanup_deadline` it gives up with "timed out while settling supervised
// process group {pgid} for `supervised child`" and leaves the owner unsettled (its drop
// then keeps settling). Blocks the calling thread, sleeping between passes.
Result<int> abort_spawned_supervised_process(rt::Deadline cleanup_deadline, SupervisedChildOwner& owner,
                                             std::int32_t pid);

}  // namespace velmora::process
