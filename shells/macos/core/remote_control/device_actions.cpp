/*
 * Carries a device action from JSON to an outcome. The decode functions read the service's records
 * and the text functions write them, sharing one table per status type so both directions use the
 * same spelling. The executor first validates an action against a snapshot of what the device
 * offers, then either refreshes the snapshot or passes an IDE action to the caller's lifecycle
 * callback. Outcome messages are cleaned while the execution result is being built. A separate
 * function converts IDE actions into the pending action that the remote Stop rules read.
 */
#include "remote_control/device_actions.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using ActionJson = nlohmann::ordered_json;
using decoding::Keyed;
using ExecutionError = AccountDeviceActionExecutionError;
using ExecutionResult = AccountDeviceActionExecutionResult;
using CompletionStatus = AccountDeviceActionCompletionStatus;

constexpr std::array<std::pair<std::string_view, AccountDeviceActionStatus>, 6> kActionStatuses{
    {{"queued", AccountDeviceActionStatus::queued},
     {"delivered", AccountDeviceActionStatus::delivered},
     {"completed", AccountDeviceActionStatus::completed},
     {"failed", AccountDeviceActionStatus::failed},
     {"expired", AccountDeviceActionStatus::expired},
     {"cancelled", AccountDeviceActionStatus::cancelled}}};
constexpr std::array<std::pair<std::string_view, CompletionStatus>, 2> kCompletionStatuses{
    {{"completed", CompletionStatus::completed}, {"failed", CompletionStatus::failed}}};

// Searches the table in order; a value missing from it gives an empty view.
template <class E, std::size_t N>
std::string_view actionRawText(E value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [text, e] : cases)
    if (e == value) return text;
  return {};
}

std::string redacted(const std::optional<std::string>& value) { return value ? "[redacted]" : "nil"; }

