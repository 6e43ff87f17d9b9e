#pragma once
// Which clone requests addressed to this Mac have their encrypted payload ready to download. The
// service's list may lag behind an upload, so each started transfer to this Mac that is not known
// ready is asked for its ready metadata; once confirmed, a request stays ready while it is started,
// whatever a later list says. Pure but for the probe; runs wherever the probe may.

#include <expected>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "account_devices/account_clone_request.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac {

struct AccountCloneTransferReadinessResolution {
  // The input in its order, ready requests marked so.
  std::vector<AccountDeviceCloneRequest> requests;
  // To be passed back in on the next resolution.
  std::set<std::string> confirmedReadyRequestIDs;
};

namespace AccountCloneTransferReadinessResolver {
// `probeReadyMetadata` answers whether the service hands out the request's ready metadata; a
// false answer leaves the request as it was, to be asked again next time. Requests are probed one
// after another; a stop requested before a request ends the resolution.
std::expected<AccountCloneTransferReadinessResolution, CancellationError> resolve(
    std::vector<AccountDeviceCloneRequest> requests, const std::string& currentDeviceID,
    const std::set<std::string>& confirmedReadyRequestIDs,
    const std::function<bool(const AccountDeviceCloneRequest&)>& probeReadyMetadata, std::stop_token stop = {});
}  // namespace AccountCloneTransferReadinessResolver

}  // namespace velmora::mac
