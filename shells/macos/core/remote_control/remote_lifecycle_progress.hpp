#pragma once
// What a remotely requested lifecycle action is told as it moves on (requested, queued,
// dispatched, ended): the progress step, its event as it travels and is stored
// ("remote_lifecycle_progress.v2"), the rules that make one event and a stream of events valid,
// the two bodies that carry an event to the relay and to the account service, the English text of
// a step, the cadence of the two remote-action polls, and which app-owned Build a remote Stop may
// cancel. Plain values; any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

namespace RemoteLifecycleProgressProtocol {
inline const std::string version = "remote_lifecycle_progress.v2";
// Read in stored streams, never written.
inline const std::string legacyVersion = "remote_lifecycle_progress.v1";
// Only the current protocol gets progress reporting.
bool isSupported(const std::optional<std::string>& progressProtocol);
bool isKnown(std::string_view progressProtocol);
}  // namespace RemoteLifecycleProgressProtocol

// In stream order: a later phase never goes back to an earlier one.
enum class RemoteLifecycleProgressPhase { requested, queued, dispatchStarted, terminal };

enum class RemoteLifecycleQueuedReason { legacyV1DatabaseActivityDetected, safetyVerification, velmoraOperation };

enum class RemoteLifecycleTerminalOutcome {
  succeeded,
  failed,
  cancelled,
  expired,
  superseded,
  rejected,
  completedBeforeCancellation,
};

std::string_view rawValue(RemoteLifecycleProgressPhase phase);
std::string_view rawValue(RemoteLifecycleQueuedReason reason);
std::string_view rawValue(RemoteLifecycleTerminalOutcome outcome);

class RemoteLifecycleActionProgress {
 public:
  enum class Kind { queued, terminal, requested, dispatchStarted };
  static RemoteLifecycleActionProgress queued(RemoteLifecycleQueuedReason reason) { return {Kind::queued, reason, {}}; }
  static RemoteLifecycleActionProgress terminal(RemoteLifecycleTerminalOutcome outcome) {
    return {Kind::terminal, {}, outcome};
  }
  static RemoteLifecycleActionProgress requested() { return {Kind::requested, {}, {}}; }
  static RemoteLifecycleActionProgress dispatchStarted() { return {Kind::dispatchStarted, {}, {}}; }

  Kind kind() const { return kind_; }
  RemoteLifecycleProgressPhase phase() const;
  // Set for `queued` only.
  std::optional<RemoteLifecycleQueuedReason> queuedReason() const { return queuedReason_; }
  // Set for `terminal` only.
  std::optional<RemoteLifecycleTerminalOutcome> terminalOutcome() const { return terminalOutcome_; }
  bool operator==(const RemoteLifecycleActionProgress&) const = default;

 private:
  RemoteLifecycleActionProgress(Kind kind, std::optional<RemoteLifecycleQueuedReason> reason,
                                std::optional<RemoteLifecycleTerminalOutcome> outcome)
      : kind_(kind), queuedReason_(reason), terminalOutcome_(outcome) {}
  Kind kind_;
  std::optional<RemoteLifecycleQueuedReason> queuedReason_;
  std::optional<RemoteLifecycleTerminalOutcome> terminalOutcome_;
};

using RemoteLifecycleProgressCallback =
    std::function<void(const RemoteLifecycleActionProgress&, const std::optional<std::string>&)>;

enum class RemoteLifecycleProgressValidationError {
  invalidEventID,
  invalidSequence,
  invalidShape,
  sequenceConflict,
  regression,
  terminalIsImmutable,
};
std::string_view name(RemoteLifecycleProgressValidationError error);

using RemoteLifecycleProgressCheck = std::expected<void, RemoteLifecycleProgressValidationError>;
// Reading an event or a body fails on its JSON or on its rules.
using RemoteLifecycleProgressReadError = std::variant<DecodingError, RemoteLifecycleProgressValidationError>;
template <class T>
using RemoteLifecycleProgressRead = std::expected<T, RemoteLifecycleProgressReadError>;

// One step of one action's stream. Every way of making or reading one validates it, so `progress`
// is always defined.
struct RemoteLifecycleProgressEvent {
  std::string progressProtocol;
  std::string eventID;  // a UUID in canonical lower case
  std::uint64_t sequence = 0;
  RemoteLifecycleProgressPhase phase = RemoteLifecycleProgressPhase::requested;
  std::optional<RemoteLifecycleQueuedReason> queuedReason = {};
  std::optional<RemoteLifecycleTerminalOutcome> terminalOutcome = {};
  std::optional<std::string> message = {};
  bool operator==(const RemoteLifecycleProgressEvent&) const = default;