// dump throws on strings that aren't valid UTF-8. Catching it here lets text() report the failure
// as a value, which the endpoints turn into an encoding error.
std::expected<std::string, std::string> dumpActionJSON(const ActionJson& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Matched as substrings of lower-cased text, so entries must be lower case, and a short one also
// hits inside longer words: "port" matches "report".
constexpr std::array<std::string_view, 18> kSensitiveFragments{
    "path",       "root",  "pid",   "command",  "cmd",    "shell",      "script",     "port",       "url",
    "token", "authorization", "password", "secret", "credential", "connection", "jdbc", "private_key", "chat_id"};

// Runs of white space made one space, none at either end.
std::string singleSpaced(std::string_view text) {
  std::string out;
  for (const auto word : text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

Async<ExecutionResult> refreshed(TaskHandle task, AccountDeviceActionExecutor::RefreshSnapshot refresh) {
  const auto outcome = co_await refresh(task);
  if (outcome) co_return ExecutionResult(CompletionStatus::completed, "Snapshot refreshed.");
  // This code's own error type has fixed texts fit for the outcome; other failures get a general
  // sentence and their details are dropped.
  if (const auto* own = std::get_if<ExecutionError>(&outcome.error()))
    co_return ExecutionResult(CompletionStatus::failed, description(*own));
  co_return ExecutionResult(CompletionStatus::failed, "Snapshot refresh failed.");
}

}  // namespace

// A new id has to be added here or validate refuses it. If it targets an IDE it also belongs in
// isIDEScoped, since validate otherwise insists that it has no target; execute sends ids other
// than refreshSnapshot to the lifecycle callback.
const std::set<std::string>& AccountDeviceActionID::known() {
  static const std::set<std::string> ids{refreshSnapshot, ideStart, ideStop, ideRestart};
  return ids;
}

bool AccountDeviceActionID::isIDEScoped(std::string_view actionID) {
  return actionID == ideStart || actionID == ideStop || actionID == ideRestart;
}

std::string_view rawValue(AccountDeviceActionStatus status) { return actionRawText(status, kActionStatuses); }
std::string_view rawValue(AccountDeviceActionCompletionStatus status) { return actionRawText(status, kCompletionStatuses); }

// Returns the first field error, so a half-filled action isn't handed out. Absent optional fields
// stay empty instead of getting a default, because validate and the Stop rules treat absence as
// information.
Decoded<AccountDeviceAction> AccountDeviceAction::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceAction"));
  AccountDeviceAction out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.targetDeviceID = TRY(keyed.required("target_device_id", decoding::string));
  out.actionType = TRY(keyed.required("action_type", decoding::string));
  out.targetIDEInstanceID = TRY(keyed.optional("target_ide_instance_id", decoding::string));
  out.applicationName = TRY(keyed.optional("application_name", decoding::string));
  out.status = TRY(keyed.optional("status", [](const json::Value& v) { return decoding::closedEnum(v, kActionStatuses); }));
  out.progressProtocol = TRY(keyed.optional("progress_protocol", decoding::string));
  out.intentObservedAtUnixMs = TRY(keyed.optional("intent_observed_at_unix_ms", decoding::integer<std::int64_t>));
  out.sourceAvailableActionIDs = TRY(keyed.optional("source_available_action_ids", decoding::stringList));
  out.stopIntent = TRY(keyed.optional("stop_intent", decodeStopIntent));
  out.createdAt = TRY(keyed.required("created_at", decoding::string));
  out.expiresAt = TRY(keyed.required("expires_at", decoding::string));
  return out;
}

// Leaves absent optionals out rather than writing null. The ordered JSON type keeps keys in the
// order they are added, so the two dates come last.
std::expected<std::string, std::string> AccountDeviceAction::text() const {
  ActionJson out{{"id", id}, {"target_device_id", targetDeviceID}, {"action_type", actionType}};
  if (targetIDEInstanceID) out["target_ide_instance_id"] = *targetIDEInstanceID;
  if (applicationName) out["application_name"] = *applicationName;
  if (status) out["status"] = rawValue(*status);
  if (progressProtocol) out["progress_protocol"] = *progressProtocol;
  if (intentObservedAtUnixMs) out["intent_observed_at_unix_ms"] = *intentObservedAtUnixMs;
  if (sourceAvailableActionIDs) out["source_available_action_ids"] = *sourceAvailableActionIDs;
  if (stopIntent) out["stop_intent"] = rawValue(*stopIntent);
  out["created_at"] = createdAt;
  out["expires_at"] = expiresAt;
  return dumpActionJSON(out);
}

std::string AccountDeviceAction::description() const {
  return "AccountDeviceAction(id: " + id + ", targetDeviceID: " + targetDeviceID + ", actionType: " + actionType +
         ", targetIDEInstanceID: " + redacted(targetIDEInstanceID) + ", applicationName: " + redacted(applicationName) +
         ", status: " + (status ? std::string(rawValue(*status)) : std::string("nil")) + ")";
}

Decoded<AccountDeviceActionRequest> AccountDeviceActionRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceActionRequest"));
  AccountDeviceActionRequest out;
  out.actionType = TRY(keyed.required("action_type", decoding::string));
  out.targetIDEInstanceID = TRY(keyed.optional("target_ide_instance_id", decoding::string));
  return out;
}

std::expected<std::string, std::string> AccountDeviceActionRequest::text() const {
  ActionJson out{{"action_type", actionType}};
  if (targetIDEInstanceID) out["target_ide_instance_id"] = *targetIDEInstanceID;
  return dumpActionJSON(out);
}

std::string AccountDeviceActionRequest::description() const {
  return "AccountDeviceActionRequest(actionType: " + actionType + ", targetIDEInstanceID: " + redacted(targetIDEInstanceID) +
         ")";
}

Decoded<AccountDeviceActionCompletionRequest> AccountDeviceActionCompletionRequest::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceActionCompletionRequest"));
  AccountDeviceActionCompletionRequest out;
  out.deviceID = TRY(keyed.required("device_id", decoding::string));
  out.status = TRY(keyed.required("status", [](const json::Value& v) { return decoding::closedEnum(v, kCompletionStatuses); }));
  out.message = TRY(keyed.optional("message", decoding::string));
  return out;
}

