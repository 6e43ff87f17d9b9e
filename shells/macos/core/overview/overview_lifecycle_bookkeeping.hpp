#pragma once
// The little state the server lifecycle part keeps per server slot besides its controls: which
// slots ended in a failure, which lifecycle operations own a project, the result of dispatching an
// action, and the two questions whether a slot is busy and whether "starting" is still shown.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine_client/server_action_safety.hpp"

namespace velmora::mac {

struct OverviewServerFailureState {
  std::set<std::string> failedLifecycleKeys;

  bool isFailed(const std::string& lifecycleKey) const { return failedLifecycleKeys.contains(lifecycleKey); }
  void setFailed(bool failed, const std::string& lifecycleKey);
  void clearFailures(const std::set<std::string>& keys);
  // The marks of every Application of the project.
  void removeFailures(std::string_view projectRoot);
  bool operator==(const OverviewServerFailureState&) const = default;
};

// Operation identifiers per project key; never an empty set, never an empty key.
class OverviewServerLifecycleOperationOwnership {
 public:
  std::optional<std::string> begin(std::string_view projectRoot, const std::string& operationID);
  void finish(std::string_view projectRoot, const std::string& operationID);
  bool contains(std::string_view projectRoot) const;
  void removeAll() { operations_.clear(); }
  bool operator==(const OverviewServerLifecycleOperationOwnership&) const = default;

 private:
  std::map<std::string, std::set<std::string>> operations_;
};

class OverviewServerActionDispatchResult {
 public:
  enum class Kind { rejected, accepted, completedBeforeCancellation };
  static OverviewServerActionDispatchResult rejected(std::string message) {
    return {Kind::rejected, std::move(message)};
  }
  static OverviewServerActionDispatchResult accepted() { return {Kind::accepted, {}}; }
  static OverviewServerActionDispatchResult completedBeforeCancellation() {
    return {Kind::completedBeforeCancellation, {}};
  }
  Kind kind() const { return kind_; }
  // The text to show for `rejected`.
  const std::string& message() const { return message_; }
  bool isAccepted() const { return kind_ != Kind::rejected; }
  bool operator==(const OverviewServerActionDispatchResult&) const = default;

 private:
  OverviewServerActionDispatchResult(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

namespace OverviewServerLifecycleBusyPolicy {
bool isBusy(const std::string& lifecycleKey, const std::set<std::string>& activeSafetyExecutionKeys,
            bool isAppCommandRunning, bool isIdentifiedProjectBuildRunning,
            bool isIdentifiedFastServerModeMutationRunning);
}  // namespace OverviewServerLifecycleBusyPolicy

namespace OverviewServerStartingPhasePolicy {
bool shouldRetainStarting(bool isServerRunning, bool hasAppOwnedLifecycleTarget,
                          const ServerActionSafetyAvailability& serverActionSafety);
}  // namespace OverviewServerStartingPhasePolicy

}  // namespace velmora::mac
