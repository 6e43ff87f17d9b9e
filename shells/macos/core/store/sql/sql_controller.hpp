#pragma once
// Cleanup SQL from the app: generating a bundle's scripts into the project, and applying them.
// Generation runs as the store's foreground command and the row counts the scripts that landed.
// Applying first generates again and has the engine plan exactly what would run; the verified plan
// waits for the user's approval, the approved digest runs in a detached engine, and the controller
// follows the job through the engine's status records, every second while one is active. The app
// never opens the database.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "server_ops/sql_apply_plan.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "store/confirmations.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class SqlController final : public StoreController {
 public:
  // What SQL generation and apply need of the store's other concerns. Each `block…` and `require…`
  // refusal has already set the status line and one alert when it answers so.
  class Neighbours {
   public:
    // The store's foreground command: whether one runs, and the two kinds generation starts.
    virtual bool isRunning() const = 0;
    virtual bool runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                              std::function<void(bool)> onCompletion) = 0;
    virtual void runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title,
                                     double timeoutSeconds, std::function<void(int, int)> onProgress,
                                     std::function<void(bool)> onCompletion) = 0;
    virtual bool blockActiveDatabaseRestore(const std::string& projectRoot,
                                            const std::optional<std::string>& projectName,
                                            const std::string& action) = 0;
    virtual bool blockPendingEnvironmentSave(const IdeDiscoveryEntry& entry) = 0;
    virtual bool blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry) = 0;
    virtual bool requireLiveDatabaseAccess(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual bool requireCleanupSQLCapability(const IdeDiscoveryEntry& entry, const std::string& environment,
                                             const std::string& action) = 0;
    virtual std::optional<std::string> requireH2JavaExecutablePath(const IdeDiscoveryEntry& entry,
                                                                   const std::string& action) = 0;
    // The user's Application and environment choices, and the configuration a command reads.
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    // Whether process monitoring is wanted, and the rows it discovered.
    virtual bool monitoringDesiredActive() const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;

   protected:
    ~Neighbours() = default;
  };

  SqlController(StoreContext& context, Neighbours& neighbours);

  // ---- Published state --------------------------------------------------------------------------
  Published<std::map<std::string, SQLGenerationRowState>> sqlGenerationStates{context_.changes(), {}};
  // The row key of the apply being prepared.
  Published<std::optional<std::string>> sqlApplyPreparationKey{context_.changes(), std::nullopt};
  // Per job key (`sqlApplyJobKey`).
  Published<std::map<std::string, SQLApplyJobStatus>> sqlApplyStatuses{context_.changes(), {}};
  Published<std::optional<SQLApplyConfirmation>> sqlApplyToConfirm{context_.changes(), std::nullopt};

  // ---- Generation -------------------------------------------------------------------------------
  // The engine writes the bundle into the project; the row counts its scripts.
  void runIDEProjectSQLBundle(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                              const std::string& configPath);
  std::optional<SQLGenerationRowState> sqlGenerationState(const SQLGenerationCommandBundle& bundle,
                                                          const IdeDiscoveryEntry& entry) const;
  void finishSQLGeneration(const std::string& rowKey, const std::string& outputDirectory,
                           const SQLGenerationCommandBundle& bundle, bool succeeded);
  // Regular, visible "*.sql" files directly in the directory whose names are expected (exact text).
  static std::int64_t generatedSQLScriptCount(const std::string& directory,
                                              const std::vector<std::string>& expectedFileNames);
  // Root (trimmed, not standardised), bundle mode, Application and environment joined by NUL; the
  // key of a bundle's generation and of its SQL apply preparation.
  std::string sqlBundleRowKey(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) const;

  // ---- Apply ------------------------------------------------------------------------------------
  void runIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry,
                             const std::string& configPath);
  // False (after the refusal) for a bundle the catalog does not offer.
  bool validateSQLBundle(const SQLGenerationCommandBundle& bundle);
  bool isPreparingIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry) const;
  bool hasActiveSQLApply(const IdeDiscoveryEntry& entry) const;
  void runConfirmedSQLApply(const SQLApplyConfirmation& confirmation);
  void cancelIDEProjectSQLApply(const SQLGenerationCommandBundle& bundle, const IdeDiscoveryEntry& entry);
  std::optional<SQLApplyJobStatus> sqlApplyStatus(const SQLGenerationCommandBundle& bundle,
                                                  const IdeDiscoveryEntry& entry) const;
  Async<void> refreshSQLApplyStatus(TaskHandle task, SQLGenerationCommandBundle bundle, IdeDiscoveryEntry entry);
  void storeSQLApplyStatus(const SQLApplyJobStatus& status, const std::string& fallbackKey);
  static EngineResult<SQLApplyJobStatus> decodeSQLApplyStatus(std::string_view output);
  bool hasActiveSQLApplyStatuses() const;
  void reconcileSQLApplyStatusPolling();
  void startSQLApplyStatusPollingIfNeeded();
  // Every job of every row, once, active or not (after discovery and enrichment passes).
  void scheduleFullSQLApplyStatusRefresh();
  // Trimmed root and bundle mode joined by NUL.
  static std::string sqlApplyJobKey(std::string_view projectRoot, std::string_view bundleMode);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: the status work and the preparation are cancelled first, and forgotten later
  // in the same stop.
  void cancelForMonitoringStop();
  void forgetAfterMonitoringStop();
  // A deleted project's jobs are forgotten.
  void forgetDeletedProject(const std::string& trimmedRoot);
  // The store goes: the status work, the preparation and the launch refreshes are cancelled.
  void cancelForRelease();

 private:
  struct SQLApplyPreparation {
    SQLGenerationCommandBundle bundle;
    IdeDiscoveryEntry entry;
    std::string rowKey, jobKey, projectRoot, applicationName, environment, outputDirectory;
    IdeDiscoveryDatabaseBackend backend = IdeDiscoveryDatabaseBackend::unsupported;
    std::vector<std::vector<std::string>> generationCommands;
    std::vector<std::string> planCommand;
    std::string operationID;
  };
  enum class SQLApplyPreparationFailure { generation, plan };
  struct SQLApplyPreparationOutcome {
    EngineResult<SQLApplyPlan> plan;
    SQLApplyPreparationFailure failure = SQLApplyPreparationFailure::generation;
  };
  // Generation, the script count and the plan, each verified; the first failure ends it. None when
  // the store went meanwhile.
  static Async<std::optional<SQLApplyPreparationOutcome>> prepareSQLApplyPlan(std::weak_ptr<SqlController> weak,
                                                                              TaskHandle task,
                                                                              const SQLApplyPreparation& preparation);
  static Async<void> sqlApplyPreparationBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                             SQLApplyPreparation preparation);
  void finishSQLApplyPreparation(const SQLApplyPreparation& preparation, const EngineResult<SQLApplyPlan>& plan,
                                 SQLApplyPreparationFailure failure);
  static Async<void> sqlApplyFullRefreshBody(std::weak_ptr<SqlController> weak, TaskHandle task);
  static Async<void> sqlApplyLaunchRefreshBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                               SQLGenerationCommandBundle bundle, IdeDiscoveryEntry entry,
                                               std::string runID);
  static Async<void> sqlApplyStatusPollingBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                               std::string pollingID);
  // A status run needs a row's trimmed root alone: the passes carry the rows' roots, not whole rows.
  Async<void> refreshSQLApplyStatusOf(TaskHandle task, std::string root, std::string mode);
  Async<void> refreshSQLApplyStatuses(TaskHandle task, std::vector<std::string> roots, bool includeInactive);
  std::vector<std::string> sqlApplyOverviewRowRoots() const;
  EngineResult<SQLApplyJobStatus> decodeSQLApplyStatusReply(const std::string& jobKey, std::string output);
  static Async<void> sqlApplyCancelBody(std::weak_ptr<SqlController> weak, TaskHandle task,
                                        std::vector<std::string> arguments, std::string jobKey);
  Async<EngineResult<EngineCommandResult>> runSQLApplyEngineCommand(TaskHandle task, std::vector<std::string> arguments,
                                                                    double timeoutSeconds,
                                                                    std::optional<std::int64_t> stdoutLimit);
  // Root, preferred Application and confirmed environment (empty when none) under the user's choices.
  std::pair<std::string, std::string> selectedApplicationAndEnvironment(const IdeDiscoveryEntry& entry) const;

  Neighbours& neighbours_;
  // The last status reply under each job key, with its decoded record.
  std::map<std::string, std::pair<std::string, SQLApplyJobStatus>> sqlApplyStatusReplies_;
  TaskHandle sqlApplyStatusTask_;
  TaskHandle sqlApplyFullStatusTask_;
  TaskHandle sqlApplyPlanTask_;
  std::optional<std::string> sqlApplyPlanOperationID_;
  std::string sqlApplyStatusPollingID_;
  bool isSQLApplyStatusBusy_ = false;
  // The single delayed status runs after launches, by run id: the store's end interrupts their sleep.
  std::map<std::string, TaskHandle> sqlApplyLaunchRefreshTasks_;
};

}  // namespace velmora::mac
