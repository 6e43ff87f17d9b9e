/*
 * Declares four adapters that let the tool controllers reach the rest of the app through narrow
 * interfaces. Each controller sees only its own Neighbours type, and each adapter translates those
 * calls into calls on the one AppStore it refers to. The adapters hold nothing else, so what they
 * share is the store's state, and a change made through one is visible to the others at their next
 * call.
 */
#pragma once
// The store's side of the neighbours of the SQL tools, database access and restore, server memory
// and Web Resources. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// The widest of the four, because SQL work also starts foreground commands. The block and require
// methods are gates to pass before such a run: a true from a block method stops the work, while a
// require method must succeed first.
class AppStore::SqlNeighbours final : public SqlController::Neighbours {
 public:
  explicit SqlNeighbours(AppStore& store) : store_(store) {}
  bool isRunning() const override;
  bool runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                    std::function<void(bool)> onCompletion) override;
  void runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title, double timeoutSeconds,
                           std::function<void(int, int)> onProgress, std::function<void(bool)> onCompletion) override;
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action) override;
  bool blockPendingEnvironmentSave(const IdeDiscoveryEntry& entry) override;
  bool blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) override;
  bool requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool requireCleanupSQLCapability(const IdeDiscoveryEntry& entry, const std::string& environment,
                                   const std::string& action) override;
  // An empty optional means that no Java executable can be used, so the H2 work must not go on.
  std::optional<std::string> requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry,
                                                         const std::string& action) override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool monitoringDesiredActive() const override;
  // Gives a reference to the store's list, whereas the overviewIDEs methods below return vectors
  // of their own.
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;

 private:
  // Not owned; the store has to outlive the adapter, which holds for the three classes below as
  // well.
  AppStore& store_;
};

// Besides answering queries it carries one notice outwards: databaseRestoreActivityChanged, which
// makes the store refresh its lifecycle projection.
class AppStore::DatabaseNeighbours final : public DatabaseController::Neighbours {
 public:
  explicit DatabaseNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isProjectOperationActive(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  void databaseRestoreActivityChanged() override;

 private:
  AppStore& store_;
};

// Read-only towards the store: all of its overrides are const queries.
class AppStore::ServerMemoryNeighbours final : public ServerMemoryController::Neighbours {
 public:
  explicit ServerMemoryNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> overviewIDEs() const override;
  bool isMonitoringActive() const override;

 private:
  AppStore& store_;
};

class AppStore::WebResourcesNeighbours final : public WebResourcesController::Neighbours {
 public:
  explicit WebResourcesNeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  bool isProjectBusyForWebResources(const IdeDiscoveryEntry& entry) const override;
  // Gives a new cancel file or an error text; check which one before starting work that relies on
  // cancellation.
  std::expected<std::string, std::string> newCancelFileURL() const override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
