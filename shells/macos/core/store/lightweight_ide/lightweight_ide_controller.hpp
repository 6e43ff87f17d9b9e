#pragma once
// Every project's Lightweight IDE mode from the app: the user's preference (a default and
// per-project overrides), one `set-lightweight-ide` update a project kept in step with it (stale
// answers dropped by operation id), what an IDE launch reports of the profile it used, and the
// fenced, read-only inspection pass after a complete membership pass.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/mutation_policies.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

// The complete membership pass discovery published last: what an inspection pass begins under.
struct IDEMembershipPass {
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::string discoverySignature;
  std::uint64_t completePassSerial = 0;
};

// What an inspection pass began under, and one project it reads.
struct LightweightIDEInspectionFence {
  std::string operationID;
  std::uint64_t membershipGeneration = 0;
  std::uint64_t membershipRevision = 0;
  std::string discoverySignature;
  std::uint64_t completePassSerial = 0;
};
struct LightweightIDEInspectionTarget {
  std::string projectKey;
  std::string projectRoot;
  std::string ideAppPath;
  bool desiredEnabled = false;
  std::string projectEpoch;
};

class LightweightIDEController final : public StoreController {
 public:
  // What the updates and inspections need of the store's other concerns.
  class Neighbours {
   public:
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::vector<IdeDiscoveryEntry> projectsIDEs() const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual bool allowsProjectMutation(const std::string& projectRoot,
                                       AppStoreAutomaticProjectMutationPolicy::Origin origin) const = 0;
    virtual bool isIDEOpen(const IdeDiscoveryEntry& entry) const = 0;
    // An Open IDE or Close IDE of the entry is under way.
    virtual bool isIDEOpenOrCloseActive(const IdeDiscoveryEntry& entry) const = 0;
    // Opens Studio once for the entry (not a dry run).
    virtual void openIDE(const IdeDiscoveryEntry& entry) = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    virtual IDEMembershipPass currentIDEMembershipPass() const = 0;

   protected:
    ~Neighbours() = default;
  };

  LightweightIDEController(StoreContext& context, Neighbours& neighbours,
                           std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  Published<bool> usesLightweightIDEByDefault{context_.changes(), true};
  // Per normalized project root.
  Published<std::map<std::string, std::string>> lightweightIDEProjectOverrides{context_.changes(), {}};
  Published<std::set<std::string>> lightweightIDEUpdatingProjectKeys{context_.changes(), {}};
  Published<std::map<std::string, std::string>> lightweightIDEUpdateMessages{context_.changes(), {}};
  Published<std::map<std::string, bool>> lightweightIDEAppliedValues{context_.changes(), {}};

  // The stored default and overrides.
  void loadPreferences(const UserDefaults& defaults);

  // ---- What a view shows ------------------------------------------------------------------------
  bool isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const;
  bool isLightweightIDEEnabled(const IdeDiscoveryEntry& entry) const;
  std::optional<std::string> lightweightIDEUpdateMessage(const IdeDiscoveryEntry& entry) const;
  const std::map<std::string, bool>& lightweightIDEAttemptedValues() const { return lightweightIDEAttemptedValues_; }

  // ---- Updates ----------------------------------------------------------------------------------
  void setLightweightIDEEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun);
  void setUsesLightweightIDEByDefault(bool enabled, bool dryRun);
  // After each accepted discovery: an update where neither the applied nor the attempted value is
  // the wanted one (never while the main window's dry-run switch is on).
  void scheduleLightweightIDEReconciliation(const std::vector<IdeDiscoveryEntry>& entries);
  void resetLightweightIDEReconciliation(const std::string& projectKey);
  void scheduleLightweightIDEUpdate(const IdeDiscoveryEntry& entry, bool enabled, bool dryRun, bool showsFailureAlert,
                                    bool explicitUserToggle);
  // True after refusing an IDE open while the project's profile update runs.
  bool blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry, const std::string& actionTitle);

  // ---- What an IDE launch reports ---------------------------------------------------------------
  void recordLightweightIDELaunchFailure(const EngineCallError& error, const std::string& projectKey, bool enabled);
  void recordLightweightIDELaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                        const std::string& projectKey, bool enabled, bool dryRun);

  // ---- The inspection pass ----------------------------------------------------------------------
  // After a complete membership pass: a fenced, read-only inspection of the settled projects.
  void scheduleLightweightIDEInspections(const std::vector<IdeDiscoveryEntry>& entries, std::uint64_t generation,
                                         std::uint64_t revision, const std::string& signature,
                                         std::uint64_t completePassSerial);
  bool lightweightIDEInspectionFenceIsCurrent(const LightweightIDEInspectionFence& fence) const;
  bool lightweightIDEInspectionIsCurrent(const LightweightIDEInspectionTarget& target,
                                         const LightweightIDEInspectionFence& fence) const;
  void cancelLightweightIDEInspection();
  bool hasLightweightIDEInspection() const { return lightweightIDEInspectionTask_ != nullptr; }

  // ---- The store's cross-concern events ---------------------------------------------------------
  // A deleted project's override goes (persisted) and its reconciliation is reset.
  void forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey);
  // The app quits: the inspection and the updates, which the quit cancels and waits for.
  std::vector<TaskHandle> tasksForTermination() const;
  // The store goes: the inspection and every update are cancelled.
  void cancelForRelease();

 private:
  static Async<void> lightweightIDEUpdateBody(std::weak_ptr<LightweightIDEController> weak, TaskHandle task,
                                              IdeDiscoveryEntry entry, std::string ideAppPath, std::string key,
                                              std::string operationID, std::optional<std::string> previousMessage,
                                              bool enabled, bool dryRun, bool showsFailureAlert,
                                              bool explicitUserToggle);
  static Async<void> lightweightIDEInspectionBody(std::weak_ptr<LightweightIDEController> weak, TaskHandle task,
                                                  LightweightIDEInspectionFence fence,
                                                  std::vector<LightweightIDEInspectionTarget> targets);
  std::string newLightweightIDEEpoch(const std::string& key);
  void setLightweightIDEMessage(const std::string& key, std::optional<std::string> message);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, bool> lightweightIDEAttemptedValues_;
  // The state and IDE of each project's last automatic update that failed: the same update is not
  // sent again by itself until one of them changes or the project is reset (it would fail alike at
  // every discovery, and hold the project against its other automatic work each time).
  std::map<std::string, std::pair<bool, std::string>> lightweightIDEFailedAutomaticAttempts_;
  std::map<std::string, TaskHandle> lightweightIDEUpdateTasks_;
  std::map<std::string, std::string> lightweightIDEUpdateOperationIDs_;
  std::map<std::string, std::string> lightweightIDEProjectEpochs_;
  TaskHandle lightweightIDEInspectionTask_;
  std::optional<std::string> lightweightIDEInspectionOperationID_;
};

}  // namespace velmora::mac
