/*
 * Fetches pending desktop notifications from the engine and reports back what became of each one.
 * A fetched batch is accepted or refused as a whole, after its schema, size, events and
 * identifiers are checked. An acknowledgement is turned into arguments for one event, and the
 * engine's reply must then name the same event, outcome and reason. The reason texts are shared by
 * the argument builder and the reply check, and two small functions read and store the alert
 * preferences.
 */
#include "engine_client/native_notification_batches.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "engine_client/lifecycle_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
using Reason = NativeMacOSLifecycleNotificationSuppressionReason;

// In the order of the enum, whose value is the index. This hyphenated form is also what goes to
// the engine after "--reason".
constexpr std::array<std::string_view, 3> kReasons{"preference-disabled", "authorization-denied",
                                                   "authorization-not-determined"};

struct Batch {
  std::string schemaVersion;
  std::vector<VelmoraLifecycleEvent> notifications;
};

// Reads the structure of the batch and its events; whether each event meets the bridge contract is
// tested by the caller.
Decoded<Batch> decodeBatch(const Value& value) {
  using R = Batch;
  static const auto kTable = decoding::table<R>(
      "NativeMacOSLifecycleNotificationBatch", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("notifications", &R::notifications, decoding::listOf(VelmoraLifecycleEvent::decode)));
  return kTable.decode(value);
}

// Outcome and reason stay plain text here because they are compared with the expected texts, not
// interpreted. Only `changed` reaches the caller.
struct AcknowledgementReport {
  std::string schemaVersion;
  std::string eventID;
  std::string outcome;
  std::optional<std::string> reason;
  bool changed = false;
};

Decoded<AcknowledgementReport> decodeAcknowledgementReport(const Value& value) {
  using R = AcknowledgementReport;
  static const auto kTable = decoding::table<R>(
      "NativeMacOSLifecycleNotificationAcknowledgementReport",
      decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("event_id", &R::eventID, string), decoding::required("outcome", &R::outcome, string),
      decoding::optional("reason", &R::reason, string), decoding::required("changed", &R::changed, boolean));
  return kTable.decode(value);
}

// An empty result means delivered, so this one value settles both the outcome word and the
// presence of a reason.
std::optional<std::string> reasonText(const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement) {
  if (!acknowledgement.suppressionReason()) return std::nullopt;
  return std::string(rawValue(*acknowledgement.suppressionReason()));
}

}  // namespace

std::string_view rawValue(Reason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

// The match is exact, and the position found becomes the enum value: "authorization-denied" is at
// 1 and gives authorizationDenied. The engine's underscore spelling is not recognised here.
std::optional<Reason> suppressionReasonFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    if (kReasons[i] == text) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

bool NativeSystemNotificationPreference::load(const std::string& key, bool defaultValue, const UserDefaults& defaults) {
  // Presence is tested first to keep a stored false apart from no value at all: with a default of
  // true, a stored false must still give false.
  if (!defaults.object(key)) return defaultValue;
  return defaults.boolForKey(key);
}

void NativeSystemNotificationPreference::persist(bool value, const std::string& key, UserDefaults& defaults) {
  defaults.set(key, value);
}

// The client operations.

std::vector<std::string> ProcessScannerClient::listNativeMacOSLifecycleNotificationsArguments() {
  return {"list-native-macos-lifecycle-notifications", "--pretty"};
}

EngineResult<std::vector<VelmoraLifecycleEvent>> ProcessScannerClient::decodeNativeMacOSLifecycleNotifications(
    std::string_view text, std::int64_t limit) {
  // The clamp comes before the cast, as a negative limit would otherwise become a huge unsigned
  // number. A limit of 0 or -5 acts as 1, and 500 acts as 64.
  const std::size_t effectiveLimit = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 64));
  auto batch = decodeDocument(text, decodeBatch);
  if (!batch) return std::unexpected(batch.error());
  std::set<std::string> identifiers;
  bool valid = batch->schemaVersion == "velmora_native_macos_notification_batch.v1" &&
               batch->notifications.size() <= effectiveLimit;
  for (const auto& event : batch->notifications) {
    // `insert` reports false for an identifier already seen, so a duplicate refuses the whole
    // batch, just as one bad event does. Once `valid` is false the remaining events are no longer
    // examined.
    valid = valid && event.satisfiesBridgeContract() && identifiers.insert(event.eventID).second;
  }
  if (!valid) {
    return std::unexpected(
        ProcessScannerClientInputError{"Engine returned an invalid native lifecycle notification batch."});
  }
  return std::move(batch->notifications);
}

