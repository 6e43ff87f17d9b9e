/*
 * Decides whether a record that carries managed families is well formed. It checks the record's
 * own fields, then the attempt count, the disk claim, and each family against those before it. The
 * first broken rule ends the check, and nothing is modified.
 */
#include "build_memory_admission/managed_families.hpp"

#include <bit>
#include <set>

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission::managed_families {

namespace {
constexpr std::uint64_t kMaximumAttempts = 64;
VelmoraError invalid_shape() { return VelmoraError::message("invalid managed build-memory claim shape"); }
VelmoraError invalid_family() { return VelmoraError::message("invalid or duplicate managed build-memory family"); }
}  // namespace

Status Families::validate(const ReservationRecord& record) const {
  const bool managed_shape = record.phase == ReservationPhase::Prepared && !record.compiler &&
                             record.preparation_owner && *record.preparation_owner == record.owner &&
                             !record.preparation_fallback_target_mebibytes && !record.preparation_fallback_claim &&
                             !record.supervised_process_group && record.heap_target_mebibytes &&
                             record.predicted_physical_claim_mebibytes &&
                             (!record.operating_physical_claim_mebibytes ||
                              record.operating_physical_claim_mebibytes == record.predicted_physical_claim_mebibytes);
  if (!managed_shape) return invalid_shape();
  // Bound and closed attempts share one limit: 3 entries with closed_unbound 0b110 count as 5.
  if (entries.size() + static_cast<std::size_t>(std::popcount(closed_unbound)) > kMaximumAttempts) {
    return invalid_shape();
  }
  if (disk) TRY(disk->validate());
  std::set<std::uint64_t> attempts;
  std::set<std::uint32_t> leaders;
  std::set<std::int32_t> live_groups;
  for (const Family& family : entries) {
    TRY(validate_supervised_process_group_binding(family.group));
    // The range test has to come before the shift, which is undefined for 64 or more. With
    // closed_unbound 0b100, an entry for attempt 2 is refused. Leader PIDs must differ across all
    // entries, but a terminal entry skips the group set, so its group id may appear again.
    if (family.attempt >= kMaximumAttempts || !attempts.insert(family.attempt).second ||
        ((closed_unbound >> family.attempt) & 1) != 0 || !leaders.insert(family.group.leader.pid).second ||
        family.group.leader.pid == record.preparation_owner->pid ||
        (!family.terminal && !live_groups.insert(family.group.process_group_id).second)) {
      return invalid_family();
    }
  }
  return ok();
}

}  // namespace velmora::build_memory_admission::managed_families
