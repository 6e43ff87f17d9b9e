#pragma once
// Guards on directly supervised process families of the reservation registry.

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission::family_lifetime {

// Ordinary compiler preparation never adopts a record with a supervised group or managed
// families: "a directly supervised build-memory group cannot be adopted by ordinary compiler
// preparation; the claim was preserved". The record is never changed.
Status require_no_supervised_group(const ReservationRecord& record);

// Whether the family is proven gone, from identity alone. The leader still running as the
// bound instance: false (the group is not consulted). The leader absent or its pid reused:
// what the observer's group check answers. An unverifiable leader: "supervised build-memory
// leader identity is unavailable; the claim was preserved". The binding is validated first.
Result<bool> supervised_family_is_absent(const SupervisedProcessGroupBinding& group,
                                         const ProcessIdentityObserver& identity);

}  // namespace velmora::build_memory_admission::family_lifetime
