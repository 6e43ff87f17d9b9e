#pragma once
// One reading of a supervised group's members, and the sum of two identical readings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_memory/host_memory.hpp"

namespace velmora::host_memory {

struct ProcessGroupMemberMemory {
  ProcessMemorySnapshot memory;
  // The member's process instance id, or for a zombie "macos-zombie:{start s}:{start us}:{ppid}".
  std::string generation;
  std::int32_t pid = 0;
};

// Members sorted by pid, then generation bytewise.
using GroupMembership = std::vector<ProcessGroupMemberMemory>;

// Same members: same count and, position by position, the same pid and generation
// (memory figures are not compared).
bool same_members(const GroupMembership& a, const GroupMembership& b);

// The group's memory from an earlier and a later identical membership: per member the
// smaller physical reading, the later peak (present only when every member of both has
// one, and never below the earlier peak).
Result<ProcessMemorySnapshot> aggregate_group_memberships(const GroupMembership& earlier, const GroupMembership& later);

// One attempt's outcome: a membership, a member that changed or vanished while it was read
// (the attempt is wasted), or the leader instance gone.
struct MembershipChanged {};
struct LeaderInstanceGone {};
using MembershipObservation = std::variant<GroupMembership, MembershipChanged, LeaderInstanceGone>;

// Observes up to 4 times until two consecutive observations give the same members and
// returns their aggregate; none once the leader is gone; an observation's error as it is.
// A wasted attempt forgets the previous membership. Fails with WouldBlock when no two
// consecutive memberships matched.
Result<std::optional<ProcessMemorySnapshot>> settle_group_memberships(
    std::uint32_t leader_pid, const std::function<Result<MembershipObservation>()>& observe);

}  // namespace velmora::host_memory