std::expected<std::string, std::string> AccountDeviceActionCompletionRequest::text() const {
  ActionJson out{{"device_id", deviceID}, {"status", rawValue(status)}};
  if (message) out["message"] = *message;
  return dumpActionJSON(out);
}

std::string AccountDeviceActionCompletionRequest::description() const {
  return "AccountDeviceActionCompletionRequest(deviceID: " + deviceID + ", status: " + std::string(rawValue(status)) +
         ", message: " + redacted(message) + ")";
}

Decoded<AccountDeviceActionEnvelope> AccountDeviceActionEnvelope::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceActionEnvelope"));
  return AccountDeviceActionEnvelope{TRY(keyed.required("action", AccountDeviceAction::decode))};
}

// Unlike in the envelope, the action may be absent here, so an answer without one decodes as a
// success.
Decoded<AccountDeviceNextActionResponse> AccountDeviceNextActionResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountDeviceNextActionResponse"));
  return AccountDeviceNextActionResponse{TRY(keyed.optional("action", AccountDeviceAction::decode))};
}

std::string description(AccountDeviceActionExecutionError error) {
  switch (error) {
    case ExecutionError::unknownAction:
      return "Device action is not supported.";
    case ExecutionError::notLocallyAllowed:
      return "Device action is not currently available.";
    case ExecutionError::missingIDETarget:
      return "Device action target is missing.";
    case ExecutionError::unknownIDETarget:
      return "Device action target is unavailable.";
    case ExecutionError::missingApplicationTarget:
      return "Device action Application target is missing.";
    case ExecutionError::changedApplicationTarget:
      return "The selected Application changed before the action could run.";
    case ExecutionError::notImplemented:
      break;
  }
  return "Device action is not available on this Mac.";
}

// Cleaning in the constructor means code that builds a result this way needn't do it first. A
// replaced message doesn't change the status.
AccountDeviceActionExecutionResult::AccountDeviceActionExecutionResult(AccountDeviceActionCompletionStatus status,
                                                                       std::optional<std::string> message)
    : status_(status), message_(AccountDeviceActionExecutor::sanitizedCompletionMessage(message)) {}

// Checks run from general to specific, and the first failure decides the error: known id, allowed
// by the device, then for IDE actions the target, what that instance offers, and the Application.
// The result is only as current as the snapshot passed in.
std::expected<void, ExecutionError> AccountDeviceActionExecutor::validate(
    const AccountDeviceAction& action, const AccountDeviceSessionPublishRequest& snapshot) const {
  const auto fail = [](ExecutionError error) { return std::unexpected(error); };
  if (!AccountDeviceActionID::known().contains(action.actionType)) return fail(ExecutionError::unknownAction);
  const auto& allowed = snapshot.allowedActionIDs;
  if (std::find(allowed.begin(), allowed.end(), action.actionType) == allowed.end())
    return fail(ExecutionError::notLocallyAllowed);
  if (AccountDeviceActionID::isIDEScoped(action.actionType)) {
    // A target of only white space counts as missing. The trimmed text is compared with the
    // snapshot's id, so " ide-1 " matches "ide-1".
    const std::string_view target = action.targetIDEInstanceID ? text::trim(*action.targetIDEInstanceID) : "";
    if (target.empty()) return fail(ExecutionError::missingIDETarget);
    const auto instance = std::find_if(snapshot.ideInstances.begin(), snapshot.ideInstances.end(),
                                       [&](const AccountDeviceIDEInstance& i) { return i.id == target; });
    if (instance == snapshot.ideInstances.end()) return fail(ExecutionError::unknownIDETarget);
    const auto& available = instance->availableActionIDs;
    // The device-wide list isn't enough: this instance must offer the action too, and an instance
    // without a list offers nothing.
    if (!available || std::find(available->begin(), available->end(), action.actionType) == available->end())
      return fail(ExecutionError::notLocallyAllowed);
    const std::string_view application = action.applicationName ? text::trim(*action.applicationName) : "";
    if (application.empty()) return fail(ExecutionError::missingApplicationTarget);
    // Stops an action from reaching another Application than the one it names: if the instance now
    // has "B" selected, an action naming "A" is refused.
    if (application != instance->applicationName) return fail(ExecutionError::changedApplicationTarget);
    return {};
  }
  // An action outside the IDE must name no target at all. Presence alone is tested, so even an
  // empty string is refused here, while for IDE actions it counts as missing.
  if (action.targetIDEInstanceID) return fail(ExecutionError::unknownIDETarget);
  if (action.applicationName) return fail(ExecutionError::changedApplicationTarget);
  return {};
}

