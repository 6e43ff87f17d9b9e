#pragma once
// The host build-memory registry behind a build broker's claim: the supervised forms of the
// admission for the broker's reservation, its one-attempt reacquisition, suspension and final
// settlement, each with the broker plan's claim.

#include <memory>

#include "build_memory_admission/admission.hpp"
#include "jps_broker/headless_build_memory_admission.hpp"

namespace velmora::build_memory_admission {

// The plan's claim: its heap term, its full admission claim (also the commit claim) and its host,
// with the operating claim given.
WorkloadClaim broker_workload_claim(const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan,
                                    std::optional<std::uint64_t> operating_physical_claim_mebibytes = std::nullopt);

class AdmissionBrokerMemoryRegistry final : public headless_jps::BrokerMemoryRegistry {
 public:
  explicit AdmissionBrokerMemoryRegistry(BuildMemoryAdmission admission) : admission_(std::move(admission)) {}

  bool capacity_enforcement() const override { return admission_.capacity_enforcement(); }
  void set_capacity_enforcement(bool on) override;
  Result<headless_jps::BrokerClaimAttempt> acquire_for_supervisor(
      const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan, const headless_jps::BrokerClaimIdentity& identity,
      const std::optional<headless_jps::BuildMemoryCompilerBinding>& compiler,
      rt::Clock::time_point deadline) const override;
  Result<headless_jps::BrokerClaimAttempt> try_acquire_bound_claim_once(
      const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan, const headless_jps::BrokerClaimIdentity& identity,
      const headless_jps::BuildMemoryCompilerBinding& compiler, std::optional<std::uint64_t> operating_peak_mebibytes,
      const std::optional<std::filesystem::path>& cancel_marker, rt::Clock::time_point deadline) const override;
  Status suspend_bound_supervisor_claim(const headless_jps::BrokerClaimIdentity& identity,
                                        const headless_jps::BuildMemoryCompilerBinding& compiler) const override;
  Status settle_supervisor_after_children_terminal(const headless_jps::BrokerClaimIdentity& identity) const override;

  const BuildMemoryAdmission& admission() const noexcept { return admission_; }

 private:
  BuildMemoryAdmission admission_;
};

// This user's registry with the system observers and this process as owner.
Result<std::shared_ptr<headless_jps::BrokerMemoryRegistry>> open_app_local_broker_memory_registry();

}  // namespace velmora::build_memory_admission
