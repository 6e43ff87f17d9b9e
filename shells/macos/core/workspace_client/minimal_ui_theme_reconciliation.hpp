#pragma once
// When the store runs `set-minimal-ui-theme` for a project: whether the observed theme state and
// the wanted value disagree, whether that state changed since the last attempt, which commands
// need the theme settled before their server starts, when a project is quiet enough for scheduled
// work, and which of several overlapping theme requests of one project still counts.

#include <optional>
#include <string>
#include <string_view>

#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace MinimalUIThemeReconciliationPolicy {

bool shouldReconcile(bool isPolicyCenter, bool hasFreshEngineAuthority, bool desiredEnabled,
                     const std::optional<MinimalUIThemeState>& state);
// Six words joined by ":", such as "on:supported:inspected:missing:inactive:current".
std::string freshAttemptSignature(bool desiredEnabled, const MinimalUIThemeState& state);
// A failed attempt is not repeated while neither the wanted value nor the state changes.
bool shouldBeginFreshAttempt(const std::optional<std::string>& previousSignature, bool desiredEnabled,
                             const MinimalUIThemeState& state);
bool isServerStartingTemplate(std::string_view templateID);
bool requiresStartPreflight(bool isPolicyCenter);
bool requiresStartPreflight(std::string_view templateID, bool isPolicyCenter);

}  // namespace MinimalUIThemeReconciliationPolicy

// What is under way for one project; scheduled work waits until none of it is. The first flag
// also covers the store-wide running command, the second is store-wide.
struct MinimalUIThemeProjectActivity {
  bool isAppCommandRunning = false;
  bool isCheckingServerActionSafety = false;
  bool isServerStarting = false;
  bool isServerStopping = false;
  bool isOpeningIDE = false;
  bool isClosingIDE = false;
  bool isCloningProject = false;
  bool isCleaningProject = false;
  bool isBuildingProject = false;
  bool isRunningMaintenance = false;
  bool isDeletingProject = false;
  bool isRestoringDatabase = false;
  bool isApplyingSQL = false;
  bool isUpdatingFastServerMode = false;
  bool isUpdatingLightweightIDE = false;
  bool isSavingEnvironment = false;
  bool isSavingApplicationPort = false;
  bool isSavingApplicationVMArguments = false;

  bool permitsScheduledReconciliation() const;
  bool operator==(const MinimalUIThemeProjectActivity&) const = default;
};

struct MinimalUIThemeRequestToken {
  std::string id;  // a fresh random UUID per request
  bool enabled = false;
  bool dryRun = false;
  bool operator==(const MinimalUIThemeRequestToken&) const = default;
};

// The current theme request of one project. A superseded token never becomes current again.
class MinimalUIThemeRequestState {
 public:
  const std::optional<MinimalUIThemeRequestToken>& current() const { return current_; }
  MinimalUIThemeRequestToken begin(bool enabled, bool dryRun);
  bool owns(const MinimalUIThemeRequestToken& token) const;
  // True (and idle again) only when the token was the current one.
  bool finish(const MinimalUIThemeRequestToken& token);
  void cancel();
  bool operator==(const MinimalUIThemeRequestState& other) const {
    if (!current_ || !other.current_) return current_.has_value() == other.current_.has_value();
    return *current_ == *other.current_;
  }

 private:
  std::optional<MinimalUIThemeRequestToken> current_;
};

}  // namespace velmora::mac