// Takes the action and snapshot by value, so the coroutine frame owns them across suspensions. A
// refusal by validate isn't a separate error for the caller: it becomes a failed result, and
// neither callback runs.
Async<ExecutionResult> AccountDeviceActionExecutor::execute(TaskHandle task, AccountDeviceAction action,
                                                            AccountDeviceSessionPublishRequest snapshot,
                                                            RefreshSnapshot refreshSnapshot,
                                                            ExecuteLifecycle executeLifecycle) const {
  if (const auto valid = validate(action, snapshot); !valid)
    co_return ExecutionResult(CompletionStatus::failed, description(valid.error()));
  if (action.actionType == AccountDeviceActionID::refreshSnapshot) co_return co_await refreshed(task, refreshSnapshot);
  co_return co_await executeLifecycle(task, action);
}

// The order of steps matters. White space is folded first, so a blank message becomes none, and
// the fragments are looked for before the cut, so one beyond the 160 limit still replaces the
// message.
std::optional<std::string> AccountDeviceActionExecutor::sanitizedCompletionMessage(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  const std::string trimmed = singleSpaced(*message);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode::lowercased(trimmed);
  // One hit replaces the whole message instead of masking a part: "Cannot open PATH" becomes the
  // fixed sentence. That sentence contains none of the fragments, so cleaning it again leaves it
  // unchanged.
  for (const auto fragment : kSensitiveFragments)
    if (lower.find(fragment) != std::string::npos) return std::string("Device action could not be completed.");
  return unicode::characterPrefix(trimmed, 160);
}

// Accepts just the three IDE actions; a snapshot refresh is refused like an unknown id. Target and
// Application are tested for presence only, without trimming or a look at a snapshot, so this
// doesn't replace validate.
std::expected<TelegramRemotePendingAction, std::string> telegramRemotePendingAction(const AccountDeviceAction& action,
                                                                                    std::string_view deviceID) {
  std::optional<TelegramRemoteServerAction> kind;
  if (action.actionType == AccountDeviceActionID::ideStart) kind = TelegramRemoteServerAction::start;
  if (action.actionType == AccountDeviceActionID::ideStop) kind = TelegramRemoteServerAction::stop;
  if (action.actionType == AccountDeviceActionID::ideRestart) kind = TelegramRemoteServerAction::restart;
  if (!kind) return std::unexpected(description(ExecutionError::unknownAction));
  const auto created = AccountDeviceServerTimestamp::date(action.createdAt);
  // A missing target, a missing Application and an unreadable creation time share one error text,
  // so the caller can't tell them apart.
  if (!action.targetIDEInstanceID || !action.applicationName || !created)
    return std::unexpected(description(ExecutionError::unknownIDETarget));
  // The creation time becomes whole milliseconds since the epoch, so 1.5 seconds after it gives
  // 1,500. The intent fields are copied unchanged, absence included, because forStop tells its
  // cases apart by them and falls back to this creation time when ids, observation time and Stop
  // intent are all absent.
  return TelegramRemotePendingAction{
      .actionID = action.id,
      .clientID = std::string(deviceID),
      .ideID = *action.targetIDEInstanceID,
      .applicationName = action.applicationName,
      .action = *kind,
      .createdAtUnixMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(created->time_since_epoch()).count(),
      .intentObservedAtUnixMs = action.intentObservedAtUnixMs,
      .sourceAvailableActionIDs = action.sourceAvailableActionIDs,
      .stopIntent = action.stopIntent,
      .progressProtocol = action.progressProtocol};
}

}  // namespace velmora::mac
