#pragma once
// Project builds and the Build Accelerator: the preload of the selected project with its targets
// and task, the foreground operations' fence, the accelerator's per-project tasks, the IDEA build
// monitors and the remote intent windows of app-owned server-start Builds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/idea_build_monitor.hpp"
#include "engine_client/project_build_tasks.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/build_accelerator_preload.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "store/neighbour_services.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

// A build helper process as a fence remembers it.
struct BuildPresentationProcessEvidenceIdentity {
  std::uint32_t pid = 0;
  std::optional<std::string> processInstanceID;
  auto operator<=>(const BuildPresentationProcessEvidenceIdentity&) const = default;
};

class AppStoreBuildState {
 public:
  std::optional<std::string> selectedProjectIDForBuildAcceleratorPreload;
  bool selectedProjectBuildAcceleratorPreloadIsDryRun = false;
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadLeaseTarget() const {
    return buildAcceleratorPreloadLeaseTarget_;
  }
  const std::optional<BuildAcceleratorPreloadTarget>& buildAcceleratorPreloadPreparedTarget() const {
    return buildAcceleratorPreloadPreparedTarget_;
  }
  bool isBuildAcceleratorForegroundOperationActive(const std::string& projectKey) const {
    return buildAcceleratorForegroundOperations_.blocks(projectKey);
  }
  const std::map<std::string, bool>& buildAcceleratorGuidanceAppliedValues() const {
    return buildAcceleratorGuidanceAppliedValues_;
  }

 protected:
  std::shared_ptr<BuildAcceleratorPreloadExecuting> buildAcceleratorPreloadExecutor_;
  std::unique_ptr<IdeaBuildMonitorCohort> ideaBuildMonitorCohort_;
  std::uint64_t appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = 0;
  TaskHandle buildAcceleratorPreloadTask_;
  std::string buildAcceleratorPreloadOperationID_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadDesiredTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadPreparedTarget_;
  std::optional<BuildAcceleratorPreloadTarget> buildAcceleratorPreloadLeaseTarget_;
  std::map<std::string, TaskHandle> buildAcceleratorProfileTasks_;
  std::map<std::string, std::string> buildAcceleratorProfileOperationIDs_;
  std::map<std::string, TaskHandle> buildAcceleratorInspectionTasks_;
  std::map<std::string, std::string> buildAcceleratorInspectionOperationIDs_;
  // A user's own switch in progress (it excludes the automatic work of its project).
  std::map<std::string, std::string> buildAcceleratorMutationOperationIDs_;
  // The plan the app tries to reach, the plan the engine confirmed, and the runtime the read-only
  // watch last proved (absent when unproven or possibly stale).
  std::map<std::string, bool> buildAcceleratorAttemptedValues_;
  std::map<std::string, bool> buildAcceleratorAppliedValues_;
  std::map<std::string, bool> buildAcceleratorEffectiveValues_;
  // The managed AGENTS.md rule's confirmed state per project.
  std::map<std::string, bool> buildAcceleratorGuidanceAppliedValues_;
  TaskHandle buildAcceleratorApplicationTerminationTask_;
  bool buildAcceleratorAvailable_ = true;
  BuildAcceleratorForegroundOperationCoordinator buildAcceleratorForegroundOperations_;
  std::map<std::string, std::vector<AppOwnedBuildRemoteIntentWindow>> appOwnedBuildRemoteIntentWindowsByLifecycleKey_;
  // The helpers of each project hidden since its Build ended (a key may map to an empty set).
  std::map<std::string, std::set<BuildPresentationProcessEvidenceIdentity>>
      buildPresentationProcessEvidenceFencesByProjectKey_;
};

}  // namespace velmora::mac
