/*
 * Keeps the state of a server's lifecycle action per key and answers whether a further action may
 * run. Starting an action records a phase ID, the process it acts on and one progress marker;
 * cancelling before the command undoes this, but only for the phase that is still stored. The
 * markers live in an object the caller passes in, so the same one must be given to start, cancel
 * and the permission check for them to agree.
 */
#include "server_ops/server_lifecycle_phases.hpp"

namespace velmora::mac {

namespace {

// An absent identity, or one made for another key, erases the entry instead of leaving it, so a
// source from an earlier action cannot be taken for this one's.
void storeSource(std::map<std::string, ServerActionSafetyTargetIdentity>& sources, const std::string& key,
                 const std::optional<ServerActionSafetyTargetIdentity>& identity) {
  if (identity && identity->lifecycleKey == key)
    sources.insert_or_assign(key, *identity);
  else
    sources.erase(key);
}

void setMarker(std::set<std::string>& keys, const std::string& key, bool on) {
  if (on)
    keys.insert(key);
  else
    keys.erase(key);
}

}  // namespace

std::optional<std::string> OverviewServerLifecyclePhases::phaseID(const std::string& lifecycleKey) const {
  const auto found = phaseIDs.find(lifecycleKey);
  if (found == phaseIDs.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> OverviewServerLifecyclePhases::start(
    OverviewServerAction action, const std::string& key, bool dryRun,
    const std::optional<ServerActionSafetyTargetIdentity>& stopSourceIdentity,
    const std::optional<ServerActionSafetyTargetIdentity>& restartSourceIdentity, const std::string& newPhaseID,
    OverviewServerLifecycleMarkers& markers) {
  // A dry run returns before any change and gets no phase ID, which cancelBeforeCommand in turn
  // treats as nothing to undo.
  if (dryRun) return std::nullopt;
  phaseIDs.insert_or_assign(key, newPhaseID);
  // Stop eligibility was earned by the phase just replaced, so the new phase starts without it.
  postBuildStopEligiblePhaseIDs.erase(key);
  postBuildStopEligibleOwnerIDs.erase(key);
  switch (action) {
    case OverviewServerAction::start:
      restartSourceIdentities.erase(key);
      stopSourceIdentities.erase(key);
      break;
    case OverviewServerAction::stop:
      restartSourceIdentities.erase(key);
      storeSource(stopSourceIdentities, key, stopSourceIdentity);
      stopCommandKeys.insert(key);
      break;
    case OverviewServerAction::forceStop:
      // The Stop this Force Stop escalates recorded the source; it stays.
      restartSourceIdentities.erase(key);
      stopCommandKeys.insert(key);
      break;
    case OverviewServerAction::restart:
      stopSourceIdentities.erase(key);
      storeSource(restartSourceIdentities, key, restartSourceIdentity);
      break;
  }
  const bool stopping = action == OverviewServerAction::stop || action == OverviewServerAction::forceStop;
  // All three markers are written, on or off, so afterwards the key is in exactly one of these
  // sets, whatever it was in before.
  setMarker(markers.startingKeys, key, action == OverviewServerAction::start);
  setMarker(markers.stoppingKeys, key, stopping);
  setMarker(markers.restartingKeys, key, action == OverviewServerAction::restart);
  return newPhaseID;
}

bool OverviewServerLifecyclePhases::cancelBeforeCommand(OverviewServerAction action, const std::string& key,
                                                        bool dryRun, const std::optional<std::string>& lifecyclePhaseID,
                                                        OverviewServerLifecycleMarkers& markers) {
  // The phase ID guards against a late cancel: if "A" is cancelled after a newer action stored
  // "B", the result is false and the state of "B" stays intact.
  if (dryRun || !lifecyclePhaseID || phaseID(key) != lifecyclePhaseID) return false;
  phaseIDs.erase(key);
  switch (action) {
    case OverviewServerAction::start:
    case OverviewServerAction::restart:
      restartSourceIdentities.erase(key);
      postBuildStopEligiblePhaseIDs.erase(key);
      postBuildStopEligibleOwnerIDs.erase(key);
      markers.startingKeys.erase(key);
      if (action == OverviewServerAction::restart) {
        markers.stoppingKeys.erase(key);
        markers.restartingKeys.erase(key);
      }
      break;
    case OverviewServerAction::stop:
    case OverviewServerAction::forceStop:
      stopCommandKeys.erase(key);
      markers.stoppingKeys.erase(key);
      // This applies to a cancelled Force Stop too, so the source recorded by the earlier Stop is
      // gone afterwards.
      stopSourceIdentities.erase(key);
      break;
  }
  return true;
}

bool OverviewServerLifecyclePhases::canRun(OverviewServerAction action, const std::string& key,
                                           const OverviewServerLifecycleMarkers& markers, bool isLifecycleBusy,
                                           bool isQueuedStopPending) const {
  const bool stopping = markers.stoppingKeys.contains(key);
  const bool restarting = markers.restartingKeys.contains(key);
  switch (action) {
    case OverviewServerAction::start:
      // Start relies on the caller's busy flag alone and does not consult the markers.
      return !isLifecycleBusy;
    case OverviewServerAction::stop: {
      if (!stopping && !restarting) return true;
      if (stopping) return false;
      // A Stop may take over a Restart only once its phase reached the post-build point.
      const auto phase = phaseID(key);
      const auto eligible = postBuildStopEligiblePhaseIDs.find(key);
      // The eligible ID must equal the current phase ID, so eligibility left from another phase
      // does not count. The Restart must also have a recorded source process, and no Stop may
      // already be queued.
      return phase && restartSourceIdentities.contains(key) && eligible != postBuildStopEligiblePhaseIDs.end() &&
             eligible->second == *phase && !isQueuedStopPending;
    }
    case OverviewServerAction::forceStop:
      // Force Stop is an escalation only: it needs a Stop in progress and is refused for an idle
      // server.
      return stopping && !restarting;
    case OverviewServerAction::restart:
      return !stopping && !restarting;
  }
  return false;
}

}  // namespace velmora::mac
