#pragma once
// Fast Server Mode changes: the change holding the command slot, the projects with a change
// claimed, and the automatic mode's queue, attempts and manual opt-outs.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server_ops/fast_server_mode.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreFastServerModeState {
 public:
  // The change holding the command slot.
  struct FastServerModeLifecycleExecution {
    std::string id;
    AutomaticFastServerModeTarget target;
    bool operator==(const FastServerModeLifecycleExecution&) const = default;
  };
  const std::optional<FastServerModeLifecycleExecution>& fastServerModeLifecycleExecution() const {
    return fastServerModeLifecycleExecution_;
  }
  bool hasAutomaticFastServerModeTask() const { return automaticFastServerModeTask_ != nullptr; }
  const std::vector<AutomaticFastServerModeTarget>& automaticFastServerModeQueue() const {
    return automaticFastServerModeQueue_;
  }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeAttemptedTargets() const {
    return automaticFastServerModeAttemptedTargets_;
  }
  const std::set<AutomaticFastServerModeTarget>& automaticFastServerModeManualOptOutTargets() const {
    return automaticFastServerModeManualOptOutTargets_;
  }

 protected:
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeManualOptOutTargets_;
  // Project keys with a Fast Server Mode change of either kind claimed: one change per project.
  std::set<std::string> fastServerModeUpdatingProjectRoots_;
  TaskHandle automaticFastServerModeTask_;
  TaskHandle automaticFastServerModeRefreshTask_;
  std::string automaticFastServerModeRefreshTaskID_;
  std::vector<AutomaticFastServerModeTarget> automaticFastServerModeQueue_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeQueuedTargets_;
  std::set<AutomaticFastServerModeTarget> automaticFastServerModeAttemptedTargets_;
  std::optional<FastServerModeLifecycleExecution> fastServerModeLifecycleExecution_;
};

}  // namespace velmora::mac
