#pragma once
// The lifecycle phase of each server: which one action (starting, stopping, restarting) owns a
// lifecycle key, under which phase id, against which source process, and whether a new action may
// run now. Only the holder of the current phase id may clear it. A plain value of the main actor.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "overview/overview_server_controls.hpp"
#include "server_ops/server_identity_fence.hpp"

namespace velmora::mac {

struct OverviewServerLifecycleMarkers {
  std::set<std::string> startingKeys;
  std::set<std::string> stoppingKeys;
  std::set<std::string> restartingKeys;
  bool operator==(const OverviewServerLifecycleMarkers&) const = default;
};

struct OverviewServerLifecyclePhases {
  std::map<std::string, std::string> phaseIDs;
  std::map<std::string, ServerActionSafetyTargetIdentity> stopSourceIdentities;
  std::map<std::string, ServerActionSafetyTargetIdentity> restartSourceIdentities;
  std::set<std::string> stopCommandKeys;
  std::map<std::string, std::string> postBuildStopEligiblePhaseIDs;
  std::map<std::string, std::string> postBuildStopEligibleOwnerIDs;
  bool operator==(const OverviewServerLifecyclePhases&) const = default;

  std::optional<std::string> phaseID(const std::string& lifecycleKey) const;

  // Opens a phase under `newPhaseID` and sets the markers for it; none and nothing touched for a
  // dry run. A source identity of another key is not stored.
  std::optional<std::string> start(OverviewServerAction action, const std::string& lifecycleKey, bool dryRun,
                                   const std::optional<ServerActionSafetyTargetIdentity>& stopSourceIdentity,
                                   const std::optional<ServerActionSafetyTargetIdentity>& restartSourceIdentity,
                                   const std::string& newPhaseID, OverviewServerLifecycleMarkers& markers);

  // Undoes a phase whose command was never sent; nothing unless `lifecyclePhaseID` is the key's
  // current one. True when it cleared the phase (the caller then drops the key's target entry).
  bool cancelBeforeCommand(OverviewServerAction action, const std::string& lifecycleKey, bool dryRun,
                           const std::optional<std::string>& lifecyclePhaseID, OverviewServerLifecycleMarkers& markers);

  // Whether the key's markers let the action run now. `isLifecycleBusy` is the controls' busy
  // rule for the key, `isQueuedStopPending` whether a Stop is queued for it.
  bool canRun(OverviewServerAction action, const std::string& lifecycleKey,
              const OverviewServerLifecycleMarkers& markers, bool isLifecycleBusy, bool isQueuedStopPending) const;
};

}  // namespace velmora::mac
