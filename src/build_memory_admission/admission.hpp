#pragma once
// BuildMemoryAdmission: how project builds, the build broker and build preparation obtain
// host memory. The caller describes the workload it is about to start; the facade validates
// the description, turns it into a request template and repeats single admission attempts
// (each on a blocking-pool worker, acknowledged before it counts) until one admits the
// workload, the deadline passes or the cancellation marker appears. Cheap to copy: every
// member is shared.
//
// Waits are synchronous: the calling thread checks the admission window every 50 ms while
// an attempt runs and sleeps at most 250 ms between attempts (waking early when the marker
// appears). Nothing is written before the validation has passed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "build_memory_admission/attempt.hpp"
#include "build_memory_admission/guards.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/reservation.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

inline constexpr std::chrono::milliseconds kAdmissionRetryInterval{250};
inline constexpr std::chrono::milliseconds kAdmissionWaitSlice{50};

// The outcome of one one-shot attempt: a reservation, or no admission (with the capacity
// observation when the host refused).
struct OneShotAdmission {
  std::optional<BuildMemoryReservation> reservation;
  std::optional<std::string> capacity_observation;
};

class BuildMemoryAdmission {
 public:
  // The registry of this user (HOME), the system observers, this process as owner and
  // capacity enforcement as given.
  static Result<BuildMemoryAdmission> app_local(bool capacity_enforcement = true);
  // Over a given store and observers (the observers' own interfaces; tests pass theirs).
  BuildMemoryAdmission(std::shared_ptr<AdmissionStore> store, std::shared_ptr<const MemoryTelemetryObserver> telemetry,
                       std::shared_ptr<const ProcessIdentityObserver> identity, std::uint32_t owner_pid,
                       bool capacity_enforcement, std::chrono::milliseconds retry_interval = kAdmissionRetryInterval);

  const std::shared_ptr<AdmissionStore>& store() const noexcept { return store_; }
  const std::shared_ptr<const MemoryTelemetryObserver>& telemetry() const noexcept { return telemetry_; }
  const std::shared_ptr<const ProcessIdentityObserver>& identity() const noexcept { return identity_; }
  std::uint32_t owner_pid() const noexcept { return owner_pid_; }
  bool capacity_enforcement() const noexcept { return capacity_enforcement_; }
  // The switch of this copy only (copies share everything else).
  void set_capacity_enforcement(bool on) noexcept { capacity_enforcement_ = on; }

  // The budget a claim is accounted against: 131072 without enforcement, else the
  // structural ceiling of its host.
  std::uint64_t claim_accounting_budget(const WorkloadClaim& claim) const;

  // A workload the engine starts itself (a project build): the handle owns its record until
  // the build hands it to the supervised process. Checks, in order: the claim, its budget,
  // the digest, the project root (canonical, UTF-8, at most 16384 bytes), the marker path,
  // the marker, this process's exact binding; then retries until admitted, cancelled or past
  // the deadline ("...; last capacity observation: {}" when the host refused).
  Result<BuildMemoryReservation> acquire_with_optional_claim(const WorkloadClaim& claim,
                                                             const std::string& profile_digest,
                                                             const std::filesystem::path& project_root,
                                                             const std::optional<std::filesystem::path>& marker,
                                                             std::optional<rt::Clock::time_point> deadline) const;
  // The same checks and exactly one attempt, never sleeping. A deadline error counts as no
  // admission.
  Result<OneShotAdmission> try_acquire_with_claim_once_inner(const WorkloadClaim& claim,
                                                             const std::string& profile_digest,
                                                             const std::filesystem::path& project_root,
                                                             const std::optional<std::filesystem::path>& marker) const;

  // Supervised admission of a workload whose claim the caller computed; waits without a
  // deadline (only the marker ends it). Always borrowed.
  Result<BuildMemoryReservation> acquire_or_reuse_for_supervisor_with_claim(
      const WorkloadClaim& claim, const ProcessBinding& owner,
      const std::optional<BuildMemoryCompilerBinding>& compiler, const std::filesystem::path& project_root,
      const std::string& profile_digest, const std::optional<std::filesystem::path>& marker, bool full_budget) const;
  // The general supervised form. Always borrowed.
  Result<BuildMemoryReservation> acquire_or_reuse_for_supervisor_with_optional_claim(
      std::uint64_t target, std::uint64_t budget, const ProcessBinding& owner,
      const std::optional<BuildMemoryCompilerBinding>& compiler, const std::filesystem::path& project_root,
      const std::string& profile_digest, const std::optional<std::filesystem::path>& marker,
      std::optional<rt::Clock::time_point> deadline, bool full_budget, const std::optional<WorkloadClaim>& claim) const;