  // An event of the current protocol; the legacy queued reason is refused (invalidShape).
  static std::expected<RemoteLifecycleProgressEvent, RemoteLifecycleProgressValidationError> make(
      std::string eventID, std::uint64_t sequence, const RemoteLifecycleActionProgress& progress,
      std::optional<std::string> message = std::nullopt);

  RemoteLifecycleActionProgress progress() const;

  // The event by itself.
  RemoteLifecycleProgressCheck validate() const;
  // `validate`, then the current protocol and no legacy queued reason: what may leave the app.
  RemoteLifecycleProgressCheck validateForCurrentTransport() const;
  // Whether this event may follow `previous` in one action's stream (the same event again may).
  RemoteLifecycleProgressCheck validateSuccessor(const RemoteLifecycleProgressEvent& previous) const;
  // A whole stream: starts with a requested event of sequence 1, no event id twice, each a
  // successor of the one before.
  static RemoteLifecycleProgressCheck validateStream(const std::vector<RemoteLifecycleProgressEvent>& events);

  // Reads the seven keys and validates; a legacy event reads.
  static RemoteLifecycleProgressRead<RemoteLifecycleProgressEvent> decode(const json::Value& value);
  // The compact JSON object; a broken event is refused.
  std::expected<std::string, RemoteLifecycleProgressValidationError> text() const;
};

// The relay's progress body: "client_id", then the event's keys at the same level.
struct TelegramRemoteLifecycleProgressRequest {
  std::string clientID;
  RemoteLifecycleProgressEvent event;
  bool operator==(const TelegramRemoteLifecycleProgressRequest&) const = default;
  // Refuses an event that may not leave the app.
  std::expected<std::string, RemoteLifecycleProgressValidationError> text() const;
  static RemoteLifecycleProgressRead<TelegramRemoteLifecycleProgressRequest> decode(const json::Value& value);
};

// The account service's progress body: "device_id", then the event's keys at the same level.
struct AccountDeviceLifecycleProgressRequest {
  std::string deviceID;
  RemoteLifecycleProgressEvent event;
  bool operator==(const AccountDeviceLifecycleProgressRequest&) const = default;
  std::expected<std::string, RemoteLifecycleProgressValidationError> text() const;
  static RemoteLifecycleProgressRead<AccountDeviceLifecycleProgressRequest> decode(const json::Value& value);
};

namespace RemoteLifecycleProgressPresentation {
inline const std::string expiredFallbackMessage = "The operation expired before Velmora completed it.";
inline const std::string completedBeforeCancellationMessage = "Build finished before cancellation could take effect.";
// The text of one step for an action title ("Start", "Stop", "Restart" or a server action's own).
std::string message(std::string_view actionTitle, const RemoteLifecycleActionProgress& progress);
}  // namespace RemoteLifecycleProgressPresentation

// The waits of the relay's and the account service's polls for the next remote action.
namespace RemoteActionPollingCadencePolicy {
inline constexpr std::chrono::milliseconds requestTimeoutInterval{2'000};
inline constexpr std::chrono::nanoseconds idleInterval{750'000'000};
inline constexpr std::chrono::nanoseconds actionHandledInterval{250'000'000};
inline constexpr std::chrono::nanoseconds transientFailureInterval{2'000'000'000};
inline constexpr std::chrono::nanoseconds networkUnavailableInterval{1'500'000'000};
}  // namespace RemoteActionPollingCadencePolicy

// For a remote Stop: the exact Build owner it may cancel, no Build at all, or owners that could not
// be told apart.
class RemoteAppOwnedBuildCancellationIntent {
 public:
  enum class Kind { exact, none, ambiguous };
  static RemoteAppOwnedBuildCancellationIntent exact(std::string ownerID) { return {Kind::exact, std::move(ownerID)}; }
  static RemoteAppOwnedBuildCancellationIntent none() { return {Kind::none, {}}; }
  static RemoteAppOwnedBuildCancellationIntent ambiguous() { return {Kind::ambiguous, {}}; }
  Kind kind() const { return kind_; }
  // The owner's UUID for `exact`, empty otherwise.
  const std::string& ownerID() const { return ownerID_; }
  bool operator==(const RemoteAppOwnedBuildCancellationIntent&) const = default;

 private:
  RemoteAppOwnedBuildCancellationIntent(Kind kind, std::string ownerID) : kind_(kind), ownerID_(std::move(ownerID)) {}
  Kind kind_;
  std::string ownerID_;
};

}  // namespace velmora::mac
