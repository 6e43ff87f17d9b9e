#pragma once
// The foreground capacity attempt: would a claim fit on the host now, without writing a
// reservation for it? If not, why, and which request-free brokers of other projects would
// have to yield their memory. Only stale reconciliation is ever persisted. Both locks are
// tried once, never waited for.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_memory_admission/reconciliation.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

struct BuildMemoryForegroundCapacity {
  std::string reason;  // capacity_rejection_description
  std::vector<BuildMemoryReclamationCandidate> candidates;
  friend bool operator==(const BuildMemoryForegroundCapacity&, const BuildMemoryForegroundCapacity&) = default;
};

struct BuildMemoryForegroundCapacityAttempt {
  enum class Kind : std::uint8_t {
    Available,        // fits now, or adds nothing
    Busy,             // no observation plan, or a lock was busy
    RegistryChanged,  // the registry changed between observation and transaction
    Unavailable,      // does not fit now
  };
  Kind kind = Kind::Busy;
  std::optional<BuildMemoryForegroundCapacity> capacity;  // Unavailable only

  static BuildMemoryForegroundCapacityAttempt available() { return {Kind::Available, std::nullopt}; }
  static BuildMemoryForegroundCapacityAttempt busy() { return {Kind::Busy, std::nullopt}; }
  static BuildMemoryForegroundCapacityAttempt registry_changed() { return {Kind::RegistryChanged, std::nullopt}; }
  static BuildMemoryForegroundCapacityAttempt unavailable(BuildMemoryForegroundCapacity capacity) {
    return {Kind::Unavailable, std::move(capacity)};
  }
  friend bool operator==(const BuildMemoryForegroundCapacityAttempt&,
                         const BuildMemoryForegroundCapacityAttempt&) = default;
};

// With capacity enforcement: the observation outside the locks, then the outcome and the
// reclamation candidates under them (`exclusions` never yield).
Result<BuildMemoryForegroundCapacityAttempt> try_foreground_capacity_attempt(
    const AdmissionStore& store, const ReservationRequest& request, const std::optional<std::filesystem::path>& marker,
    const std::vector<std::string>& exclusions, const ProcessIdentityObserver& identity,
    const MemoryTelemetryObserver& telemetry);

// Without capacity enforcement: Available (or Busy), after the marker, stale reconciliation
// and the owner checks; no record is added.
Result<BuildMemoryForegroundCapacityAttempt> try_foreground_capacity_without_enforcement(
    const AdmissionStore& store, const ReservationRequest& request, const std::optional<std::filesystem::path>& marker,
    const ProcessIdentityObserver& identity);

}  // namespace velmora::build_memory_admission
