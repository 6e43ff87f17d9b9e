#pragma once
// Two small rules of the device services: which of the two device error texts the devices page
// shows, and whether (and after how long) a failed registration of this Mac is retried without
// the user asking. Pure, any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "account_client/account_client_error.hpp"

namespace velmora::mac {

namespace AccountDeviceErrorPresentationPolicy {
// The action error trimmed when it is not blank, else the service error trimmed when it is not.
std::optional<std::string> visibleError(const std::optional<std::string>& actionError,
                                        const std::optional<std::string>& serviceError);
}  // namespace AccountDeviceErrorPresentationPolicy

namespace AccountDeviceRegistrationRetryPolicy {
inline constexpr int maximumAutomaticRetryAttempts = 3;
// 1 s, 2 s, then 5 s; a negative attempt counts as the first.
std::uint64_t delayNanoseconds(int automaticRetryAttempt);
// At most three automatic retries, and only for failures that may pass by themselves: no network,
// a request that failed in transit, or a 502, 503 or 504 from the service.
bool shouldAutomaticallyRetry(const AccountCallError& error, int completedAutomaticRetryAttempts);
// The saved account authority changed while the attempt authenticated: worth another try.
bool shouldAutomaticallyRetryAfterAuthorityChange(int completedAutomaticRetryAttempts);
}  // namespace AccountDeviceRegistrationRetryPolicy

}  // namespace velmora::mac
