/*
 * Reduces repeated readings of a process group to one memory total. settle_group_memberships calls
 * the observer until two readings in a row name the same members, then hands that pair to
 * aggregate_group_memberships, which walks both vectors by index. The pairing holds only because
 * both vectors are sorted alike and same_members has matched them position by position. Nothing is
 * kept between calls.
 */
#include "host_memory/group_membership.hpp"

#include <fmt/format.h>

namespace velmora::host_memory {

namespace {
IoError invalid_data(const char* text) { return IoError::custom(IoKind::invalid_data, text); }
}  // namespace

bool same_members(const GroupMembership& a, const GroupMembership& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].pid != b[i].pid || a[i].generation != b[i].generation) return false;
  }
  return true;
}

// Pairs earlier[i] with later[i] without comparing pid or generation, so the two must have passed
// same_members first. An empty or unequal pair gives a default snapshot, 0 bytes and no peak, not
// an error.
Result<ProcessMemorySnapshot> aggregate_group_memberships(const GroupMembership& earlier,
                                                          const GroupMembership& later) {
  ProcessMemorySnapshot out;
  if (later.empty() || earlier.size() != later.size()) return out;
  const auto metric = later.front().memory.physical_metric;
  const bool with_private = later.front().memory.private_commit_bytes.has_value();
  bool every_peak = true;
  // Both readings are checked in full before any sum, so the optionals dereferenced below hold
  // values: private commit is present for all members or for none, and one missing peak turns
  // every_peak off.
  for (const auto* membership : {&earlier, &later}) {
    for (const auto& member : *membership) {
      if (member.memory.physical_metric != metric) {
        return invalid_data("supervised process-group members used inconsistent physical-memory metrics");
      }
      if (member.memory.private_commit_bytes.has_value() != with_private) {
        return invalid_data("supervised process-group members used inconsistent private-commit metrics");
      }
      every_peak = every_peak && member.memory.lifetime_peak_bytes.has_value();
    }
  }

  std::uint64_t physical = 0;
  std::uint64_t private_commit = 0;
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < later.size(); ++i) {
    const auto& e = earlier[i].memory;
    const auto& l = later[i].memory;
    // The smaller reading of each member counts: 100 then 140 for one and 80 then 60 for another
    // add up to 160.
    if (__builtin_add_overflow(physical, std::min(e.physical_bytes, l.physical_bytes), &physical)) {
      return invalid_data("supervised process-group physical memory overflowed");
    }
    if (with_private &&
        __builtin_add_overflow(private_commit, std::min(*e.private_commit_bytes, *l.private_commit_bytes),
                               &private_commit)) {
      return invalid_data("supervised process-group private commit overflowed");
    }
    if (every_peak) {
      // A peak that falls while pid and generation stay the same is contradictory data, so the
      // call fails instead of summing it.
      if (*l.lifetime_peak_bytes < *e.lifetime_peak_bytes) {
        return invalid_data("supervised process-group lifetime peak decreased for an unchanged process generation");
      }
      if (__builtin_add_overflow(peak, *l.lifetime_peak_bytes, &peak)) {
        return invalid_data("supervised process-group lifetime peak overflowed");
      }
    }
  }
  out.physical_bytes = physical;
  out.physical_metric = metric;
  if (with_private) out.private_commit_bytes = private_commit;
  if (every_peak) out.lifetime_peak_bytes = peak;
  return out;
}

Result<std::optional<ProcessMemorySnapshot>> settle_group_memberships(
    std::uint32_t leader_pid, const std::function<Result<MembershipObservation>()>& observe) {
  constexpr int max_attempts = 4;
  std::optional<GroupMembership> previous;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    auto outcome = TRY(observe());
    if (std::holds_alternative<LeaderInstanceGone>(outcome)) return std::optional<ProcessMemorySnapshot>();
    if (std::holds_alternative<MembershipChanged>(outcome)) {
      // Keeps the compared readings consecutive: A, changed, A does not settle yet and needs
      // another A on the fourth attempt.
      previous.reset();
      continue;
    }
    auto& membership = std::get<GroupMembership>(outcome);
    if (previous && same_members(*previous, membership)) {
      return std::optional<ProcessMemorySnapshot>(TRY(aggregate_group_memberships(*previous, membership)));
    }
    // A mismatch makes this reading the new baseline, so A, B, B settles on the third attempt.
    previous = std::move(membership);
  }
  return IoError::custom(
      IoKind::would_block,
      fmt::format("supervised process group {} changed during every bounded memory observation", leader_pid));
}

}  // namespace velmora::host_memory
