// The devices controller's membership authority and absence markers.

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
      observedServerIDs_, facts.freshLocalCandidateIDs, neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs(),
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
  auto markers = neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs();
  const auto before = markers.size();
  markers.merge(confirmed);
  if (markers.size() != before) neighbours_.saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(markers));
}

void DevicesController::retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() {
  context_.noteHook("retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances");
  const auto& markers = neighbours_.locallyConfirmedAbsentAccountDeviceIDEInstanceIDs();
  const auto& id = currentAccountDeviceID();
  if (markers.empty() || !id) return;
  std::set<std::string> present;
  for (const auto& instance : neighbours_.currentAccountDeviceSessionPublishRequest(*id, wallNow()).ideInstances)
    present.insert(instance.id);
  present.merge(neighbours_.accountDeviceMembershipFacts().freshLocalCandidateIDs);
  auto remaining = AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(markers, present);
  if (remaining != markers) neighbours_.saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::move(remaining));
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
