#pragma once
// A project's database as the app reaches it: access checks and restores, both through the
// engine (the app never opens a database itself).
//
// Access: the engine is asked per (root, Application, environment) scope; only the newest check of
// a scope may change its state, and an available answer counts for 50 s. The gates the SQL and
// restore actions share live here.
//
// Restore: the engine plans the restore and returns a confirmation token, the user confirms that
// plan, and the engine restores with the token while its progress lines reach the row. Operation
// identifiers, not task cancellation, decide which run may publish; while a row prepares or
// restores, the actions that could touch its project are refused (`blockActiveDatabaseRestore`).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "ide_config/database_access.hpp"
#include "server_ops/database_restore.hpp"
#include "store/confirmations.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class DatabaseController final : public StoreController {
 public:
  // What database access and restore need of the store's other concerns.
  class Neighbours {
   public:
    // The user's Application and environment choices, and the configuration a command reads.
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    // Whether another operation holds the entry's project (the foreground command, Open or Close
    // IDE, a clone, a starting or stopping server, an SQL apply): a restore must not overlap it.
    virtual bool isProjectOperationActive(const IdeDiscoveryEntry& entry) const = 0;
    // The overview's rows, with the user's names over discovery's.
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // A row's restore started or ended being active.
    virtual void databaseRestoreActivityChanged() = 0;

   protected:
    ~Neighbours() = default;
  };

  DatabaseController(StoreContext& context, Neighbours& neighbours);

  // ---- Published state --------------------------------------------------------------------------
  // Per scope key (`IDEDatabaseAccessScope::key`).
  Published<std::map<std::string, IDEDatabaseAccessState>> databaseAccessStates{context_.changes(), {}};
  Published<std::map<DatabaseRestoreRowKey, std::string>> databaseRestoreBackupPaths{context_.changes(), {}};
  const std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState>& databaseRestoreStates() const {
    return databaseRestoreStates_();
  }
  // Tells the neighbours when a row's restore becomes active or stops being so.
  void setDatabaseRestoreStates(std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState> states);
  Published<std::optional<DatabaseRestoreConfirmation>> databaseRestoreToConfirm{context_.changes(), std::nullopt};

  // ---- Access -----------------------------------------------------------------------------------
  // The state the views show for the entry's current database target: an available answer only
  // while it is at most 50 s old and discovery still reports the same backend.
  std::optional<IDEDatabaseAccessState> databaseAccessState(const IdeDiscoveryEntry& entry) const;
  // Starts one engine check of the entry's current target; the page cancels the returned task when
  // its selection moves on (none when there is nothing to check).
  TaskHandle refreshDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& configPath);
  // Forgets every state and pending check of the entry's project root.
  void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry);
  // The three gates of the SQL and restore actions; each refusal sets the status text and one alert.
  bool requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action);
  bool requireCleanupSQLCapability(const IdeDiscoveryEntry& entry, const std::string& environment,
                                   const std::string& action);
  std::optional<std::string> requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry, const std::string& action);

  struct DatabaseAccessTarget {
    std::string projectRoot;
    std::string applicationName;
    std::string environment;
  };
  // Root, preferred Application and confirmed environment (empty when none) under the user's choices.
  DatabaseAccessTarget databaseAccessTarget(const IdeDiscoveryEntry& entry) const;

  // ---- Restore ----------------------------------------------------------------------------------
  std::string databaseRestoreBackupPath(const IdeDiscoveryEntry& entry) const;
  void setDatabaseRestoreBackupPath(const std::string& path, const IdeDiscoveryEntry& entry);
  std::optional<DatabaseRestoreRowState> databaseRestoreState(const IdeDiscoveryEntry& entry) const;
  void requestIDEProjectDatabaseRestore(const IdeDiscoveryEntry& entry);
  void runConfirmedDatabaseRestore(const DatabaseRestoreConfirmation& confirmation);
  void dismissDatabaseRestoreConfirmation();
  // True after refusing `action` on a project whose restore is being prepared or runs.
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::optional<std::string>& projectName,
                                  const std::string& action);
  bool hasDatabaseRestoreTask(const DatabaseRestoreRowKey& key) const { return databaseRestoreTasks_.contains(key); }

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: every access check and state is forgotten.
  void forgetAccessChecks();
  // A deleted project's restore row, backup path and pending confirmation are forgotten; its run
  // is dropped, not cancelled.
  void forgetDeletedProject(const DatabaseRestoreRowKey& key);

 private:
  bool isCurrentDatabaseRestoreRequest(const DatabaseRestoreRequest& request, const DatabaseRestoreRowKey& key) const;
  void finishDatabaseRestoreFailure(const DatabaseRestoreRowKey& key, const std::string& operationID,
                                    const std::string& title, const std::string& commandName,
                                    const EngineCallError& error);
  static ServerActionSafetyAlert databaseRestoreFailureAlert(const std::string& title, const std::string& commandName,
                                                             const EngineCallError& error);
  void setDatabaseRestoreRowState(const DatabaseRestoreRowKey& key, std::optional<DatabaseRestoreRowState> state);
  bool isCurrentDatabaseRestoreOperation(const DatabaseRestoreRowKey& key, const std::string& operationID) const;
  static Async<void> databaseRestorePlanBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                             DatabaseRestoreRowKey key, std::string operationID,
                                             std::string projectName, DatabaseRestoreRequest request);
  static Async<void> databaseRestoreExecutionBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                                  DatabaseRestoreRowKey key, std::string operationID,
                                                  DatabaseRestoreRequest request);
  static Async<void> databaseAccessCheckBody(std::weak_ptr<DatabaseController> weak, TaskHandle task,
                                             IdeDiscoveryEntry entry, DatabaseAccessTarget target, std::string key,
                                             std::string operationID, std::vector<std::string> arguments);
  void finishDatabaseAccessCheck(const IdeDiscoveryEntry& entry, const DatabaseAccessTarget& probed,
                                 const std::string& key, const std::string& operationID,
                                 const EngineResult<IDEDatabaseAccessBackend>& outcome);

  Neighbours& neighbours_;
  Published<std::map<DatabaseRestoreRowKey, DatabaseRestoreRowState>> databaseRestoreStates_{context_.changes(), {}};
  std::map<DatabaseRestoreRowKey, TaskHandle> databaseRestoreTasks_;
  std::map<DatabaseRestoreRowKey, std::string> databaseRestoreOperationIDs_;
  std::map<std::string, std::string> databaseAccessProbeOperationIDs_;
};

}  // namespace velmora::mac
