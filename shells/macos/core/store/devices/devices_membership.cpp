// The devices controller's membership authority and its confirmed-absence markers: this Mac's
// instances known gone (a retired root, a deleted project, a complete local list the service still
// outlists), kept in user defaults until a snapshot shows them gone or back.

#include "store/devices/devices_controller.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "account/account_input_validation.hpp"
#include "account_devices/account_device_endpoints.hpp"
#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "remote_control/device_action_endpoints.hpp"
#include "remote_control/device_list_merge.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// ---- Membership and absence markers ---------------------------------------------------------------

std::set<std::string> DevicesController::supersededAccountDeviceApplicationAliasIDs(
    const std::optional<std::vector<AccountDeviceIDEInstance>>& retainedServerIDEInstances) const {
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  std::vector<AccountDeviceIDEInstance> retained;
  if (retainedServerIDEInstances) {
    retained = *retainedServerIDEInstances;
  } else if (const auto* device = currentAccountDeviceRecord(); device && device->session) {
    retained = device->session->ideInstances;
  }
  return AccountDeviceApplicationAliasRetirementPolicy::supersededIDEInstanceIDs(
      facts.publishableEntries, facts.applicationNamesByIDEID, retained);
}

bool DevicesController::hasFreshServerCompatibleAccountDeviceMembershipAuthority() const {
  const auto facts = neighbours_.accountDeviceMembershipFacts();
  if (!facts.hasFreshLocalMembershipPass || trimmedCurrentDeviceID().empty()) return false;
  return AccountDeviceKnownMembershipCoveragePolicy::serverMembershipIsCovered(
      observedServerIDs_, facts.freshLocalCandidateIDs, locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
      supersededAccountDeviceApplicationAliasIDs());
}

void DevicesController::observeCurrentAccountDeviceServerMembershipFromList(const std::vector<AccountDevice>& devices,
                                                                            std::uint64_t generation) {
  const auto& id = currentAccountDeviceID();
  if (generation != generation_ || !id) return;
  const auto found = std::ranges::find_if(
      devices, [&](const AccountDevice& device) { return unicode::caseInsensitiveEqual(device.id, *id); });
  if (found == devices.end()) return;
  std::set<std::string> ids;
  if (found->session)
    for (const auto& instance : found->session->ideInstances) ids.insert(instance.id);
  observedServerIDs_ = std::move(ids);
  scheduleAccountDeviceSnapshotPublish(0, false);
}

void DevicesController::afterAccountDeviceMerge(const std::optional<std::vector<AccountDevice>>& devices,
                                                std::uint64_t generation) {
  if (devices) observeCurrentAccountDeviceServerMembershipFromList(*devices, generation);
  recordCompleteLocalMembershipAbsenceMarkers(devices, std::nullopt);
}

void DevicesController::recordCompleteLocalMembershipAbsenceMarkers(
    const std::optional<std::vector<AccountDevice>>& devices, std::optional<bool> hasCompleteLocalMembershipAuthority) {
  if (hasCompleteLocalMembershipAuthority == false) return;
  if (!hasCompleteLocalMembershipAuthority && !this->hasCompleteLocalMembershipAuthority()) return;
  const auto& id = currentAccountDeviceID();
  if (!id) return;
  const auto& list = devices ? *devices : accountDevices();
  const auto found = std::ranges::find_if(
      list, [&](const AccountDevice& device) { return unicode::caseInsensitiveEqual(device.id, *id); });
  if (found == list.end() || !found->session) return;
  std::set<std::string> local;
  for (const auto& instance : neighbours_.currentAccountDeviceSessionPublishRequest(*id, wallNow()).ideInstances)
    local.insert(instance.id);
  std::set<std::string> server;
  for (const auto& instance : found->session->ideInstances) server.insert(instance.id);
  auto confirmed = AccountDeviceConfirmedAbsenceReconciliationPolicy::confirmedAbsentIDs(server, local);
  // An instance an Application change replaced is superseded, not gone.
  for (const auto& superseded : supersededAccountDeviceApplicationAliasIDs())
    confirmed.erase(AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID(superseded));
  if (confirmed.empty()) return;
  auto markers = locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  const auto before = markers.size();
  markers.merge(confirmed);
  if (markers.size() != before) saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(markers));
}

