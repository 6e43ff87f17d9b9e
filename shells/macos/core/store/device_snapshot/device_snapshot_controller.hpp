#pragma once
// What this Mac's device snapshot says of its projects: the entries that may be published (those
// kept when monitoring stopped, while it is off), the Application each is published under, the
// remote actions its servers accept now and their runtime statuses, assembled into the request the
// device services publish; the launch fence that holds an app-owned Build until its Stop is shown;
// and how far the local project list can be trusted to say what is gone. It owns only the entries
// kept for the snapshot while monitoring is off; everything else it reads through its neighbours.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "overview/overview_server_controls.hpp"
#include "overview/project_runtime_status.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "store/devices/devices_controller.hpp"
#include "store/neighbour_services.hpp"
#include "store/server_lifecycle/server_lifecycle_reads.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class DeviceSnapshotController final : public StoreController {
 public:
  class Neighbours {
   public:
    // ---- Monitoring and the process view ----
    virtual bool monitoringDesiredActive() const = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    virtual bool isProcessTopologyAuthoritative() const = 0;
    virtual const std::optional<ProcessScanSnapshot>& processSnapshot() const = 0;
    // ---- The discovered projects ----
    // A discovery context is set (its signature is not empty).
    virtual bool hasIDEDiscoverySignature() const = 0;
    // The discovered entries the membership lets the snapshot name.
    virtual std::vector<IdeDiscoveryEntry> publishableDiscoveredIDEEntries() const = 0;
    // Entries that left the discovery while a server lifecycle of theirs may still run.
    virtual std::vector<IdeDiscoveryEntry> serverLifecycleRetainedIDEEntries() const = 0;
    virtual bool hasCompleteLocalMembershipAuthority() const = 0;
    // The membership's cache hints are in and its last pass is committed.
    virtual bool isIDEMembershipPassCommitted() const = 0;
    virtual const std::set<std::string>& knownIDEEntryIDs() const = 0;
    // ---- The user's per-IDE choices ----
    virtual const std::map<std::string, std::string>& selectedIDEApplications() const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual const std::map<std::string, std::string>& customIDEDisplayNames() const = 0;
    virtual const std::map<std::string, std::string>& idePowerSaveModes() const = 0;
    // ---- The project Builds ----
    virtual const std::map<std::string, IDEProjectBuildCommand>& ideProjectBuildTasks() const = 0;
    virtual const std::map<std::string, AppOwnedBuildLifecycleCommand>& appOwnedBuildLifecycleCommands() const = 0;
    virtual void setAppOwnedBuildLifecycleCommands(std::map<std::string, AppOwnedBuildLifecycleCommand> commands) = 0;
    virtual bool isAppOwnedBuildRegistered(const AppOwnedBuildExecutionOwner& owner) const = 0;
    virtual std::optional<std::string> projectedAppOwnedBuildApplicationName(const std::string& projectRoot) const = 0;
    virtual bool isExactAppOwnedBuildActive(const std::string& projectRoot, const std::string& applicationName) const = 0;
    virtual bool isExactIDEProjectBuildActive(const std::string& projectRoot,
                                              const std::string& applicationName) const = 0;
    virtual bool hasExactProjectedAppOwnedBuildOwner(const std::string& projectKey,
                                                     const std::string& applicationName) const = 0;
    virtual bool hasCurrentPostBuildServerStopOwner(const std::string& lifecycleKey, const std::string& projectKey,
                                                    const std::string& applicationName) const = 0;
    // ---- The server lifecycle ----
    virtual const ServerLifecycleReads& serverLifecycle() const = 0;
    virtual std::optional<std::string> projectedActiveLifecycleApplicationName(const std::string& projectRoot) const = 0;
    // The Application and lifecycle key the controls of an entry act on.
    virtual std::pair<std::string, std::string> lifecycleProjectionIdentity(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<ServerActionSafetyTargetIdentity> effectiveServerActionSafetyTargetIdentity(
        const std::string& lifecycleKey, const std::vector<ProcessScanEntry>& servers) const = 0;
    // The controls of an entry as the snapshot offers them: no login override, queued actions shown.
    virtual OverviewServerLifecycleControlsState serverLifecycleControlsState(
        const IdeDiscoveryEntry& entry, bool isServerRunning,
        const std::optional<ServerActionSafetyTargetIdentity>& observedSafetyIdentity,
        bool processTopologyAuthoritative, bool appOwnedBuildActive,
        const std::pair<std::string, std::string>& projection) const = 0;
    virtual ProjectRuntimeStatus projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                                      const std::vector<ProcessScanEntry>& servers) const = 0;
    // ---- The device services ----
    virtual std::string localDeviceDisplayName() const = 0;
    // The device services' fence task for that Build (`settle` marks the launcher's fence settled).
    virtual TaskHandle startAppOwnedBuildControlProjectionFence(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                                std::string projectKey, std::string applicationName,
                                                                std::function<void()> settle) = 0;

   protected:
    ~Neighbours() = default;
  };

  DeviceSnapshotController(StoreContext& context, Neighbours& neighbours);

  // ---- What may be published and under which Application -----------------------------------------
  // The entries the snapshot may name, in canonical order (the retained ones while polling is off).
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const;
  // The Application an entry is published under: a running Build's or lifecycle's, else the preferred.
  std::string accountDeviceProjectedApplicationName(const IdeDiscoveryEntry& entry) const;
  std::map<std::string, std::string> accountDeviceSelectedApplicationsByIDEID() const;
  std::vector<IdeDiscoveryEntry> accountDeviceProjectedIDEEntries(
      const std::vector<IdeDiscoveryEntry>& entries,
      const std::map<std::string, std::string>& selectedApplicationNamesByIDEID) const;

  // ---- The remote actions offered and the runtime statuses ---------------------------------------
  AccountDeviceLifecycleProjection accountDeviceLifecycleProjection(
      const std::vector<IdeDiscoveryEntry>& projectedIDEEntries, const std::optional<ProcessScanSnapshot>& snapshot,
      bool active, bool processTopologyAuthoritative) const;
  std::map<std::string, ProjectRuntimeStatus> resolvedProjectRuntimeStatuses(
      const std::optional<ProcessScanSnapshot>& snapshot, const std::vector<IdeDiscoveryEntry>& ideEntries) const;
  bool isExactAppOwnedBuildControlProjectionEligible(const std::string& projectRoot,
                                                     const std::string& applicationName) const;
  bool isCurrentPostBuildServerStopProjectionEligible(const IdeDiscoveryEntry& entry) const;

  // ---- The launch fence of an app-owned Build ------------------------------------------------------
  bool hasPendingAppOwnedBuildControlProjectionFence() const;
  // The launch fence of the recorded Build command of `ownerID`: its task is the fence's.
  void startAppOwnedBuildLifecycleControlProjectionFence(const std::string& ownerID);

  // ---- The request ------------------------------------------------------------------------------
  // The request as this Mac would publish it now (with a scan of the caller's, active and
  // authoritative unless told otherwise).
  AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(
      const std::string& deviceID, AccountInstant capturedAt,
      const std::optional<ProcessScanSnapshot>& processSnapshotOverride = std::nullopt,
      std::optional<bool> processTopologyAuthoritativeOverride = std::nullopt) const;

  // ---- How far the local project list can be trusted ---------------------------------------------
  bool hasCompleteLocalMembershipAuthority() const;
  // The coverage ids of every publishable discovered entry for its Application.
  std::set<std::string> freshLocalCandidateAccountDeviceIDEInstanceIDs() const;
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const;
  AccountDeviceMembershipFacts accountDeviceMembershipFacts() const;

  // ---- Monitoring stops and starts ----------------------------------------------------------------
  // What the snapshot keeps showing while monitoring is off (none: nothing is kept).
  void retainInactiveIDEEntries(std::optional<std::vector<IdeDiscoveryEntry>> entries) {
    retainedInactiveIDEEntries_ = std::move(entries);
  }
  void forgetRetainedInactiveIDEEntries() { retainedInactiveIDEEntries_.reset(); }

 private:
  // Exactly one registered Build still running for the project and Application; two leave the
  // question open.
  bool hasOneRunningRegisteredAppOwnedBuild(const std::string& projectRoot, const std::string& applicationName) const;

  Neighbours& neighbours_;
  std::optional<std::vector<IdeDiscoveryEntry>> retainedInactiveIDEEntries_;
};

}  // namespace velmora::mac
