#pragma once
// What a bound Telegram chat sees of this Mac and asks of it: the "telegram_control_session.v1"
// document the relay shows (IDE instances, their servers and the actions each offers), the rule
// that says whether a build-stop projection is exact, the observation times that keep the
// documents strictly newer, and the pending remote action with its completion: the common form of
// every remote lifecycle action, whether it came from the relay or from another device. Plain
// values; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_devices/account_device.hpp"
#include "json/value.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class TelegramRemoteServerStatus { notRunning, starting, running, ready, stopping, failed, unavailable };
std::string_view rawValue(TelegramRemoteServerStatus status);
// A runtime status word of a device snapshot ("stopped", "starting", "running", "ready",
// "failed") as the relay shows it; none for any other word.
std::optional<TelegramRemoteServerStatus> telegramRemoteServerStatus(std::string_view runtimeStatusWord);

enum class TelegramRemoteServerAction { start, stop, restart };
std::string_view rawValue(TelegramRemoteServerAction action);
// "Start", "Stop" or "Restart".
std::string actionTitle(TelegramRemoteServerAction action);

struct TelegramRemoteControlServer {
  std::string id;
  std::string title;
  std::string role;
  TelegramRemoteServerStatus serverStatus = TelegramRemoteServerStatus::unavailable;
  bool operator==(const TelegramRemoteControlServer&) const = default;
};

struct TelegramRemoteControlIDE {
  std::string id;  // the redacted instance id of the device snapshot
  std::string title;
  std::string productName;
  std::string applicationName;
  TelegramRemoteServerStatus serverStatus = TelegramRemoteServerStatus::unavailable;
  std::vector<TelegramRemoteServerAction> actions = {};
  std::optional<RemoteLifecycleStopIntent> stopIntent = {};
  std::vector<TelegramRemoteControlServer> servers = {};
  bool operator==(const TelegramRemoteControlIDE&) const = default;
};

struct TelegramRemoteControlSessionPayload {
  inline static const std::string currentSchemaVersion = "telegram_control_session.v1";
  std::string schemaVersion = currentSchemaVersion;
  std::string clientID;
  std::string displayName;
  bool active = false;  // false: every status is "unavailable"
  std::int64_t observedAtUnixMs = 0;
  std::vector<TelegramRemoteControlIDE> ides = {};
  std::vector<TelegramRemoteControlServer> standaloneServers = {};
  bool operator==(const TelegramRemoteControlSessionPayload&) const = default;

  // Every key required but "stop_intent"; no further checks.
  static Decoded<TelegramRemoteControlSessionPayload> decode(const json::Value& value);
  std::expected<std::string, std::string> text() const;
};

namespace TelegramBuildStopProjectionPolicy {
// True only for an active payload with exactly one IDE of that id and Application, offering
// exactly Stop with the intent to cancel the app-owned Build.
bool isExactStopOnly(const TelegramRemoteControlSessionPayload& payload, std::string_view ideID,
                     std::string_view applicationName);
}  // namespace TelegramBuildStopProjectionPolicy

enum class TelegramRemoteControlObservationPublicationDecision { publish, alreadyConfirmed, stale };

// Keeps the documents' observation times strictly increasing and publishes only newer ones.
struct TelegramRemoteControlObservationState {
  std::optional<std::int64_t> latestAllocatedUnixMs = {};
  std::optional<std::int64_t> latestConfirmedUnixMs = {};
  bool operator==(const TelegramRemoteControlObservationState&) const = default;

  // `nowUnixMs`, or one past the last allocation when that is later (held at the largest value).
  std::int64_t next(std::int64_t nowUnixMs);
  TelegramRemoteControlObservationPublicationDecision publicationDecision(std::int64_t observedAtUnixMs) const;
  // A publication the relay accepted; an older one changes nothing.
  void confirm(std::int64_t observedAtUnixMs);
};

// One remote lifecycle action, fetched from the relay or converted from a device action.
struct TelegramRemotePendingAction {
  std::string actionID;
  std::string clientID;  // the binding's client id; this device's id for a device action
  std::string ideID;
  std::optional<std::string> applicationName = {};
  TelegramRemoteServerAction action = TelegramRemoteServerAction::start;
  std::int64_t createdAtUnixMs = 0;
  std::optional<std::int64_t> intentObservedAtUnixMs = {};
  std::optional<std::vector<std::string>> sourceAvailableActionIDs = {};
  std::optional<RemoteLifecycleStopIntent> stopIntent = {};
  std::optional<std::string> telegramMessage = {};
  std::optional<std::string> progressProtocol = {};
  bool operator==(const TelegramRemotePendingAction&) const = default;

  // The intent time, else the creation time.
  std::int64_t effectiveIntentObservedAtUnixMs() const;
  // The same IDE id exactly and the same Application, both trimmed and non-empty.
  bool matchesApplicationTarget(std::string_view ideID, std::string_view applicationName) const;

  static Decoded<TelegramRemotePendingAction> decode(const json::Value& value);
};

struct TelegramRemotePendingActionResponse {
  std::optional<TelegramRemotePendingAction> action = {};  // missing or null: nothing pending
  bool operator==(const TelegramRemotePendingActionResponse&) const = default;
  static Decoded<TelegramRemotePendingActionResponse> decode(const json::Value& value);
};

enum class TelegramRemoteActionCompletionStatus { accepted, failed };
std::string_view rawValue(TelegramRemoteActionCompletionStatus status);

struct TelegramRemoteActionCompletionPayload {
  std::string clientID;
  TelegramRemoteActionCompletionStatus status = TelegramRemoteActionCompletionStatus::failed;
  std::optional<std::string> message = {};
  bool operator==(const TelegramRemoteActionCompletionPayload&) const = default;
  static Decoded<TelegramRemoteActionCompletionPayload> decode(const json::Value& value);
  std::expected<std::string, std::string> text() const;
};

// The completion an action's last progress event reports: failed for a terminal outcome other than
// succeeded and completed before cancellation; the event's message, else the step's text.
TelegramRemoteActionCompletionPayload remoteLifecycleCompletion(std::string clientID,
                                                                const RemoteLifecycleProgressEvent& event,
                                                                std::string_view actionTitle);

// Why the remote lifecycle handler refuses an action before running it.
namespace TelegramRemoteActionRefusal {
inline const std::string differentClient = "Action belongs to a different client.";
inline const std::string missingApplicationTarget = "Action is missing its Application target.";
inline const std::string invalidStopIntent = "Action carries an invalid Stop intent.";
inline const std::string actionNotAvailable = "Action is not available for this IDE.";
inline const std::string ideUnavailable = "IDE is no longer available.";
inline const std::string applicationChanged = "Application selection changed before the action could run.";
inline const std::string processMonitoringUnverified = "Process monitoring could not verify the current server state.";
inline const std::string executionOwnershipUnavailable = "Action execution ownership could not be established.";
inline const std::string progressClaimNotStored =
    "Action was blocked because its durable progress claim could not be stored.";
inline const std::string safetyClaimNotStored = "Action was blocked because its local safety claim could not be stored.";
inline const std::string progressNotStored = "Action progress could not be stored.";
}  // namespace TelegramRemoteActionRefusal

}  // namespace velmora::mac
