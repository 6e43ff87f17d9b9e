/*
 * Supplies a compiler run with callbacks into the generation lookup, the server activity check and
 * the ownership scan. request_run_services builds on request_boundary_probes and adds the
 * ownership proof and a scan whose result run_ownership_scan translates into the run's own types.
 */
#include "jps_ownership/request_run_services.hpp"

#include "jps_launch/generation_revalidation.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "process_scan/server_classification.hpp"

namespace velmora::headless_jps {

using process_scan::has_live_project_server_activity;
using process_scan::TargetOwnership;

RequestBoundaryProbes request_boundary_probes() {
  RequestBoundaryProbes probes;
  probes.rediscover_generation = [](const ValidatedBuildMainLaunch& prepared, const std::string& application) {
    return rediscover_matching_generation(prepared, application);
  };
  probes.live_server_activity = [](const std::filesystem::path& project_root) {
    return has_live_project_server_activity(project_root);
  };
  probes.ensure_ownership = [](const std::filesystem::path& project_root, std::uint32_t own_builder_pid) {
    // A plain pid is passed, so the proof binds it to whatever instance it names at the time of
    // the call.
    return ensure_headless_jps_ownership(project_root, own_builder_pid);
  };
  return probes;
}

PreparedJpsBuild::OwnershipScan run_ownership_scan(const StandaloneJpsOwnershipScan& scan) {
  using Process = PreparedJpsBuild::OwnershipScanProcess;
  PreparedJpsBuild::OwnershipScan out;
  out.complete = scan.complete;
  for (const StandaloneJpsOwner& owner : scan.owners) {
    Process process;
    process.kind = owner.role == StandaloneJpsOwner::Role::BuildMain ? Process::Kind::BuildMain : Process::Kind::Studio;
    // Whatever is neither an exact target nor a proved sibling becomes Ambiguous, so an ownership
    // value added later would not be read as harmless.
    process.relation = owner.ownership == TargetOwnership::exact_target     ? Process::Relation::Owns
                       : owner.ownership == TargetOwnership::proved_sibling ? Process::Relation::NotOwner
                                                                            : Process::Relation::Ambiguous;
    process.pid = owner.pid;
    // May be empty, when the scan could not confirm which instance the pid names. The entry is
    // kept nonetheless, so the run sees the same number of owners as the scan.
    process.instance_id = owner.instance_id;
    process.reason = std::string(to_text(owner.ambiguity_reason));
    out.processes.push_back(std::move(process));
  }
  return out;
}

PreparedJpsBuild::RunServices request_run_services() {
  PreparedJpsBuild::RunServices services;
  services.probes = request_boundary_probes();
  services.prove_ownership = [](const std::filesystem::path& project_root, std::optional<std::uint32_t> own) {
    return ensure_headless_jps_ownership(project_root, own);
  };
  services.scan_ownership = [](const std::filesystem::path& project_root,
                               const DurableProcessIdentity& expected) -> Result<PreparedJpsBuild::OwnershipScan> {
    const ExpectedJpsOwner owner{expected.pid, expected.process_instance_id};
    // Unlike the proof above, this returns the owners without judging them. The expected identity
    // lets the scan wait briefly for ambiguous builders to settle, and the empty probe means that
    // a native Studio is judged without a profile proof.
    return run_ownership_scan(TRY(scan_processes_for_standalone_jps_ownership(project_root, owner, {})));
  };
  return services;
}

}  // namespace velmora::headless_jps
