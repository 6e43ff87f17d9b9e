#pragma once
// The user's per-IDE choices kept in the app's preferences: the selected Application and the
// remembered environment of each Application (reconciled with what every discovery offers), the
// custom names, the power-save, detailed-message and notification switches with their defaults for
// newly seen IDEs, the launch profile, and the product-model verification switches. The stored maps
// hold only what departs from what discovery reports where a switch has a discovered value. The
// monitoring config follows the company names and the two message switches.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "overview/overview_process_grouping.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class IDEPreferencesController final : public StoreController {
 public:
  // What the preferences need of the store's other concerns.
  class Neighbours {
   public:
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    // The entry was seen before (its id is among the remembered ones).
    virtual bool isKnownIDEEntryID(const std::string& id) const = 0;
    virtual bool automaticallyAppliesLightweightMode() const = 0;
    // ---- An Application change ----
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) = 0;
    virtual void reconcileSelectedProjectBuildAcceleratorPreload() = 0;
    // The entry's Application changed from `previous` to `selected`: the process picture, the
    // server's readiness, the lifecycle, the Build monitors, the agent guidance, the remote
    // control, the device snapshot and Fast Server Mode follow.
    virtual void applicationSelectionChanged(const IdeDiscoveryEntry& entry, const std::string& previous,
                                             const std::string& selected) = 0;
    // A server-start Build running for the project, with the Application it runs.
    virtual std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const = 0;
    virtual void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                                     const std::vector<std::string>& applicationNames) = 0;
    // ---- Names and the launch profile ----
    // A display name changed: the remote control and the device snapshot follow.
    virtual void displayNameChanged() = 0;
    // A company name changed: the remote control follows.
    virtual void companyNameChanged() = 0;
    // Resets the adaptive memory of the entry's server; false when the entry has no valid target.
    virtual bool scheduleAdaptiveMemoryReset(const IdeDiscoveryEntry& entry) = 0;
    // ---- The monitoring config ----
    virtual std::expected<void, std::string> syncMonitoringCompanyOverrides(
        const std::map<std::string, std::string>& overrides) = 0;
    virtual std::expected<void, std::string> syncMonitoringDetailedMessageOverrides(
        const std::map<std::string, bool>& overrides) = 0;
    virtual std::expected<void, std::string> syncMonitoringNotificationDeliveryOverrides(
        const std::map<std::string, bool>& overrides) = 0;

   protected:
    ~Neighbours() = default;
  };

  IDEPreferencesController(StoreContext& context, Neighbours& neighbours);

  // ---- Published state --------------------------------------------------------------------------
  // Per IDE id, except the environments (per environment key, or the bare id of the earlier format).
  Published<std::map<std::string, std::string>> selectedIDEApplications{context_.changes(), {}};
  Published<std::map<std::string, std::string>> selectedIDEEnvironments{context_.changes(), {}};
  Published<std::map<std::string, std::string>> idePowerSaveModes{context_.changes(), {}};
  Published<std::map<std::string, std::string>> ideSkipProductModelVerificationModes{context_.changes(), {}};
  Published<std::map<std::string, std::string>> ideSkipProductModelVerificationActivations{context_.changes(), {}};
  Published<bool> automaticallyAppliesPowerSaveModeForNewIDEs{context_.changes(), true};
  Published<std::map<std::string, std::string>> ideDetailedMessages{context_.changes(), {}};
  Published<std::map<std::string, std::string>> ideNotificationDelivery{context_.changes(), {}};
  Published<bool> automaticallyAppliesNotificationDeliveryForNewIDEs{context_.changes(), true};
  Published<bool> automaticallyAppliesDetailedMessagesForNewIDEs{context_.changes(), false};
  Published<std::map<std::string, std::string>> customIDEDisplayNames{context_.changes(), {}};
  Published<std::map<std::string, std::string>> customIDECompanyNames{context_.changes(), {}};
  Published<std::map<std::string, std::string>> overviewServerLaunchProfiles{context_.changes(), {}};

  // ---- Stored preferences -----------------------------------------------------------------------
  void loadPreferences(const UserDefaults& defaults);
  // The per-IDE switch map of a key ("on"/"off" per IDE id).
  static std::map<std::string, std::string> loadIDESwitchMap(const UserDefaults& defaults, const std::string& key);
  static std::map<std::string, std::string> loadIDESkipProductModelVerificationModes(const UserDefaults& defaults);
  static std::map<std::string, std::string> loadIDESkipProductModelVerificationActivations(
      const UserDefaults& defaults);
  static std::optional<bool> boolPreferenceValue(const std::optional<std::string>& text);
  void persistCustomIDEDisplayNames();
  void persistCustomIDECompanyNames();
  void persistSelectedIDEApplications();
  void persistSelectedIDEEnvironments();
  void persistIDEPowerSaveModes();
  void persistIDEDetailedMessages();
  void persistIDENotificationDelivery();
  void persistIDESkipProductModelVerificationModes();
  void persistIDESkipProductModelVerificationActivations();
  void persistOverviewServerLaunchProfiles();

  // ---- The Application and its environment ------------------------------------------------------
  // The remembered Application of the entry, while the entry still offers it.
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const;
  void setSelectedApplicationName(const std::string& name, const IdeDiscoveryEntry& entry);
  // The remembered environment of the entry's preferred Application, in the spelling it offers.
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const;
  // Drops the environment remembered under the entry's bare id (the earlier format).
  void clearLegacyEnvironmentPreference(const IdeDiscoveryEntry& entry);
  // A pending environment, port or VM arguments save of the entry: says so on the status line.
  bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry);
  // After every change of the discovery entries, in this order.
  void reconcileIDEApplicationSelections();
  void reconcileIDEEnvironmentSelections();

  // ---- Names ------------------------------------------------------------------------------------
  std::string engineDisplayName(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> engineCompanyName(const IdeDiscoveryEntry& entry) const;
  void setDisplayName(const std::string& name, const IdeDiscoveryEntry& entry);
  void setCompanyName(const std::string& name, const IdeDiscoveryEntry& entry);
  // The rows with the user's Applications, display names and companies in place of discovery's.
  std::vector<IdeDiscoveryEntry> withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const;

  // ---- Switches ---------------------------------------------------------------------------------
  // Each setter changes the map only (true when it did); the caller persists.
  bool setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry);
  bool openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const;
  bool setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry);
  bool setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry);
  std::optional<bool> detailedMessagesOverride(const IdeDiscoveryEntry& entry) const;
  std::optional<bool> notificationDeliveryOverride(const IdeDiscoveryEntry& entry) const;
  void applyAutomaticPowerSaveModeForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void applyAutomaticDetailedMessagesForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  void applyAutomaticNotificationDeliveryForNewIDEs(const std::vector<IdeDiscoveryEntry>& entries);
  // The monitoring config from the stored choices of `entries` (the discovered ones by default);
  // each sync goes on to the next.
  void syncMonitoringCompanyOverrides(const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);
  void syncMonitoringDetailedMessageOverrides(
      const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);
  void syncMonitoringNotificationDeliveryOverrides(
      const std::optional<std::vector<IdeDiscoveryEntry>>& entries = std::nullopt);

  // ---- The launch profile -----------------------------------------------------------------------
  ServerLaunchProfile serverLaunchProfile(const IdeDiscoveryEntry& entry) const;
  void setServerLaunchProfile(ServerLaunchProfile profile, const IdeDiscoveryEntry& entry);

  // ---- Product model verification ---------------------------------------------------------------
  bool isSkipProductModelVerificationEnabled(const IdeDiscoveryEntry& entry) const;
  void setSkipProductModelVerificationEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  bool isSkipProductModelVerificationActivationEnabled(const IdeDiscoveryEntry& entry) const;
  void setSkipProductModelVerificationActivationEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  // Drops both stored overrides of the entry, persisting only what changed.
  void clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry);

 private:
  bool isNewlySeenIDE(const IdeDiscoveryEntry& entry) const;
  void reportMonitoringSyncFailure(const std::string& title, const std::string& prefix, const std::string& error);
  void persistMap(const std::string& key, const std::map<std::string, std::string>& map);

  Neighbours& neighbours_;
};

}  // namespace velmora::mac
