#pragma once
// The server memory inspections, the monitors' coordinator and the adaptive memory resets: the
// clients, the refresh's task, generation and target signature, and the reset in flight per target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runner/engine_command.hpp"
#include "server_memory/server_memory_inspection.hpp"
#include "server_memory/server_memory_monitor.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreServerMemoryState {
 public:
  // The reset's outcome: the target's state read back, or why there is none (cancellation included).
  using AdaptiveMemoryResetResult = std::expected<ServerMemoryTargetInspection, EngineCallError>;
  bool hasServerMemoryInspectionRefreshTask() const { return serverMemoryInspectionRefreshTask_ != nullptr; }
  bool hasServerMemoryResetTask(const std::string& targetID) const {
    return serverMemoryResetTasks_.contains(targetID);
  }
  std::uint64_t serverMemoryInspectionRefreshGeneration() const { return serverMemoryInspectionRefreshGeneration_; }
  const std::string& serverMemoryInspectionTargetSignature() const { return serverMemoryInspectionTargetSignature_; }
  ServerMemoryMonitorCoordinator& serverMemoryMonitorCoordinator() const { return *serverMemoryMonitorCoordinator_; }

 protected:
  std::shared_ptr<ServerMemoryMonitorCoordinator> serverMemoryMonitorCoordinator_;
  std::shared_ptr<ServerMemoryInspectionClient> serverMemoryInspectionClient_;
  TaskHandle serverMemoryInspectionRefreshTask_;
  std::uint64_t serverMemoryInspectionRefreshGeneration_ = 0;
  std::string serverMemoryInspectionTargetSignature_;
  // When the latest refresh started, on the actor's steady clock.
  std::optional<std::chrono::nanoseconds> lastServerMemoryInspectionRefreshAt_;
  TaskHandle serverMemoryMonitorReconciliationTask_;
  std::uint64_t serverMemoryMonitorReconciliationGeneration_ = 0;
  // The reset in flight per target id, and its operation id (a finish of another one is stale).
  std::map<std::string, TaskHandle> serverMemoryResetTasks_;
  std::map<std::string, std::string> serverMemoryResetOperationIDs_;
};

}  // namespace velmora::mac