void DevicesController::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  context_.noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
  const auto& markers = locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  const auto& id = currentAccountDeviceID();
  if (markers.empty() || !id) return;
  std::set<std::string> present;
  for (const auto& instance : neighbours_.currentAccountDeviceSessionPublishRequest(*id, wallNow()).ideInstances)
    present.insert(instance.id);
  present.merge(neighbours_.accountDeviceMembershipFacts().freshLocalCandidateIDs);
  auto remaining = AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(markers, present);
  if (remaining != markers) saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(remaining));
}

DevicesController::AbsenceMarkerResult DevicesController::recordExactRootAccountDeviceAbsenceMarkers(
    const std::set<std::string>& rootKeys) {
  AbsenceMarkerResult result;
  if (rootKeys.empty()) return result;
  std::vector<IdeDiscoveryEntry> candidates = neighbours_.rememberedIDEDiscoveryEntries();
  const auto& current = neighbours_.ideDiscoveryEntries();
  candidates.insert(candidates.end(), current.begin(), current.end());
  const auto& selectedApplications = neighbours_.selectedIDEApplications();
  std::map<std::string, std::string> names;
  for (const auto& entry : candidates) {
    std::optional<std::string> override;
    if (const auto selected = selectedApplications.find(entry.id()); selected != selectedApplications.end()) {
      const auto& selectable = entry.selectableApplications();
      if (std::ranges::find(selectable, selected->second) != selectable.end()) override = selected->second;
    }
    names[entry.id()] = entry.preferredApplicationName(override);
  }
  // What the service lists for this Mac vouches for every root: its instances there are gone too.
  std::optional<std::vector<AccountDeviceIDEInstance>> retained;
  if (const auto& id = currentAccountDeviceID()) {
    for (const auto& device : accountDevices()) {
      if (!unicode::caseInsensitiveEqual(device.id, *id)) continue;
      if (device.session) retained = device.session->ideInstances;
      break;
    }
  }
  std::set<std::string> ids;
  for (const auto& rootKey : rootKeys) {
    auto found =
        AccountDeviceConfirmedAbsenceReconciliationPolicy::exactRootConfirmedAbsentIDs({rootKey}, candidates, names);
    if (!found.empty()) {
      result.rootKeysWithEvidence.insert(rootKey);
      ids.merge(found);
    }
    if (retained) {
      result.rootKeysWithEvidence.insert(rootKey);
      ids.merge(
          AccountDeviceConfirmedAbsenceReconciliationPolicy::exactServerRootConfirmedAbsentIDs({rootKey}, *retained));
    }
  }
  const auto before = locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.size();
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.merge(ids);
  if (locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.size() != before) {
    AccountDeviceConfirmedAbsencePersistence::save(locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
                                                   context_.userDefaults());
    result.added = true;
  }
  return result;
}

// Every Application the project could have been published under, so no instance of it lingers on
// other devices.
std::set<std::string> DevicesController::accountDeviceIDEInstanceIDs(const ProjectDeleteConfirmation& confirmation) {
  std::vector<std::string> names{confirmation.applicationName, confirmation.ide.applicationName()};
  const auto& selectable = confirmation.ide.selectableApplications();
  names.insert(names.end(), selectable.begin(), selectable.end());
  std::set<std::string> ids;
  for (const auto& name : names)
    ids.insert(AccountDeviceSnapshotBuilder::redactedIDEInstanceID(confirmation.projectRoot, text::trim(name)));
  return ids;
}

void DevicesController::recordDeletedProjectAccountDeviceAbsence(const ProjectDeleteConfirmation& confirmation) {
  const auto ids = accountDeviceIDEInstanceIDs(confirmation);
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_.insert(ids.begin(), ids.end());
  AccountDeviceConfirmedAbsencePersistence::save(locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
                                                 context_.userDefaults());
}

void DevicesController::saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::set<std::string> ids) {
  locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_ = std::move(ids);
  AccountDeviceConfirmedAbsencePersistence::save(locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_,
                                                 context_.userDefaults());
}

void DevicesController::applyCurrentAccountDeviceProjectionLocally() {
  context_.noteHook("applyCurrentAccountDeviceProjectionLocally");
  if (const auto* device = currentAccountDeviceRecord()) {
    auto marked = markingCurrent(*device);
    if (marked != *device) replaceOrInsert(std::move(marked));
  }
  recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, std::nullopt);
}

}  // namespace velmora::mac
