#pragma once
// The servers' memory as the app follows it, kept in step with the process scans: the per-target
// memory inspections (refreshed in batches of 32, guarded by a generation, the target signature and
// the targets with a reset in flight), the hand-over of each snapshot to the monitor coordinator,
// and the adaptive memory reset of one target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "server_memory/server_memory_inspection.hpp"
#include "server_memory/server_memory_monitor.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class ServerMemoryController final : public StoreController {
 public:
  // What the memory views and refreshes need of the store's other concerns.
  class Neighbours {
   public:
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The overview's rows, with the user's names over discovery's.
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // Monitoring is wanted and running.
    virtual bool isMonitoringActive() const = 0;

   protected:
    ~Neighbours() = default;
  };

  // The reset's outcome: the target's state read back, or why there is none (cancellation included).
  using AdaptiveMemoryResetResult = std::expected<ServerMemoryTargetInspection, EngineCallError>;

  ServerMemoryController(StoreContext& context, Neighbours& neighbours,
                         std::shared_ptr<ServerMemoryInspectionClient> inspectionClient,
                         std::shared_ptr<ServerMemoryMonitorCoordinator> monitorCoordinator);

  // ---- Published state --------------------------------------------------------------------------
  // Per target id.
  Published<std::map<std::string, ServerMemoryInspectionState>> serverMemoryInspectionStates{context_.changes(), {}};

  // ---- Targets and the state a view shows -------------------------------------------------------
  // The target of the entry's selected Application and confirmed environment; none without either.
  std::optional<ServerMemoryInspectionTarget> serverMemoryInspectionTarget(const IdeDiscoveryEntry& entry) const;
  // The targets of the overview's entries, one per target id, in ascending order of id.
  std::vector<ServerMemoryInspectionTarget> currentServerMemoryInspectionTargets() const;
  // What a view shows for the entry: always a value (the stored state, loading, or why there is none).
  std::optional<ServerMemoryInspectionState> serverMemoryInspection(const IdeDiscoveryEntry& entry) const;

  // ---- Inspections ------------------------------------------------------------------------------
  // After an accepted scan or a reset: inspects the current targets when they changed, when forced,
  // or at most once per 30 s on the actor's clock.
  void scheduleServerMemoryInspectionRefreshIfNeeded(bool force);
  // One result of a refresh; dropped unless its generation and signature are still the current ones.
  void publishServerMemoryInspection(const ServerMemoryInspectionTarget& target,
                                     const std::optional<ServerMemoryTargetInspection>& report,
                                     std::uint64_t generation, const std::string& signature);
  void stopServerMemoryInspectionRefresh(bool clearStates);
  void invalidateServerMemoryInspectionsForScanFailure();
  bool hasServerMemoryInspectionRefreshTask() const { return serverMemoryInspectionRefreshTask_ != nullptr; }
  std::uint64_t serverMemoryInspectionRefreshGeneration() const { return serverMemoryInspectionRefreshGeneration_; }
  const std::string& serverMemoryInspectionTargetSignature() const { return serverMemoryInspectionTargetSignature_; }

  // ---- Monitors ---------------------------------------------------------------------------------
  // Hands the snapshot (or its absence: every monitor stops) to the monitor coordinator.
  void reconcileServerMemoryMonitors(const std::optional<ProcessScanSnapshot>& snapshot);
  ServerMemoryMonitorCoordinator& serverMemoryMonitorCoordinator() const { return *serverMemoryMonitorCoordinator_; }

  // ---- Adaptive memory reset --------------------------------------------------------------------
  // Has the engine forget what it learned of the target's memory; one reset per target at a time.
  void scheduleAdaptiveMemoryReset(const ServerMemoryInspectionTarget& target);
  void finishAdaptiveMemoryReset(const std::string& targetID, const std::string& operationID,
                                 const AdaptiveMemoryResetResult& result);
  bool hasServerMemoryResetTask(const std::string& targetID) const {
    return serverMemoryResetTasks_.contains(targetID);
  }

  // ---- The store's cross-concern events ---------------------------------------------------------
  // The store goes: the refresh, the hand-over and the resets are cancelled, and so is every
  // monitor (on the coordinator, which may outlive the store).
  void cancelForRelease();

 private:
  static Async<void> serverMemoryInspectionRefreshBody(std::weak_ptr<ServerMemoryController> weak, TaskHandle task,
                                                       std::uint64_t generation, std::string signature,
                                                       std::vector<ServerMemoryInspectionTarget> targets,
                                                       std::set<std::string> resettingTargetIDs,
                                                       std::shared_ptr<ServerMemoryInspectionClient> client);
  static Async<void> serverMemoryMonitorReconciliationBody(TaskHandle task,
                                                           std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
                                                           std::optional<ProcessScanSnapshot> snapshot,
                                                           std::uint64_t generation, std::int32_t parentProcessID,
                                                           StoreEngineLocation location);
  static Async<void> adaptiveMemoryResetBody(std::weak_ptr<ServerMemoryController> weak, TaskHandle task,
                                             std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
                                             std::shared_ptr<ServerMemoryInspectionClient> client,
                                             ServerMemoryInspectionTarget target, std::string operationID);
  bool isServerMemoryInspectionCurrent(std::uint64_t generation, const std::string& signature) const;

  Neighbours& neighbours_;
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
