#pragma once
// What a remotely requested lifecycle action is told as it moves on (queued, dispatched, ended),
// and which app-owned Build a remote Stop may cancel.

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace velmora::mac {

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
