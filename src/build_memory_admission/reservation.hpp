#pragma once
// The handle of one admitted reservation. Its durable record outlives the engine step that
// obtained it exactly as long as the workload it pays for: the handle hands the record to
// the supervised process group that runs the work, and the record is settled once that
// group is proven gone, never earlier. Every change is one waiting registry transaction and
// is refused, the record kept, when the record no longer has the shape and owner expected.
//
// Used by one thread at a time. Settlement waits for the registry locks (bounded, see
// locked_registry.hpp); so does destruction, which releases an owned, unreleased record and
// drops a failure silently: stale reconciliation removes such a record once its owner is
// gone.

#include <cstdint>
#include <memory>

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

class BuildMemoryReservation {
 public:
  BuildMemoryReservation(ReservationRecord record, std::shared_ptr<AdmissionStore> store,
                         std::shared_ptr<const ProcessIdentityObserver> identity, bool borrowed)
      : record_(std::move(record)), store_(std::move(store)), identity_(std::move(identity)), borrowed_(borrowed) {}
  BuildMemoryReservation(BuildMemoryReservation&& other) noexcept;
  BuildMemoryReservation& operator=(BuildMemoryReservation&&) = delete;
  BuildMemoryReservation(const BuildMemoryReservation&) = delete;
  ~BuildMemoryReservation();

  const ReservationRecord& record() const noexcept { return record_; }
  bool borrowed() const noexcept { return borrowed_; }
  bool released() const noexcept { return released_; }

  // Binds the record to the supervised process group led by the spawned child (its pid and
  // instance, session and group): the child becomes owner and preparation owner and the
  // handle becomes borrowed. Called from the exec gate before the child may run its program.
  Status handoff_supervised_owner(std::uint32_t leader_pid, const std::string& leader_instance, std::int32_t session_id,
                                  std::int32_t process_group_id);
  // After the supervised process reached a terminal state: an owned handle releases its
  // record; a borrowed one removes it once the owner is proven absent or replaced.
  Status settle_after_supervisor_terminal();

 private:
  ReservationRecord record_;
  std::shared_ptr<AdmissionStore> store_;
  std::shared_ptr<const ProcessIdentityObserver> identity_;
  bool borrowed_ = false;
  bool released_ = false;
};

}  // namespace velmora::build_memory_admission
