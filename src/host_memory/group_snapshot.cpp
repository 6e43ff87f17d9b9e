/*
 * Measures the memory of a supervised process group while its members may come and go. The public
 * functions validate the identity and hand observe_membership to settle_group_memberships, which
 * repeats it until two readings agree. Each observation checks the leader instance, lists the
 * group, reads the members one by one through read_member, sorts them and checks the leader again.
 * Identity checks stand on both sides of the reads they guard, so a pid that changes hands midway
 * spoils the attempt instead of adding a stranger's memory.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <variant>

#include "host_memory/group_membership.hpp"
#include "host_memory/host_memory.hpp"
#include "host_memory/process_reading.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_group.hpp"
#include "platform/proc_stat.hpp"
#include "platform/proc_status.hpp"
#include "process/supervised_identity.hpp"
#include "process_scan/instance_id.hpp"

namespace velmora::host_memory {

namespace {

// A member changed or vanished while it was read: the attempt starts over.
using Retry = MembershipChanged;
using MemberOutcome = std::variant<ProcessGroupMemberMemory, Retry>;

// getsid and getpgid of a member must both be the leader's pid.
Result<bool> in_leader_session_and_group(pid_t pid, pid_t leader) {
  const pid_t session = ::getsid(pid);
  if (session < 0) {
    // ESRCH means the process went away after it was listed; that counts as not a member and leads
    // to a retry, while another errno ends the whole snapshot.
    if (errno == ESRCH) return false;
    return IoError::last();
  }
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    if (errno == ESRCH) return false;
    return IoError::last();
  }
  return session == leader && group == leader;
}

// A start of 1'700'000'000'123'456'789 ns with parent 42 gives macos-zombie:1700000000:123456:42;
// digits below a microsecond are dropped. As the parent pid is part of the text, a zombie that
// gets a new parent between two readings counts as a different member.
Result<std::string> zombie_generation(const platform::ProcStat& stat) {
  const auto nanos = platform::start_time_unix_nanos(stat.start_ticks);
  if (!nanos) {
    return IoError::custom(IoKind::invalid_data,
                           fmt::format("process start time of PID {} is outside the representable range", stat.pid));
  }
  const std::int64_t seconds = *nanos / 1'000'000'000;
  const std::int64_t micros = (*nanos % 1'000'000'000) / 1000;
  return fmt::format("macos-zombie:{}:{}:{}", seconds, micros, stat.ppid);
}

// Retry from here discards the whole observation but lets the next attempt run; an error ends the
// snapshot at once.
Result<MemberOutcome> read_member(pid_t pid, pid_t leader) {
  const auto first = TRY(platform::read_proc_stat(pid));
  if (!first || first->pgrp != leader) return Retry{};
  if (first->is_zombie()) {
    // Having no peak, a single zombie removes the lifetime peak from the group's total, because
    // aggregation wants one from every member.
    ProcessGroupMemberMemory zombie;
    zombie.generation = TRY(zombie_generation(*first));
    zombie.pid = pid;
    return zombie;  // physical 0, no peak, no private commit
  }

  const auto id = process_scan::current_process_instance_id(pid);
  if (!id) return Retry{};
  if (!TRY(in_leader_session_and_group(pid, leader))) return Retry{};
  const auto memory = TRY(platform::read_proc_memory(pid));
  if (!memory || !memory->resident_bytes) return Retry{};  // gone, or exiting
  const auto id_again = process_scan::current_process_instance_id(pid);
  if (!id_again) return Retry{};
  const auto second = TRY(platform::read_proc_stat(pid));
  // The memory figures count only if the same live process held the pid throughout. Start ticks
  // and instance id catch a reused pid, the zombie test an exit after the memory read, and pgrp a
  // move to another group.
  if (!second || second->start_ticks != first->start_ticks || second->is_zombie() || second->pgrp != leader ||
      *id_again != *id) {
    return Retry{};
  }
  if (!TRY(in_leader_session_and_group(pid, leader))) return Retry{};

  ProcessGroupMemberMemory member;
  member.memory = snapshot_of(*memory);
  member.generation = *id;
  member.pid = pid;
  return member;
}

Result<MembershipObservation> observe_membership(pid_t leader, std::string_view instance) {
  if (!TRY(exact_process_instance_is_current(leader, instance))) return LeaderInstanceGone{};
  const auto listed = TRY(platform::process_group_members(leader));
  const bool has_leader =
      std::any_of(listed.begin(), listed.end(), [&](const platform::ProcStat& s) { return s.pid == leader; });
  // The leader was current just before the listing, so its absence means it changed in between.
  // The next attempt's own leader check decides whether it has gone.
  if (!has_leader) return Retry{};

  GroupMembership membership;
  membership.reserve(listed.size());
  for (const auto& entry : listed) {
    auto outcome = TRY(read_member(entry.pid, leader));
    // One unstable member discards those already read, since a partial list would give too small a
    // total.
    if (std::holds_alternative<Retry>(outcome)) return Retry{};
    membership.push_back(std::move(std::get<ProcessGroupMemberMemory>(outcome)));
  }
  // Memberships are compared and summed by position, so their order must not depend on the order
  // of the listing.
  std::sort(membership.begin(), membership.end(),
            [](const auto& a, const auto& b) { return a.pid != b.pid ? a.pid < b.pid : a.generation < b.generation; });
  if (!TRY(exact_process_instance_is_current(leader, instance))) return LeaderInstanceGone{};
  return membership;
}

}  // namespace

Result<std::optional<ProcessMemorySnapshot>> supervised_process_group_snapshot(std::uint32_t pid,
                                                                               std::string_view process_instance,
                                                                               std::int32_t session_id,
                                                                               std::int32_t process_group_id) {
  // Tested before the cast, which would turn 2147483648 into a negative pid.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return IoError::custom(IoKind::invalid_input,
                           "supervised process-group leader PID exceeds the native identifier range");
  }
  const auto leader = static_cast<std::int32_t>(pid);
  // The leader must lead both its session and its group: for pid 500, both ids must be 500 too.
  if (pid == 0 || process_instance.empty() || session_id != leader || process_group_id != leader) {
    return IoError::custom(IoKind::invalid_input, "supervised process-group memory identity is malformed");
  }

  return settle_group_memberships(pid, [&] { return observe_membership(leader, process_instance); });
}

Result<std::optional<ProcessMemorySnapshot>> supervised_process_group_snapshot(
    const process::SupervisedProcessIdentity& identity) {
  // Recorded ids beyond the signed range can never equal a valid leader pid.
  const auto recorded = [&](std::uint32_t id) {
    // With pid 500, a recorded 500 passes through and a recorded 501 becomes -1, which the
    // overload called below refuses as malformed.
    return id == identity.pid ? static_cast<std::int32_t>(id) : std::int32_t{-1};
  };
  return supervised_process_group_snapshot(identity.pid, identity.process_instance_id, recorded(identity.session_id),
                                           recorded(identity.process_group_id));
}

}  // namespace velmora::host_memory
