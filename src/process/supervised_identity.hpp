#pragma once
// The exact identity of a supervised leader, and the ways of looking at it later.
//
// A supervised child leads its own session and process group, so a valid identity has
// session_id == process_group_id == pid. The leader is only ever observed with non-reaping
// waits until its single final reap, so while it is owned its pid, process instance and
// group number stay pinned to it. Everything here is a short non-blocking kernel query,
// safe on any thread.
//
// Linux: the process instance id comes from process_scan::current_process_instance_id
// (start time from /proc/<pid>/stat with the boot id). Linux answers getsid/getpgid for a
// zombie too, so the "disappearing child" path below is rarely taken here.

#include <cstdint>
#include <string>

#include "error/result.hpp"

namespace velmora::process {

struct SupervisedProcessIdentity {
  std::string process_instance_id;
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;
  std::uint32_t process_group_id = 0;
  friend bool operator==(const SupervisedProcessIdentity&, const SupervisedProcessIdentity&) = default;
};

enum class SupervisedLeaderObservation {
  Running,            // not terminated
  Terminal,           // exited or killed, waiting to be reaped: its pid cannot be reused
  WaitOwnershipLost,  // no such child of this process (reaped already, or not ours)
};

enum class RecordedLeaderState {
  Exact,        // the recorded pid is alive and exactly the recorded process, session and group
  GroupAbsent,  // the recorded leader is gone and no process carries the group number
};

// Binds a freshly spawned child (for a gated child, while it waits at the gate): the
// instance id read twice around getsid/getpgid, both of which must equal the pid.
Result<SupervisedProcessIdentity> supervised_process_identity(std::int32_t pid);

// waitid(WEXITED|WNOHANG|WNOWAIT) for exactly that pid; never reaps, never blocks.
// ESRCH/ECHILD give WaitOwnershipLost.
Result<SupervisedLeaderObservation> observe_owned_supervised_leader(std::int32_t pid);
// The same through the child's pidfd (P_PIDFD), which names the child exactly; `pid` is
// for the checks and messages.
Result<SupervisedLeaderObservation> observe_owned_supervised_leader(std::int32_t pid, int pidfd);

Status validate_supervised_identity_shape(const SupervisedProcessIdentity& identity);
// Success when the recorded pid still carries the recorded process instance.
Status validate_recorded_supervised_process_instance(const SupervisedProcessIdentity& identity);
// Whether signalling the recorded group is still provably safe.
Result<RecordedLeaderState> observe_recorded_supervised_leader(const SupervisedProcessIdentity& identity);
// For a caller that knows the recorded leader exited: GroupAbsent, or a refusal.
Result<RecordedLeaderState> recorded_group_state_after_leader_exit(const SupervisedProcessIdentity& identity);

}  // namespace velmora::process
