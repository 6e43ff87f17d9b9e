#pragma once
// APD access from the app: the user's switch per entry and the engine's refresh of a project's
// cloud access token, at most one per project and Application at a time, only for APD projects
// open to automatic changes (and, where the access-key URL is a manual step, only with the switch
// on).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/mutation_policies.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class APDAccessController final : public StoreController {
 public:
  // What the refreshes need of the store's other concerns.
  class Neighbours {
   public:
    virtual bool monitoringDesiredActive() const = 0;
    virtual bool isPreparingForApplicationTermination() const = 0;
    virtual const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const = 0;
    virtual bool allowsAutomaticProjectMutation(const std::string& projectRoot) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The overview's rows as the enrichment sees them.
    virtual std::vector<IdeDiscoveryEntry> enrichmentEntries() const = 0;

   protected:
    ~Neighbours() = default;
  };

  APDAccessController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  // The IDE ids whose switch is on.
  Published<std::set<std::string>> apdAccessEnabledIDEIDs{context_.changes(), {}};

  // The stored switches.
  void loadPreferences();

  // ---- The switch and the refreshes -------------------------------------------------------------
  void setAPDAccessEnabled(bool enabled, const IdeDiscoveryEntry& entry);
  // At most one refresh per project and Application at a time; unmet conditions end it silently.
  void scheduleAPDAccessRefresh(const IdeDiscoveryEntry& entry, bool force);
  // A refresh of every row discovery knows, while monitoring is wanted.
  void scheduleAPDAccessRefreshes();

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: every refresh is cancelled and forgotten.
  void cancelForMonitoringStop();
  // The app quits: the refreshes, which the quit cancels and waits for.
  std::vector<TaskHandle> tasksForTermination() const;

 private:
  static Async<void> apdAccessRefreshBody(std::weak_ptr<APDAccessController> weak, TaskHandle task,
                                          std::string projectRoot, std::string applicationName,
                                          IdeDiscoveryAPDMetadata apd, IdeDiscoveryEntry entry, bool force,
                                          std::string key);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, TaskHandle> apdAccessRefreshTasks_;
};

}  // namespace velmora::mac
