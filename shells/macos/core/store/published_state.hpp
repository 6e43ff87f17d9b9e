#pragma once
// What the store publishes: the sections, and every property the windows, pages and the tray menu
// read, each announced through the one change publisher before its new value is stored. Most are
// set directly; the few whose setters run side effects are read here and set through `AppStore`.
// The alert and the start warnings are one queue to the window: which of them shows, and dismissing it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account_devices/account_device_records.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/server_action_safety.hpp"
#include "ide_config/save_coordinators.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/overview_resource_totals.hpp"
#include "preferences/appearance_preferences.hpp"
#include "runner/command_catalog.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "store/confirmations.hpp"
#include "store/neighbour_services.hpp"
#include "store/published.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

class AppStorePublishedState {
 protected:
  // First, so it is built before every property that holds it and outlives them all.
  ChangePublisher changes_;

 public:
  enum class Selection { overview, servers, projects, devices, commands, settings };
  static constexpr Selection allSelections[] = {Selection::overview, Selection::servers,  Selection::projects,
                                                Selection::devices,  Selection::commands, Selection::settings};
  static std::string_view rawValue(Selection selection);
  // The sections the top bar offers: overview, projects, devices, settings (no devices in local
  // workspace mode).
  static std::vector<Selection> navigationItems(bool localWorkspaceMode);

  ChangePublisher& changes() { return changes_; }
  ChangePublisher::Subscription subscribe(std::function<void()> observer) {
    return changes_.subscribe(std::move(observer));
  }

  // Navigation and status.
  Published<Selection> selection{changes_, Selection::overview};
  Published<std::string> statusText{changes_, "Idle"};
  Published<std::string> output{changes_, ""};
  Published<std::optional<EngineCommandTemplate>> commandToConfirm{changes_, std::nullopt};

  // Processes and monitoring.
  Published<OverviewProcessPresentation> processPresentation{changes_, OverviewProcessPresentation()};
  bool isProcessTopologyAuthoritative() const { return publishedProcessTopologyAuthority_(); }
  Published<bool> isProcessMonitoringActive{changes_, false};
  Published<std::optional<std::string>> processScanError{changes_, std::nullopt};
  Published<std::optional<std::string>> processMonitorError{changes_, std::nullopt};
  Published<std::optional<ServerActionSafetyAlert>> serverActionSafetyAlert{changes_, std::nullopt};
  Published<std::vector<ServerActionSafetyAlert>> serverStartMemoryWarnings{changes_, {}};
  // The one plain alert shown now: the current alert unless its details make it a sheet, else the
  // oldest start warning.
  std::optional<ServerActionSafetyAlert> presentedPlainServerActionAlert() const;
  // Dismisses that alert or warning, wherever it waits.
  void dismissServerActionAlert(const std::string& id);

  // IDE discovery.
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const { return ideDiscoveryEntries_(); }
  Published<std::vector<IdeDiscoveryEntry>> rememberedIDEDiscoveryEntries{changes_, {}};
  Published<std::optional<std::set<std::string>>> validatedProjectRoots{changes_, std::nullopt};
  Published<bool> isRefreshingIDEDiscovery{changes_, false};

  // Notifications and Telegram.
  Published<TelegramNotificationBindingState> telegramBinding{changes_, TelegramNotificationBindingState()};
  Published<bool> isTelegramBindingBusy{changes_, false};

  // Per-IDE settings.
  Published<bool> forceCloseIDEOnTimeout{changes_, true};
  Published<bool> blockServerStartOnLowMemory{changes_, false};

  // The automatic launch profile.
  Published<bool> automaticallyAppliesLightweightMode{changes_, true};

  // Appearance and layout switches.
  Published<ApplicationAppearanceMode> applicationAppearanceMode{changes_, ApplicationAppearanceMode::system};
  Published<bool> isMainWindowAlwaysOnTop{changes_, true};
  Published<bool> showsProjectImportButton{changes_, false};
  Published<bool> showsOverviewLightningSwitch{changes_, false};
  Published<bool> showsOverviewDetailedMetrics{changes_, false};
  Published<OverviewResourceTotalsMode> overviewResourceTotalsMode{changes_, OverviewResourceTotalsMode::overall};

  // Account, devices and profile.
  const AccountAuthState& accountAuthState() const { return accountAuthState_(); }
  Published<std::string> accountServerURL{changes_, ""};

 protected:
  AppStorePublishedState() = default;
  AppStorePublishedState(const AppStorePublishedState&) = delete;
  AppStorePublishedState& operator=(const AppStorePublishedState&) = delete;
  // Published state whose setters run side effects.
  Published<bool> publishedProcessTopologyAuthority_{changes_, false};
  Published<std::vector<IdeDiscoveryEntry>> ideDiscoveryEntries_{changes_, {}};
  Published<AccountAuthState> accountAuthState_{changes_, AccountAuthState()};
};

}  // namespace velmora::mac
