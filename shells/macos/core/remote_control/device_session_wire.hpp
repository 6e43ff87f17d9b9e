#pragma once
// This Mac's session snapshot in the richest shape the account service is known to accept: the
// wire mode learned from the capabilities it advertises, the request reduced to a mode, the smaller
// mode to fall back to when the service rejects a newer field, the friendly text of a schema
// mismatch, the projection a publish confirmation compares, and how fresh a received session is.
// Pure values; the store keeps the one wire state on the main actor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_timestamps.hpp"
#include "account_client/account_client_error.hpp"
#include "account_devices/account_device.hpp"

namespace velmora::mac {

struct AccountDeviceSessionWireMode {
  std::uint8_t rawValue = 0;
  static constexpr std::uint8_t titleSemanticsV1 = 1;
  static constexpr std::uint8_t projectSizeV1 = 2;
  static constexpr std::uint8_t lifecycleActionsV1 = 4;
  static constexpr std::uint8_t lifecycleStopIntentV1 = 8;
  static constexpr AccountDeviceSessionWireMode legacy() { return {0}; }
  static constexpr AccountDeviceSessionWireMode current() { return {15}; }
  bool contains(std::uint8_t member) const { return (rawValue & member) == member; }
  AccountDeviceSessionWireMode removing(std::uint8_t members) const {
    return {static_cast<std::uint8_t>(rawValue & ~members)};
  }
  bool operator==(const AccountDeviceSessionWireMode&) const = default;
};

struct AccountDeviceSessionWireFallback {
  AccountDeviceSessionWireMode mode;
  AccountDeviceSessionPublishRequest request;
  bool operator==(const AccountDeviceSessionWireFallback&) const = default;
};

struct AccountDeviceSessionWireState {
  AccountDeviceSessionWireMode mode = AccountDeviceSessionWireMode::legacy();
  // Adds what the service advertises (never removes a feature); true when the mode changed.
  bool observe(const std::optional<std::vector<std::string>>& capabilities);
  void useFallback(AccountDeviceSessionWireMode fallback) { mode = fallback; }
  void useLegacyFallback() { mode = AccountDeviceSessionWireMode::legacy(); }
  void reset() { mode = AccountDeviceSessionWireMode::legacy(); }
};

namespace AccountDeviceSessionWireCompatibility {
inline const std::string titleSemanticsCapability = "account_device_title_semantics_v1";
inline const std::string projectSizeCapability = "account_device_project_size_v1";
inline const std::string lifecycleActionsCapability = "account_device_lifecycle_actions_v1";
inline const std::string lifecycleStopIntentCapability = "account_device_lifecycle_stop_intent_v1";
inline constexpr int maximumFallbackAttempts = 4;
inline const std::string fallbackTitle = "Unnamed Instance";

AccountDeviceSessionWireMode mode(const std::optional<std::vector<std::string>>& advertisedBy);
AccountDeviceSessionPublishRequest request(const AccountDeviceSessionPublishRequest& request,
                                           AccountDeviceSessionWireMode mode);
// The smaller mode and its request when `error` rejects a newer field the request carries.
std::optional<AccountDeviceSessionWireFallback> fallbackRequest(const AccountDeviceSessionPublishRequest& request,
                                                                AccountDeviceSessionWireMode from,
                                                                const AccountCallError& error);
std::optional<AccountDeviceSessionPublishRequest> legacyFallbackRequest(
    const AccountDeviceSessionPublishRequest& request, const AccountCallError& error);
// The index of the IDE instance whose `field` a 400 "unknown field" message names, when exact.
std::optional<std::size_t> exactUnknownIDEInstanceFieldRejectionIndex(const AccountCallError& error,
                                                                      const std::string& field);
std::optional<std::string> friendlySchemaMismatchMessage(const AccountCallError& error);
}  // namespace AccountDeviceSessionWireCompatibility

// What a publish changes: the request without its capture time.
struct AccountDeviceSessionProjection {
  std::string deviceID = {};
  bool active = false;
  std::string displayName = {};
  std::vector<AccountDeviceIDEInstance> ideInstances = {};
  std::vector<std::string> allowedActionIDs = {};
  std::optional<AccountDeviceStatus> status = {};
  bool operator==(const AccountDeviceSessionProjection&) const = default;

  static AccountDeviceSessionProjection of(const AccountDeviceSessionPublishRequest& request);
  static AccountDeviceSessionProjection of(const std::string& deviceID, const AccountDeviceSession& session);
};

// A received session's lease: at most 90 s old and at most 5 s ahead of this Mac's clock.
namespace AccountDeviceSessionFreshness {
inline constexpr std::chrono::seconds staleAfter{90};
inline constexpr std::chrono::seconds maximumFutureClockSkew{5};
bool isFresh(std::string_view receivedAt, AccountInstant now);
bool hasFreshServerLease(const AccountDeviceSession& session, AccountInstant now);
bool isEffectivelyActive(const AccountDeviceSession& session, AccountInstant now);
bool allowsAction(const AccountDeviceSession& session, std::string_view actionID, AccountInstant now);
}  // namespace AccountDeviceSessionFreshness

}  // namespace velmora::mac
