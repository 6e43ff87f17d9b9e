#pragma once
// Project builds: the IDEA build monitors, the remote intent windows of app-owned server-start
// Builds and the fences of the helpers hidden since a Build ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/idea_build_monitor.hpp"
#include "engine_client/project_build_tasks.hpp"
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
 protected:
  std::unique_ptr<IdeaBuildMonitorCohort> ideaBuildMonitorCohort_;
  std::uint64_t appOwnedBuildRemoteIntentProcessStartedAtUnixMs_ = 0;
  std::map<std::string, std::vector<AppOwnedBuildRemoteIntentWindow>> appOwnedBuildRemoteIntentWindowsByLifecycleKey_;
  // The helpers of each project hidden since its Build ended (a key may map to an empty set).
  std::map<std::string, std::set<BuildPresentationProcessEvidenceIdentity>>
      buildPresentationProcessEvidenceFencesByProjectKey_;
};

}  // namespace velmora::mac
