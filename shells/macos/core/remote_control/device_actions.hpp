#pragma once
// What the user's other devices ask this Mac through the account service: the device action
// records and their vocabulary, the executor that checks an action against this Mac's own current
// snapshot and runs it through the two operations the store supplies, the completion message made
// safe to leave this Mac, and the conversion of a lifecycle action that speaks the progress
// protocol into the common pending-action form. Texts of records never show the target instance,
// the Application or the message. Plain values; the executor runs on the caller's actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account_devices/account_device.hpp"
#include "json/value.hpp"
#include "remote_control/telegram_remote_control.hpp"
#include "support/actor_task.hpp"
#include "support/decoding.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

namespace AccountDeviceActionID {
inline const std::string refreshSnapshot = "device.refresh_snapshot";
inline const std::string ideStart = "ide.start";
inline const std::string ideStop = "ide.stop";
inline const std::string ideRestart = "ide.restart";
const std::set<std::string>& known();
// "ide.start", "ide.stop" and "ide.restart", compared exactly.
bool isIDEScoped(std::string_view actionID);
}  // namespace AccountDeviceActionID

enum class AccountDeviceActionStatus { queued, delivered, completed, failed, expired, cancelled };
std::string_view rawValue(AccountDeviceActionStatus status);

struct AccountDeviceAction {
  std::string id;
  std::string targetDeviceID;
  std::string actionType;
  std::optional<std::string> targetIDEInstanceID = {};
  std::optional<std::string> applicationName = {};
  std::optional<AccountDeviceActionStatus> status = {};
  std::optional<std::string> progressProtocol = {};
  std::optional<std::int64_t> intentObservedAtUnixMs = {};
  std::optional<std::vector<std::string>> sourceAvailableActionIDs = {};
  std::optional<RemoteLifecycleStopIntent> stopIntent = {};
  std::string createdAt;
  std::string expiresAt;
  bool operator==(const AccountDeviceAction&) const = default;
  static Decoded<AccountDeviceAction> decode(const json::Value& value);
  std::expected<std::string, std::string> text() const;
  std::string description() const;
};

// Creates an action for a target device.
struct AccountDeviceActionRequest {
  std::string actionType;
  std::optional<std::string> targetIDEInstanceID = {};
  bool operator==(const AccountDeviceActionRequest&) const = default;
  static Decoded<AccountDeviceActionRequest> decode(const json::Value& value);
  std::expected<std::string, std::string> text() const;
  std::string description() const;
};

enum class AccountDeviceActionCompletionStatus { completed, failed };
std::string_view rawValue(AccountDeviceActionCompletionStatus status);

struct AccountDeviceActionCompletionRequest {
  std::string deviceID;
  AccountDeviceActionCompletionStatus status = AccountDeviceActionCompletionStatus::failed;
  std::optional<std::string> message = {};
  bool operator==(const AccountDeviceActionCompletionRequest&) const = default;
  static Decoded<AccountDeviceActionCompletionRequest> decode(const json::Value& value);
  std::expected<std::string, std::string> text() const;
  std::string description() const;
};

struct AccountDeviceActionEnvelope {
  AccountDeviceAction action;
  bool operator==(const AccountDeviceActionEnvelope&) const = default;
  static Decoded<AccountDeviceActionEnvelope> decode(const json::Value& value);
};

struct AccountDeviceNextActionResponse {
  std::optional<AccountDeviceAction> action = {};  // absent or null: nothing queued
  bool operator==(const AccountDeviceNextActionResponse&) const = default;
  static Decoded<AccountDeviceNextActionResponse> decode(const json::Value& value);
};

enum class AccountDeviceActionExecutionError {
  unknownAction,
  notLocallyAllowed,
  missingIDETarget,
  unknownIDETarget,
  missingApplicationTarget,
  changedApplicationTarget,
  notImplemented,
};
std::string description(AccountDeviceActionExecutionError error);

// A result never holds an unsafe message: the constructor makes it safe.
class AccountDeviceActionExecutionResult {
 public:
  AccountDeviceActionExecutionResult(AccountDeviceActionCompletionStatus status, std::optional<std::string> message);
  AccountDeviceActionCompletionStatus status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }
  bool operator==(const AccountDeviceActionExecutionResult&) const = default;

 private:
  AccountDeviceActionCompletionStatus status_;
  std::optional<std::string> message_;
};

class AccountDeviceActionExecutor {
 public:
  // The refresh's failure: the executor's own error, or another whose text is not passed on.
  using RefreshFailure = std::variant<AccountDeviceActionExecutionError, std::string>;
  using RefreshSnapshot = std::function<Async<std::expected<void, RefreshFailure>>(TaskHandle)>;
  using ExecuteLifecycle = std::function<Async<AccountDeviceActionExecutionResult>(TaskHandle, AccountDeviceAction)>;

  AccountDeviceActionExecutor() = default;

  // Checks the action against this Mac's current snapshot; the first failing rule.
  std::expected<void, AccountDeviceActionExecutionError> validate(
      const AccountDeviceAction& action, const AccountDeviceSessionPublishRequest& snapshot) const;
  // Validates and runs the action; always ends in a result, never outliving the operations.
  Async<AccountDeviceActionExecutionResult> execute(TaskHandle task, AccountDeviceAction action,
                                                    AccountDeviceSessionPublishRequest snapshot,
                                                    RefreshSnapshot refreshSnapshot,
                                                    ExecuteLifecycle executeLifecycle) const;

  // White space runs made one space and trimmed (empty: none); a text naming a sensitive word
  // replaced whole; at most 160 characters.
  static std::optional<std::string> sanitizedCompletionMessage(const std::optional<std::string>& message);
};

// A lifecycle action of the account service in the common pending-action form, addressed to this
// device; the failure is the completion message.
std::expected<TelegramRemotePendingAction, std::string> telegramRemotePendingAction(const AccountDeviceAction& action,
                                                                                    std::string_view deviceID);

}  // namespace velmora::mac
