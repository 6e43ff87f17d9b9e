/*
 * Chooses the device error text to show, and decides from its arguments alone whether and when a
 * failed registration is tried again.
 */
#include "account_devices/account_device_policies.hpp"

#include "text/text.hpp"

namespace velmora::mac {

std::optional<std::string> AccountDeviceErrorPresentationPolicy::visibleError(
    const std::optional<std::string>& actionError, const std::optional<std::string>& serviceError) {
  for (const auto* error : {&actionError, &serviceError}) {
    // A blank action error does not hide the service error: "  " and " Offline " give "Offline".
    if (!*error) continue;
    const auto trimmed = text::trim(**error);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::uint64_t AccountDeviceRegistrationRetryPolicy::delayNanoseconds(int automaticRetryAttempt) {
  // Attempts count from 0, so 0, 1 and 2 wait 1, 2 and 5 seconds.
  if (automaticRetryAttempt <= 0) return 1'000'000'000;
  if (automaticRetryAttempt == 1) return 2'000'000'000;
  return 5'000'000'000;
}

bool AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetry(const AccountCallError& error,
                                                                    int completedAutomaticRetryAttempts) {
  // With 2 retries completed a third is allowed, with 3 none. The authority-change rule below
  // repeats this limit, so change both together.
  if (completedAutomaticRetryAttempts > 2) return false;
  const AccountClientError* client = accountClientError(error);
  if (client == nullptr) return false;
  switch (client->kind()) {
    case AccountClientError::Kind::networkUnavailable:
    case AccountClientError::Kind::requestFailed:
      return true;
    case AccountClientError::Kind::httpStatus:
      return client->status() == 502 || client->status() == 503 || client->status() == 504;
    default:
      return false;
  }
}

bool AccountDeviceRegistrationRetryPolicy::shouldAutomaticallyRetryAfterAuthorityChange(
    int completedAutomaticRetryAttempts) {
  return completedAutomaticRetryAttempts <= 2;
}

}  // namespace velmora::mac