EngineResult<std::vector<VelmoraLifecycleEvent>> ProcessScannerClient::listNativeMacOSLifecycleNotifications(
    const std::string& executableURL, double timeoutSeconds, std::stop_token cancellation) {
  const auto result = TRY(runEngine(executableURL, listNativeMacOSLifecycleNotificationsArguments(), timeoutSeconds,
                                    captureLimit, cancellation));
  return decodeNativeMacOSLifecycleNotifications(result.stdout, 64);
}

std::vector<std::string> ProcessScannerClient::acknowledgeNativeMacOSLifecycleNotificationArguments(
    const std::string& eventID, const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement) {
  // The empty list tells the caller that the identifier was refused, and no engine is started for
  // it.
  if (!VelmoraLifecycleEvent::isCanonicalLifecycleEventID(eventID)) return {};
  std::vector<std::string> argv{"ack-native-macos-lifecycle-notification", "--event-id", eventID, "--outcome"};
  if (const auto reason = reasonText(acknowledgement)) {
    // "--outcome" is already the last argument, so each branch begins with its value. A disabled
    // preference gives "--outcome suppressed --reason preference-disabled --pretty".
    argv.insert(argv.end(), {"suppressed", "--reason", *reason});
  } else {
    argv.emplace_back("delivered");
  }
  argv.emplace_back("--pretty");
  return argv;
}

EngineResult<bool> ProcessScannerClient::decodeNativeMacOSLifecycleNotificationAcknowledgement(
    std::string_view text, const std::string& expectedEventID,
    const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement) {
  auto report = decodeDocument(text, decodeAcknowledgementReport);
  if (!report) return std::unexpected(report.error());
  const auto reason = reasonText(acknowledgement);
  const std::string outcome = reason ? "suppressed" : "delivered";
  // The engine reports a reason by its record name ("preference_disabled"), the one it was given
  // written with underscores: both name the same reason.
  auto reported = report->reason;
  if (reported) std::replace(reported->begin(), reported->end(), '_', '-');
  // Comparing the optionals also covers absence: a delivered event must come back without a
  // reason, and a suppressed one with the same reason.
  if (report->schemaVersion != "velmora_native_macos_notification_ack.v1" || report->eventID != expectedEventID ||
      report->outcome != outcome || reported != reason) {
    return std::unexpected(
        ProcessScannerClientInputError{"Engine returned a mismatched native lifecycle acknowledgement."});
  }
  // False is a successful answer here, not an error; a reply that does not match has already been
  // refused.
  return report->changed;
}

EngineResult<bool> ProcessScannerClient::acknowledgeNativeMacOSLifecycleNotification(
    const std::string& executableURL, const std::string& eventID,
    const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement, double timeoutSeconds,
    std::stop_token cancellation) {
  auto arguments = acknowledgeNativeMacOSLifecycleNotificationArguments(eventID, acknowledgement);
  if (arguments.empty()) {
    return std::unexpected(
        ProcessScannerClientInputError{"A canonical lifecycle event id is required for native acknowledgement."});
  }
  const auto result = TRY(runEngine(executableURL, std::move(arguments), timeoutSeconds, captureLimit, cancellation));
  // The identifier and acknowledgement that built the arguments are also the expectation for the
  // reply.
  return decodeNativeMacOSLifecycleNotificationAcknowledgement(result.stdout, eventID, acknowledgement);
}

}  // namespace velmora::mac
