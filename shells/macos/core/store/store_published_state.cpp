// The sections, the plain alert and its dismissal, the display setters, and the setters of published
// state that run side effects.

#include "store/app_store.hpp"

namespace velmora::mac {

// ---- Sections -------------------------------------------------------------------------------------

std::string_view AppStorePublishedState::rawValue(Selection selection) {
  // There is no default case, so a compiler that checks enum switches can point out a missing
  // section. The return after the switch covers values outside the enum.
  switch (selection) {
    case Selection::overview:
      return "overview";
    case Selection::servers:
      return "servers";
    case Selection::projects:
      return "projects";
    case Selection::devices:
      return "devices";
    case Selection::commands:
      return "commands";
    case Selection::settings:
      return "settings";
  }
  return "overview";
}

// Servers and commands have names above but appear in neither list. Local workspace mode leaves
// out devices as well, and the order here is the order returned to the caller.
std::vector<AppStorePublishedState::Selection> AppStorePublishedState::navigationItems(bool localWorkspaceMode) {
  if (localWorkspaceMode) return {Selection::overview, Selection::projects, Selection::settings};
  return {Selection::overview, Selection::projects, Selection::devices, Selection::settings};
}

// ---- Alerts ---------------------------------------------------------------------------------------

std::optional<ServerActionSafetyAlert> AppStorePublishedState::presentedPlainServerActionAlert() const {
  // An alert with details yields nothing at all, not even a waiting memory warning, so a plain
  // alert is not offered while a detailed one is set.
  if (const auto& alert = serverActionSafetyAlert()) {
    if (alert->details) return std::nullopt;
    return alert;
  }
  // Warnings are offered one at a time from the front; dismissing one by its id lets the next take
  // its place.
  if (serverStartMemoryWarnings().empty()) return std::nullopt;
  return serverStartMemoryWarnings().front();
}

// The id is looked for in both places, since the caller does not say which kind was shown. An id
// that matches nothing changes nothing, so a late dismissal cannot close a newer alert.
void AppStorePublishedState::dismissServerActionAlert(const std::string& id) {
  if (serverActionSafetyAlert() && serverActionSafetyAlert()->id == id) serverActionSafetyAlert.set(std::nullopt);
  auto warnings = serverStartMemoryWarnings();
  if (std::erase_if(warnings, [&](const ServerActionSafetyAlert& warning) { return warning.id == id; }) > 0)
    serverStartMemoryWarnings.set(std::move(warnings));
}

// ---- Display setters ------------------------------------------------------------------------------

void AppStore::setApplicationAppearanceMode(ApplicationAppearanceMode mode) {
  // An unchanged mode is neither published nor written to the preferences again.
  if (applicationAppearanceMode() == mode) return;
  applicationAppearanceMode.set(mode);
  ApplicationAppearancePreference::persist(mode, *userDefaults_);
}

void AppStore::setOverviewResourceTotalsMode(OverviewResourceTotalsMode mode) {
  if (overviewResourceTotalsMode() == mode) return;
  overviewResourceTotalsMode.set(mode);
  OverviewResourceTotalsPreference::persist(mode, *userDefaults_);
}

// ---- Observed published state ---------------------------------------------------------------------

void AppStore::runLifecycleProjectionRefresh() {
  // The local projection, the revision and the counters are brought up to date first, even under
  // an exclusive fence; the fence holds back only the publish and the Telegram sync below.
  deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  ++lifecycleActionProjectionRevision_;
  // The counter stops at its maximum instead of wrapping to zero, so it never appears to go
  // backwards.
  if (accountDeviceSnapshotEventCounter_ != std::numeric_limits<std::uint64_t>::max())
    ++accountDeviceSnapshotEventCounter_;
  devices_->recordAccountDeviceSnapshotProjectionMutation();
  if (deviceHooks_->hasExclusiveLifecycleProjectionFence()) return;
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
}

// Only a real change triggers the refresh; setting the same value again would raise the revision
// and schedule a publish for nothing.
void AppStore::setIsProcessTopologyAuthoritative(bool value) {
  if (publishedProcessTopologyAuthority_() == value) return;
  publishedProcessTopologyAuthority_.set(value);
  runLifecycleProjectionRefresh();
}

// There is no equality check, so each call publishes and reconciles the preload, after the new
// entries are in place.
void AppStore::setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) {
  ideDiscoveryEntries_.set(std::move(entries));
  buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

void AppStore::setAccountAuthState(AccountAuthState state) {
  accountAuthState_.set(std::move(state));
  // Reads the published value because the parameter has been moved from. Losing authentication
  // closes the account settings.
  if (!accountAuthState_().isAuthenticated()) accountProfile_->isAccountProfileSettingsPresented.set(false);
}

}  // namespace velmora::mac
