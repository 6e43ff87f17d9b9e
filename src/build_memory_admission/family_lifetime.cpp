/*
 * Answers two questions about a supervised family, whether a record still carries one and whether
 * its processes are gone, and modifies nothing while doing so. Doubt is reported as an error, so a
 * caller never mistakes it for absence.
 */
#include "build_memory_admission/family_lifetime.hpp"

#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission::family_lifetime {

Status require_no_supervised_group(const ReservationRecord& record) {
  if (record.supervised_process_group || record.managed_families) {
    return VelmoraError::message(
        "a directly supervised build-memory group cannot be adopted by ordinary compiler preparation; the claim was "
        "preserved");
  }
  return ok();
}

Result<bool> supervised_family_is_absent(const SupervisedProcessGroupBinding& group,
                                         const ProcessIdentityObserver& identity) {
  TRY(validate_supervised_process_group_binding(group));
  const ProcessIdentityState leader = identity.state(group.leader.pid);
  switch (leader.kind) {
    case ProcessIdentityStateKind::Live:
      // The same pid with another instance id means the pid was reused and the bound leader has
      // ended. Its group members can outlive it, so this case falls through to the group check
      // instead of answering true.
      if (leader.process_instance_id == group.leader.process_instance_id) return false;
      [[fallthrough]];
    case ProcessIdentityStateKind::Absent:
      return identity.group_is_proved_absent(group);
    case ProcessIdentityStateKind::Unverifiable:
      break;
  }
  return VelmoraError::message("supervised build-memory leader identity is unavailable; the claim was preserved");
}

}  // namespace velmora::build_memory_admission::family_lifetime
