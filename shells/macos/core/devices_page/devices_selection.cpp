/*
 * Orders the device ids, carries the selection over from one list to the next, and words the trust
 * status of a device's transfer identity. Reconciling needs the ordered ids from before and after
 * the change, because the old order defines a vanished device's neighbours. Ids are compared
 * without regard to case throughout.
 */
#include "devices_page/devices_selection.hpp"

#include <algorithm>

#include "account_devices/device_transfer_identity.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

bool isCurrent(const AccountDevice& device, const std::optional<std::string>& currentDeviceID) {
  return device.current || (currentDeviceID && unicode::caseInsensitiveEqual(*currentDeviceID, device.id));
}

// Returns the list's own spelling of the id, not the caller's, so a reconciled selection is
// exactly an element of the current list.
std::optional<std::string> matching(const std::string& id, const std::vector<std::string>& ids) {
  const auto found =
      std::find_if(ids.begin(), ids.end(), [&](const std::string& other) { return unicode::caseInsensitiveEqual(id, other); });
  if (found == ids.end()) return std::nullopt;
  return *found;
}

}  // namespace

std::vector<std::string> DevicesSelectionPolicy::orderedDeviceIDs(const std::vector<AccountDevice>& devices,
                                                                  const std::optional<std::string>& currentDeviceID) {
  std::vector<std::string> current;
  std::vector<std::string> others;
  for (const auto& device : devices) (isCurrent(device, currentDeviceID) ? current : others).push_back(device.id);
  current.insert(current.end(), others.begin(), others.end());
  return current;
}

std::optional<std::string> DevicesSelectionPolicy::reconciledSelection(
    const std::optional<std::string>& selectedDeviceID, const std::vector<std::string>& previousOrderedDeviceIDs,
    const std::vector<std::string>& currentOrderedDeviceIDs) {
  if (currentOrderedDeviceIDs.empty()) return std::nullopt;
  if (!selectedDeviceID) return currentOrderedDeviceIDs.front();
  if (auto same = matching(*selectedDeviceID, currentOrderedDeviceIDs)) return same;
  const auto at = std::find_if(previousOrderedDeviceIDs.begin(), previousOrderedDeviceIDs.end(), [&](const std::string& id) {
    return unicode::caseInsensitiveEqual(id, *selectedDeviceID);
  });
  if (at != previousOrderedDeviceIDs.end()) {
    // Example: previous a, b, c, d with c selected, and current a, b. Nothing after c survives, so
    // the backward walk starts at c and returns b, its nearest earlier neighbour.
    for (auto next = at + 1; next != previousOrderedDeviceIDs.end(); ++next)
      if (auto found = matching(*next, currentOrderedDeviceIDs)) return found;
    for (auto before = at; before != previousOrderedDeviceIDs.begin();) {
      --before;
      if (auto found = matching(*before, currentOrderedDeviceIDs)) return found;
    }
  }
  // Reached when the selected id was not in the previous list either, or when none of that list's
  // devices remain.
  return currentOrderedDeviceIDs.front();
}

AccountDeviceTransferTrustStatus AccountDeviceTransferTrustStatus::of(
    const AccountDevice& device, bool isCurrent, const std::optional<AccountDeviceTransferFingerprints>& trusted) {
  using Tone = AccountDevicePresentationTone;
  // The order of these checks matters: the current device never needs pairing, and without an
  // identity there are no fingerprints to compare with the trusted ones.
  if (isCurrent) return {"Current device identity", Tone::neutral};
  const auto identity = AccountDeviceTransferIdentity::make(device);
  if (!identity) return {"Transfer identity unavailable", Tone::failure};
  if (!trusted) return {"Pairing code required before remote clone", Tone::warning};
  if (*trusted == identity->fingerprints) return {"Explicitly trusted for remote clone", Tone::success};
  return {"Identity changed \u00b7 new pairing code required", Tone::failure};
}

}  // namespace velmora::mac
