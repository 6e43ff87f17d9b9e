/*
 * Sits between the gathered server facts and the buttons a card draws. A caller fills an
 * OverviewServerLifecycleFacts, passes it to the constructor of
 * OverviewServerLifecycleControlsState and reads the answers from the result. The state keeps no
 * link to the facts, so a changed fact calls for a new state. The text lookups stand apart from
 * this path and depend only on the action or the restart face.
 */
#pragma once
// The server controls of an overview card: the four lifecycle actions with their texts, the two
// faces of the restart button, and the one pure function that turns the 25 facts the store
// gathers about a server slot into the state of its buttons with their disabled reasons.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/server_action_safety.hpp"
#include "account_devices/account_device.hpp"

namespace velmora::mac {

enum class OverviewServerAction { start, stop, forceStop, restart };
// The size is written out, so a new enumerator has to be added here by hand; the compiler does not
// report one that is left out.
inline constexpr std::array<OverviewServerAction, 4> kOverviewServerActions{
    OverviewServerAction::start, OverviewServerAction::stop, OverviewServerAction::forceStop,
    OverviewServerAction::restart};

// These are views and own nothing, so the text behind them must outlive every reader.
struct OverviewServerActionTexts {
  std::string_view rawValue, templateId, title, progressTitle, systemImage, helpText;
};
// The overload for the restart face shares this name, and the type of the argument picks the
// table.
const OverviewServerActionTexts& texts(OverviewServerAction action);
std::optional<OverviewServerAction> overviewServerActionFromRawValue(std::string_view text);
std::optional<OverviewServerAction> overviewServerActionFromCommandTemplateID(std::string_view id);
// The direction whose proof the action needs; none for Start.
std::optional<ServerActionSafetyAction> safetyAction(OverviewServerAction action);
std::string accessibilityLabel(OverviewServerAction action);

enum class OverviewServerRestartPresentation { restart, reload };
struct OverviewServerRestartTexts {
  std::string_view title, progressTitle, systemImage, helpText, accessibilityLabel;
};
const OverviewServerRestartTexts& texts(OverviewServerRestartPresentation presentation);

enum class OverviewServerLifecycleControlsMode { hidden, applicationDropdown, lifecycleActions };

// The facts about one server slot, named as the store supplies them.
struct OverviewServerLifecycleFacts {
  // The flags default to false and the safety proof to checking(), so a fact the caller leaves out
  // has a defined value and claims no finished proof.
  bool isServerRunning = false;
  bool isServerStarting = false;
  bool isServerStopping = false;
  bool needsApplicationSelection = false;
  bool hasSelectableApplications = false;
  ServerActionSafetyAvailability serverActionSafety = ServerActionSafetyAvailability::checking();
  bool canRequestServerActionSafetyVerification = false;
  bool isLocallyActionable = false;
  bool isGloballyBusy = false;
  bool isBuildAcceleratorMutationPending = false;
  bool isFastServerModeMutationPending = false;
  bool isLoginConfigurationReady = false;
  bool isEnvironmentSavePending = false;
  bool isApplicationPortSavePending = false;
  bool isApplicationVMArgumentsSavePending = false;
  bool isDatabaseRestoreActive = false;
  bool isLifecycleOperationActive = false;
  bool isIDEOpenOperationActive = false;
  bool isAppOwnedBuildActive = false;
  bool isAppOwnedBuildCancellationPending = false;
  bool isAppOwnedBuildStopSettling = false;
  bool isPostBuildStartStopRequestable = false;
  bool isRestartStopRequestable = false;
  bool isQueuedServerStopPending = false;
  bool isQueuedServerRestartPending = false;
};

struct OverviewServerLifecycleControlsState {
  OverviewServerLifecycleControlsMode mode = OverviewServerLifecycleControlsMode::lifecycleActions;
  bool applicationSelectionEnabled = false;
  // Empty means there is no button to draw: serverControlsChoice then answers nothing, even in
  // lifecycleActions mode.
  std::optional<OverviewServerAction> primaryAction;
  bool primaryEnabled = false;
  bool restartVisible = false;
  bool restartEnabled = false;
  OverviewServerRestartPresentation restartPresentation = OverviewServerRestartPresentation::restart;
  // The card compares this with primaryAction and with restart to decide which button shows
  // progress.
  std::optional<OverviewServerAction> inProgressAction;
  bool isTransitionInProgress = true;
  bool isServerStarting = false;
  bool isServerStopping = false;
  std::optional<std::string> primaryActionDisabledReason;
  std::optional<std::string> restartActionDisabledReason;
  bool suppressesRemoteLifecycleActions = false;
  // This holds a value even when no stop is on offer; availableRemoteStopIntent is the query that
  // can answer with none.
  RemoteLifecycleStopIntent enabledRemoteStopIntent = RemoteLifecycleStopIntent::stopServer;
  // The comparison includes the reason texts, so two states with the same buttons but different
  // wording are unequal.
  bool operator==(const OverviewServerLifecycleControlsState&) const = default;

  // As the only constructor besides copy and move, it rules out a state made without facts, and
  // explicit prevents a silent conversion.
  explicit OverviewServerLifecycleControlsState(const OverviewServerLifecycleFacts& facts);

  bool isEnabled(OverviewServerAction action) const;
  std::optional<std::string> disabledReason(OverviewServerAction action) const;
  std::optional<std::string> destructiveActionDisabledReason() const;
  std::vector<std::string> availableAccountDeviceActionIDs() const;
  std::optional<RemoteLifecycleStopIntent> availableRemoteStopIntent() const;
};

}  // namespace velmora::mac
