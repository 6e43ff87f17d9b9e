#include "jps_ownership/request_run_services.hpp"

#include "jps_launch/generation_revalidation.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "process_scan/server_classification.hpp"

namespace velmora::process_scan {

headless_jps::RequestBoundaryProbes request_boundary_probes() {
  headless_jps::RequestBoundaryProbes probes;
  probes.rediscover_generation = [](const headless_jps::ValidatedBuildMainLaunch& prepared,
                                    const std::string& application) {
    return headless_jps::rediscover_matching_generation(prepared, application);
  };
  probes.live_server_activity = [](const std::filesystem::path& project_root) {
    return has_live_project_server_activity(project_root);
  };
  probes.ensure_ownership = [](const std::filesystem::path& project_root, std::uint32_t own_builder_pid) {
    return ensure_headless_jps_ownership(project_root, own_builder_pid);
  };
  return probes;
}

headless_jps::PreparedJpsBuild::OwnershipScan run_ownership_scan(const StandaloneJpsOwnershipScan& scan) {
  using Process = headless_jps::PreparedJpsBuild::OwnershipScanProcess;
  headless_jps::PreparedJpsBuild::OwnershipScan out;
  out.complete = scan.complete;
  for (const StandaloneJpsOwner& owner : scan.owners) {
    Process process;
    process.kind = owner.role == StandaloneJpsOwner::Role::BuildMain ? Process::Kind::BuildMain : Process::Kind::Studio;
    process.relation = owner.ownership == TargetOwnership::exact_target     ? Process::Relation::Owns
                       : owner.ownership == TargetOwnership::proved_sibling ? Process::Relation::NotOwner
                                                                            : Process::Relation::Ambiguous;
    process.pid = owner.pid;
    process.instance_id = owner.instance_id;
    process.reason = std::string(to_text(owner.ambiguity_reason));
    out.processes.push_back(std::move(process));
  }
  return out;
}

headless_jps::PreparedJpsBuild::RunServices request_run_services() {
  headless_jps::PreparedJpsBuild::RunServices services;
  services.probes = request_boundary_probes();
  services.prove_ownership = [](const std::filesystem::path& project_root, std::optional<std::uint32_t> own) {
    return ensure_headless_jps_ownership(project_root, own);
  };
  services.scan_ownership = [](const std::filesystem::path& project_root,
                               const headless_jps::DurableProcessIdentity& expected)
      -> Result<headless_jps::PreparedJpsBuild::OwnershipScan> {
    const ExpectedJpsOwner owner{expected.pid, expected.process_instance_id};
    return run_ownership_scan(TRY(scan_processes_for_standalone_jps_ownership(project_root, owner, {})));
  };
  return services;
}

}  // namespace velmora::process_scan