  // One attempt, bounded by `deadline` (the broker gives it 250 ms), to re-take the supervisor's
  // suspended claim for its bound, dormant compiler, whose resident size may come from
  // `resident_probe`. Checks as the supervised forms do (the claim, the digest, the canonical
  // project root, the marker, both exact bindings current) before the attempt; a deadline that
  // passes during it counts as no admission. Always borrowed.
  Result<OneShotAdmission> try_acquire_bound_claim_once(const WorkloadClaim& claim, const ProcessBinding& supervisor,
                                                        const BuildMemoryCompilerBinding& compiler,
                                                        const std::filesystem::path& project_root,
                                                        const std::string& profile_digest,
                                                        const std::optional<std::filesystem::path>& marker,
                                                        rt::Clock::time_point deadline,
                                                        const DormantCompilerResidentProbe* resident_probe) const;

  // The retry loop behind the acquiring forms.
  Result<BuildMemoryReservation> acquire_or_reuse_inner(const ReservationRequestTemplate& request_template,
                                                        const std::optional<std::filesystem::path>& marker,
                                                        std::optional<rt::Clock::time_point> deadline) const;
  // One attempt on the blocking pool with the acknowledged handoff; an admitted answer is
  // acknowledged here (Busy when the worker retired it first).
  AttemptResult try_admission_from_template(const ReservationRequestTemplate& request_template,
                                            const std::optional<std::filesystem::path>& marker,
                                            std::optional<rt::Clock::time_point> deadline, bool allow_dormant_reacquire,
                                            const DormantCompilerResidentProbe* resident_probe = nullptr) const;

  // The request of one foreground capacity probe for preparation work.
  Result<ReservationRequest> foreground_capacity_request(const WorkloadClaim& claim, const std::string& profile_digest,
                                                         const std::filesystem::path& project_root,
                                                         const std::optional<std::filesystem::path>& marker) const;

  // Settlements identified by project, profile and bindings.
  Status settle_without_replacement(std::uint64_t budget, std::uint64_t target, const std::string& profile_digest,
                                    const std::filesystem::path& project_root, std::uint32_t owner_pid,
                                    const std::string& owner_instance,
                                    const std::optional<BuildMemoryCompilerBinding>& compiler) const;
  Status suspend_bound_supervisor_claim(const std::string& profile_digest, const std::filesystem::path& project_root,
                                        std::uint32_t supervisor_pid, const std::string& supervisor_instance,
                                        const BuildMemoryCompilerBinding& compiler) const;
  Status settle_supervisor_after_children_terminal(const std::string& profile_digest,
                                                   const std::filesystem::path& project_root,
                                                   std::uint32_t supervisor_pid,
                                                   const std::string& supervisor_instance) const;

 private:
  Result<std::string> checked_project_root(const std::filesystem::path& project_root) const;
  Result<ReservationRequestTemplate> own_claim_template(const WorkloadClaim& claim, const std::string& profile_digest,
                                                        const std::filesystem::path& project_root,
                                                        const std::optional<std::filesystem::path>& marker) const;
  Result<ReservationRequestTemplate> supervised_template(
      std::uint64_t target, std::uint64_t budget, const ProcessBinding& owner,
      const std::optional<BuildMemoryCompilerBinding>& compiler, const std::filesystem::path& project_root,
      const std::string& profile_digest, const std::optional<std::filesystem::path>& marker,
      std::optional<rt::Clock::time_point> deadline, bool full_budget, const std::optional<WorkloadClaim>& claim) const;
  // One attempt's answer as a one-shot form gives it.
  Result<OneShotAdmission> one_shot(AttemptResult attempt) const;

  std::chrono::milliseconds retry_interval_;
  std::shared_ptr<AdmissionStore> store_;
  std::shared_ptr<const MemoryTelemetryObserver> telemetry_;
  std::shared_ptr<const ProcessIdentityObserver> identity_;
  std::uint32_t owner_pid_;
  bool capacity_enforcement_;
};

// The exact binding of a live pid: "cannot prepare build-memory admission because owner PID
// {} is not live" / "... because exact identity for owner PID {} is unavailable".
Result<ProcessBinding> current_exact_binding(const ProcessIdentityObserver& identity, std::uint32_t pid);

}  // namespace velmora::build_memory_admission
