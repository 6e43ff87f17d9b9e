/*
 * Marks the started clone requests addressed to this device whose payload is ready, and gathers
 * their ids for the next call. Earlier confirmations are narrowed to the current list first, then
 * each remaining candidate is settled in order.
 */
#include "account_devices/account_clone_readiness.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace velmora::mac {

std::expected<AccountCloneTransferReadinessResolution, CancellationError> AccountCloneTransferReadinessResolver::resolve(
    std::vector<AccountDeviceCloneRequest> requests, const std::string& currentDeviceID,
    const std::set<std::string>& confirmedReadyRequestIDs,
    const std::function<bool(const AccountDeviceCloneRequest&)>& probeReadyMetadata, std::stop_token stop) {
  const std::string me(text::trim(currentDeviceID));
  if (me.empty()) return AccountCloneTransferReadinessResolution{std::move(requests), {}};
  const auto isCandidate = [&](const AccountDeviceCloneRequest& r) {
    return r.status == AccountDeviceCloneRequestStatus::transferStarted && text::ascii_iequals(r.targetDeviceID, me);
  };
  std::set<std::string> confirmed;
  // An id survives only while its request is listed, started and addressed here, so the set cannot
  // grow with finished requests.
  for (const auto& r : requests)
    if (isCandidate(r) && confirmedReadyRequestIDs.contains(r.id)) confirmed.insert(r.id);
  for (auto& request : requests) {
    if (stop.stop_requested()) return std::unexpected(CancellationError{});
    if (!isCandidate(request)) continue;
    // The probe comes last, so it runs only when neither the list nor an earlier confirmation
    // settles the matter.
    if (request.transferPayloadReady.value_or(false) || confirmed.contains(request.id) || probeReadyMetadata(request)) {
      confirmed.insert(request.id);
      request.transferPayloadReady = true;
    }
  }
  return AccountCloneTransferReadinessResolution{std::move(requests), std::move(confirmed)};
}

}  // namespace velmora::mac
