#pragma once
// The Build Accelerator switch and its inspection: `set-build-accelerator` (lazy on; off after an
// exact broker stop; dry runs that write and create nothing) and `inspect-build-accelerator`, each
// ending in one "build_accelerator.v2" report with the broker's projection.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "build_accelerator/report.hpp"
#include "error/result.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_client/selection_inspection.hpp"

namespace velmora::build_accelerator {

struct BuildAcceleratorUpdateRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::filesystem::path ide_app_path;
  bool enabled = false;
  bool dry_run = false;
};

struct BuildAcceleratorInspectRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::filesystem::path ide_app_path;
};

// What the commands reach beyond the Build Accelerator's files.
struct BuildAcceleratorServices {
  headless_jps::LaunchModel* launch_model = &headless_jps::engine_launch_model();
  StudioProcessScanner studio_scan;
  headless_jps::ExactStopContext stop_context;
};

struct BuildAcceleratorIdeaStateFingerprint {
  std::optional<std::string> settings;
  std::optional<std::string> provenance;
  bool operator==(const BuildAcceleratorIdeaStateFingerprint&) const = default;
};
BuildAcceleratorIdeaStateFingerprint build_accelerator_idea_state_fingerprint(
    const ObservedRegistrySettings& observed, const std::optional<LoadedProvenance>& provenance);
VelmoraError build_accelerator_dry_run_changed_error();

Result<BuildAcceleratorReport> set_build_accelerator(const BuildAcceleratorUpdateRequest& request,
                                                     const BuildAcceleratorServices& services);
Result<BuildAcceleratorReport> inspect_build_accelerator(const BuildAcceleratorInspectRequest& request,
                                                         const BuildAcceleratorServices& services);
Result<BuildAcceleratorReport> inspect_build_accelerator_with_inspector(const BuildAcceleratorInspectRequest& request,
                                                                        headless_jps::SelectionObserver& observer);

// The subcommand's order: the plan check (off), the operation lease, the exact stop and the
// exclusion lease (off), the leased operation, then `print` of its report while the leases are
// still held.
Status run_set_build_accelerator(const BuildAcceleratorUpdateRequest& request, const BuildAcceleratorServices& services,
                                 const std::function<Status(const BuildAcceleratorReport&)>& print);

}  // namespace velmora::build_accelerator
