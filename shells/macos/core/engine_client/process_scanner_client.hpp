#pragma once
// The app's typed client of the engine for processes and IDEs. Every operation turns its
// arguments into one engine command line, runs the engine once through the client's own runner,
// and returns the raw result or the one report the engine printed, decoded. The client keeps no
// state besides the runner; calls may overlap, each with its own engine process. Every call is
// blocking and takes the calling task's stop token (its cancellation ends the engine run).
//
// The operations are virtual, in the order of the client's method table, so a caller can be given
// a client whose operations are replaced.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/ide_monitoring_preparation.hpp"
#include "engine_client/idea_build_monitor.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "engine_client/lifecycle_notification_drain.hpp"
#include "engine_client/native_notification_batches.hpp"
#include "engine_client/open_ide.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/project_build_task_command.hpp"
#include "engine_client/server_action_safety.hpp"
#include "engine_client/server_readiness_refresh.hpp"
#include "engine_client/toolchain_discovery.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "runner/engine_command_runner.hpp"
#include "workspace_client/workspace_calls.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// The decoded discovery report together with the exact bytes it was decoded from, which the
// store writes unchanged as the discovery cache file.
struct IDEDiscoveryOwnerCommitPayload {
  IdeDiscoverySnapshot snapshot;
  std::string cachePayload;
};

class ProcessScannerClient {
 public:
  explicit ProcessScannerClient(std::shared_ptr<EngineCommandRunner> runner);
  virtual ~ProcessScannerClient() = default;

  static constexpr double processScanTimeoutSeconds = 12;
  static constexpr double ideDiscoveryTimeoutSeconds = 600;
  static constexpr double ideMembershipDiscoveryTimeoutSeconds = 25;
  static constexpr double ideExactProjectDiscoveryTimeoutSeconds = 60;
  static constexpr double toolchainDiscoveryTimeoutSeconds = 20;
  static constexpr double ideaBuildMonitorBatchTimeoutSeconds = 86400;
  static constexpr std::int64_t captureLimit = 262144;
  static constexpr double serverActionSafetyTimeoutSeconds = 30;

  // 2.
  virtual EngineResult<IDEMonitoringPreparationReport> prepareIDEMonitoring(
      const std::string& executableURL, const std::string& projectRoot, const std::optional<std::string>& ideAppPath,
      double timeoutSeconds, std::stop_token cancellation = {});
  // 3. Keeps one engine batch process per batch alive (restarted after `cohortRestartPause`) until
  // cancelled; returns at once without batches. Never fails.
  virtual void monitorIdeaBuildsCohort(const std::string& executableURL, const IdeaBuildMonitorCohortRequest& request,
                                       std::int32_t parentProcessID, std::stop_token cancellation);
  // 4.
  virtual EngineResult<EngineCommandResult> monitorIdeaBuildsBatch(const std::string& executableURL,
                                                                   const IdeaBuildMonitorCohortRequest& request,
                                                                   std::int32_t parentProcessID, double timeoutSeconds,
                                                                   std::stop_token cancellation = {});
  // 5.
  virtual EngineResult<EngineCommandResult> monitorIdeaBuilds(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::optional<std::string>& projectName, const std::string& configPath,
      const std::optional<std::string>& correlationID, std::optional<std::int32_t> parentProcessID,
      double timeoutSeconds, std::stop_token cancellation = {});
  // 6.
  virtual EngineResult<ProcessScanSnapshot> fetch(const std::string& executableURL, const std::string& projectRoot,
                                                  const std::string& applicationName, std::int64_t maxResults,
                                                  std::stop_token cancellation = {});
  // 7. Re-proves the server's login readiness; the login goes only into the child's environment.
  virtual EngineResult<ServerReadinessRefreshReport> refreshServerReadiness(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const ZedorizidLoginProbeCredentials& credentials, const std::optional<std::string>& projectName,
      std::int64_t timeoutMilliseconds, double timeoutSeconds, std::stop_token cancellation = {});
  // 8. Drains the engine's lifecycle notification outbox; the report is checked whole.
  virtual EngineResult<LifecycleNotificationDrainReport> drainLifecycleNotifications(const std::string& executableURL,
                                                                                     const std::string& configPath,
                                                                                     double timeoutSeconds,
                                                                                     std::stop_token cancellation = {});
  // 9. The native lifecycle notifications due, checked whole (at most 64).
  virtual EngineResult<std::vector<VelmoraLifecycleEvent>> listNativeMacOSLifecycleNotifications(
      const std::string& executableURL, double timeoutSeconds, std::stop_token cancellation = {});
  // 10. Acknowledges one event; returns whether the engine changed its records.
  virtual EngineResult<bool> acknowledgeNativeMacOSLifecycleNotification(
      const std::string& executableURL, const std::string& eventID,
      const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement, double timeoutSeconds,
      std::stop_token cancellation = {});
  // 11.
  virtual EngineResult<IdeDiscoverySnapshot> discoverIDEs(const std::string& executableURL,
                                                          const std::string& cachePath, std::int64_t maxResults,
                                                          bool cacheOnly, bool preferCachedDiskUsage,
                                                          bool membershipOnly,
                                                          const std::vector<std::string>& explicitProjectRoots,
                                                          std::stop_token cancellation = {});
  // 12.
  virtual EngineResult<IDEDiscoveryOwnerCommitPayload> discoverIDEsForOwnerCommit(
      const std::string& executableURL, const std::string& cachePath, std::int64_t maxResults,
      bool preferCachedDiskUsage, bool membershipOnly, bool explicitRootsOnly,
      const std::vector<std::string>& explicitProjectRoots, std::stop_token cancellation = {});
  // 13.
  virtual EngineResult<IdeDiscoverySnapshot> discoverExactIDEProject(const std::string& executableURL,
                                                                     const std::string& cachePath,
                                                                     const std::string& projectRoot,
                                                                     std::stop_token cancellation = {});
  // 14. Refreshes the APD access token in the project's running server; every run may use the
  // browser, and an enabled entry gives the engine the portal address.
  virtual EngineResult<EngineCommandResult> syncAPD(const std::string& executableURL, const std::string& projectRoot,
                                                    const std::string& applicationName, bool apdAccessEnabled,
                                                    bool force, double timeoutSeconds,
                                                    std::stop_token cancellation = {});
  // 15.
  virtual EngineResult<ToolchainDiscoverySnapshot> discoverToolchains(const std::string& executableURL,
                                                                      const std::string& cachePath,
                                                                      std::int64_t maxResults, bool cacheOnly,
                                                                      bool writeCache,
                                                                      std::stop_token cancellation = {});
  // 16.
  virtual EngineResult<EngineCommandResult> openIDE(const std::string& executableURL, const std::string& projectRoot,
                                                    const std::string& applicationName, const std::string& configPath,
                                                    bool dryRun, const std::optional<std::string>& ideAppPath,
                                                    std::optional<bool> powerSaveMode,
                                                    std::optional<bool> lightweightIDE,
                                                    std::optional<bool> buildAccelerator, bool focusExistingOnly,
                                                    double timeoutSeconds, std::stop_token cancellation = {});
  // 17., 18., 19. Switch one Application's product model verification skip, Fast Server Mode, or
  // only its two Fast Server Mode properties; the caller judges the engine's report.
  virtual EngineResult<EngineCommandResult> setProductModelVerificationSkip(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      bool enabled, bool dryRun, double timeoutSeconds, std::stop_token cancellation = {});
  virtual EngineResult<EngineCommandResult> setFastServerMode(const std::string& executableURL,
                                                              const std::string& projectRoot,
                                                              const std::string& applicationName, bool enabled,
                                                              bool dryRun, double timeoutSeconds,
                                                              std::stop_token cancellation = {});
  virtual EngineResult<EngineCommandResult> setFastServerModeApplicationProperties(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      bool enabled, bool dryRun, double timeoutSeconds, std::stop_token cancellation = {});
  // 22.
  virtual EngineResult<EngineCommandResult> terminateProcess(const std::string& executableURL,
                                                             const std::string& projectRoot,
                                                             const std::string& applicationName, std::uint32_t pid,
                                                             const std::optional<std::string>& expectedKind,
                                                             bool dryRun, double timeoutSeconds,
                                                             std::stop_token cancellation = {});
  // 24. Runs the Build, Clean or full clean; the caller decodes the report and the event lines
  // (the marker lines reach `stderrDataStreamOutput` only). A Build that is no dry run and names a
  // cancel marker is stopped cooperatively through it.
  virtual EngineResult<EngineCommandResult> runProjectBuildTask(
      const std::string& executableURL, const ProjectBuildTaskCommand& command, double timeoutSeconds,
      TextStream streamOutput, DataStream stderrDataStreamOutput, double cooperativeSettlementDelaySeconds,
      CooperativeSettlementEventHandler cooperativeSettlementEventHandler, std::stop_token cancellation = {});
  // 30., 31. Start or reuse the selection's broker until it is exactly active, or stop it with a
  // settlement proof; the report is returned only when it proves that state (else the input error
  // carries the warning for it). The selection is checked before any engine run.
  virtual EngineResult<BuildAcceleratorReport> prepareBuildAccelerator(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation = {});
  virtual EngineResult<BuildAcceleratorReport> releaseBuildAccelerator(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation = {});
  // Read-only inspection, and the switch (or its plan for a dry run): the report is returned
  // unjudged once its schema tag is right; the Application and IDE path are checked before any run.
  virtual EngineResult<BuildAcceleratorReport> inspectBuildAccelerator(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, double timeoutSeconds, std::stop_token cancellation = {});
  virtual EngineResult<BuildAcceleratorReport> setBuildAccelerator(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, bool enabled, bool dryRun, double timeoutSeconds,
      std::stop_token cancellation = {});
  // 38. The engine's proof that the expected process is the live server; the report must name
  // exactly that process ("Server process changed during safety verification." otherwise).
  virtual EngineResult<ServerActionSafetyReport> checkServerActionSafety(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& configPath, std::uint32_t expectedPID, const std::string& expectedProcessInstanceID,
      ServerActionSafetyAction action, std::int64_t tailLines, std::stop_token cancellation = {});

  // Project workspace commands: one engine run each in the workspace frame (`runWorkspaceCommand`).
  static constexpr double projectDeleteTimeoutSeconds = 86400;
  static constexpr double projectImportTimeoutSeconds = 3600;
  static constexpr double logoNormalizationTimeoutSeconds = 8;
  // Shielded for a real run (the caller's cancellation only creates the marker); an engine that
  // never started is `ProjectWebResourcesClientError`.
  virtual std::expected<ProjectWebResourcesReport, ProjectWebResourcesError> runProjectWebResources(
      const std::string& executableURL, const std::string& projectRoot, const std::string& cancelFile, bool dryRun,
      double timeoutSeconds, std::stop_token cancellation = {});
  static std::vector<std::string> runProjectWebResourcesArguments(const std::string& projectRoot,
                                                                  const std::string& cancelFile, bool dryRun);
  // Renders the logo into `outputDirectory`; texts pass unchanged, the report unchecked.
  virtual EngineResult<LogoNormalizationResult> normalizeLogo(const std::string& executableURL,
                                                              const std::string& projectRoot,
                                                              const std::string& logoPath,
                                                              const std::string& outputDirectory,
                                                              std::stop_token cancellation = {});
  // The decoded report, unvalidated (`ProjectImportReportValidator`); a blank cancel path runs
  // without a marker.
  virtual EngineResult<ProjectImportReport> importProject(const std::string& executableURL,
                                                          const std::string& sourcePath, const std::string& cancelFile,
                                                          double timeoutSeconds, std::stop_token cancellation = {});
  static std::vector<std::string> importProjectArguments(const std::string& sourcePath, const std::string& cancelFile);
  using ProjectDeleteProgressHandler = std::function<void(const ProjectDeleteProgressEvent&)>;
  using ProjectCloneProgressHandler = std::function<void(const ProjectCloneProgressEvent&)>;
  // Clone progress that stopped before the run (a progress line past its bound), with the reason.
  using ProgressFailureHandler = std::function<void(const std::string&)>;
  // The run's result, its report undecoded (`decodeProjectCloneReport`). A marker only for a real
  // clone with a cancel path; progress events reach `progressHandler` in line order, awaited.
  virtual EngineResult<EngineCommandResult> cloneProject(const std::string& executableURL,
                                                         const std::string& projectRoot, bool dryRun,
                                                         double timeoutSeconds, bool progressJSON,
                                                         const std::string& cancelFile,
                                                         ProjectCloneProgressHandler progressHandler = {},
                                                         ProgressFailureHandler progressFailed = {},
                                                         std::stop_token cancellation = {});
  static std::vector<std::string> cloneProjectArguments(const std::string& projectRoot, bool dryRun,
                                                        bool progressJSON, const std::string& cancelFile);
  // The decoded report, judged by the caller (`updateDisposition`, `confirmsInspection`).
  virtual EngineResult<LightweightIDEReport> inspectLightweightIDE(const std::string& executableURL,
                                                                   const std::string& projectRoot,
                                                                   const std::string& ideAppPath, double timeoutSeconds,
                                                                   std::stop_token cancellation = {});
  virtual EngineResult<LightweightIDEReport> setLightweightIDE(const std::string& executableURL,
                                                               const std::string& projectRoot,
                                                               const std::string& ideAppPath, bool enabled, bool dryRun,
                                                               double timeoutSeconds, std::stop_token cancellation = {});
  // The report undecided: the caller checks `matchesRequest` and `confirms`.
  virtual EngineResult<MinimalUIThemeReport> inspectMinimalUITheme(const std::string& executableURL,
                                                                   const std::string& projectRoot,
                                                                   double timeoutSeconds,
                                                                   std::stop_token cancellation = {});
  virtual EngineResult<MinimalUIThemeReport> setMinimalUITheme(const std::string& executableURL,
                                                               const std::string& projectRoot, bool enabled,
                                                               bool dryRun, double timeoutSeconds,
                                                               std::stop_token cancellation = {});
  // The Application and IDE path are checked before any run; the catalog's tag only.
  virtual EngineResult<ApplicationAgentsGuidanceCatalogReport> inspectApplicationAgentsGuidance(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, std::optional<bool> buildAcceleratorDefaultEnabled, double timeoutSeconds,
      std::stop_token cancellation = {});
  virtual EngineResult<ApplicationAgentsGuidanceCatalogReport> setApplicationAgentsGuidance(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, const std::string& itemID, bool enabled, bool dryRun,
      std::optional<bool> buildAcceleratorDefaultEnabled, double timeoutSeconds, std::stop_token cancellation = {});
  // Only has to succeed; its output is not decoded.
  virtual EngineResult<EngineCommandResult> syncApplicationAgentsGuidance(
      const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
      const std::string& ideAppPath, bool dryRun, std::optional<bool> buildAcceleratorDefaultEnabled,
      double timeoutSeconds, std::stop_token cancellation = {});
  // Shielded: the caller's cancellation and the deadline only create the marker, and the engine's
  // result says how far it got. Progress events reach `progressHandler` in line order, awaited.
  virtual EngineResult<ProjectDeleteResult> deleteProject(const std::string& executableURL,
                                                          const std::string& projectRoot,
                                                          const std::string& applicationName,
                                                          const std::string& configPath, bool dryRun,
                                                          const std::string& cancelFile, double timeoutSeconds,
                                                          ProjectDeleteProgressHandler progressHandler = {},
                                                          std::stop_token cancellation = {});

  static std::vector<std::string> inspectLightweightIDEArguments(const std::string& projectRoot,
                                                                 const std::string& ideAppPath);
  static std::vector<std::string> setLightweightIDEArguments(const std::string& projectRoot,
                                                             const std::string& ideAppPath, bool enabled, bool dryRun);
  static std::vector<std::string> inspectMinimalUIThemeArguments(const std::string& projectRoot);
  static std::vector<std::string> setMinimalUIThemeArguments(const std::string& projectRoot, bool enabled,
                                                             bool dryRun);
  static std::vector<std::string> inspectApplicationAgentsGuidanceArguments(
      const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath,
      std::optional<bool> buildAcceleratorDefaultEnabled);
  static std::vector<std::string> setApplicationAgentsGuidanceArguments(
      const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath,
      const std::string& itemID, bool enabled, bool dryRun, std::optional<bool> buildAcceleratorDefaultEnabled);
  static std::vector<std::string> syncApplicationAgentsGuidanceArguments(
      const std::string& projectRoot, const std::string& applicationName, const std::string& ideAppPath, bool dryRun,
      std::optional<bool> buildAcceleratorDefaultEnabled);
  static std::vector<std::string> deleteProjectArguments(const std::string& projectRoot,
                                                         const std::string& applicationName,
                                                         const std::string& configPath, bool dryRun,
                                                         const std::string& cancelFile);
  // The Application, then the IDE path, must not be blank.
  static std::optional<ProcessScannerClientInputError> validateBuildAcceleratorSelection(
      const std::string& applicationName, const std::string& ideAppPath);

  // Static argument builders.
  static std::vector<std::string> fetchArguments(const std::string& projectRoot, const std::string& applicationName,
                                                 std::int64_t maxResults);
  static std::vector<std::string> prepareIDEMonitoringArguments(const std::string& projectRoot,
                                                                const std::optional<std::string>& ideAppPath,
                                                                bool dryRun);
  static std::vector<IdeaBuildMonitorCohortRequest> ideaBuildMonitorBatches(
      const IdeaBuildMonitorCohortRequest& request);
  static std::expected<std::vector<std::string>, IdeaBuildMonitorBatchError> monitorIdeaBuildsBatchArguments(
      const IdeaBuildMonitorCohortRequest& request, std::int32_t parentProcessID);
  static std::vector<std::string> monitorIdeaBuildsArguments(const std::string& projectRoot,
                                                             const std::string& applicationName,
                                                             const std::optional<std::string>& projectName,
                                                             const std::string& configPath,
                                                             const std::optional<std::string>& correlationID,
                                                             std::optional<std::int32_t> parentProcessID);
  static std::vector<std::string> discoverIDEsArguments(const std::string& cachePath, std::int64_t maxResults,
                                                        bool cacheOnly, bool writeCache, bool preferCachedDiskUsage,
                                                        bool membershipOnly, bool explicitRootsOnly,
                                                        const std::vector<std::string>& explicitProjectRoots,
                                                        std::optional<std::int32_t> parentProcessID);
  static std::vector<std::string> discoverExactIDEProjectArguments(const std::string& cachePath,
                                                                   const std::string& projectRoot,
                                                                   std::optional<std::int32_t> parentProcessID);
  static std::vector<std::string> discoverToolchainsArguments(const std::string& cachePath, std::int64_t maxResults,
                                                              bool cacheOnly, bool writeCache);
  static std::vector<std::string> openIDEArguments(const std::string& projectRoot, const std::string& applicationName,
                                                   const std::string& configPath, bool dryRun,
                                                   const std::optional<std::string>& ideAppPath,
                                                   std::optional<bool> powerSaveMode,
                                                   std::optional<bool> lightweightIDE,
                                                   std::optional<bool> buildAccelerator, bool focusExistingOnly);
  static std::vector<std::string> terminateProcessArguments(const std::string& projectRoot,
                                                            const std::string& applicationName, std::uint32_t pid,
                                                            const std::optional<std::string>& expectedKind,
                                                            bool dryRun);
  // The subcommand, "--pretty", then the trimmed root, Application and IDE path, each when not blank.
  static std::vector<std::string> prepareBuildAcceleratorArguments(const std::string& projectRoot,
                                                                   const std::string& applicationName,
                                                                   const std::string& ideAppPath);
  static std::vector<std::string> releaseBuildAcceleratorArguments(const std::string& projectRoot,
                                                                   const std::string& applicationName,
                                                                   const std::string& ideAppPath);
  static std::vector<std::string> inspectBuildAcceleratorArguments(const std::string& projectRoot,
                                                                   const std::string& applicationName,
                                                                   const std::string& ideAppPath);
  // The same selection, then "--enabled" "on"/"off", and "--dry-run" when asked.
  static std::vector<std::string> setBuildAcceleratorArguments(const std::string& projectRoot,
                                                               const std::string& applicationName,
                                                               const std::string& ideAppPath, bool enabled,
                                                               bool dryRun);
  // Empty for a blank configuration path.
  static std::vector<std::string> drainLifecycleNotificationsArguments(const std::string& configPath);
  static EngineResult<LifecycleNotificationDrainReport> decodeLifecycleNotificationDrainReport(std::string_view text);
  static std::vector<std::string> listNativeMacOSLifecycleNotificationsArguments();
  // The limit is clamped to 1 to 64.
  static EngineResult<std::vector<VelmoraLifecycleEvent>> decodeNativeMacOSLifecycleNotifications(std::string_view text,
                                                                                                  std::int64_t limit);
  // Empty for an identifier that is not canonical.
  static std::vector<std::string> acknowledgeNativeMacOSLifecycleNotificationArguments(
      const std::string& eventID, const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement);
  static EngineResult<bool> decodeNativeMacOSLifecycleNotificationAcknowledgement(
      std::string_view text, const std::string& expectedEventID,
      const NativeMacOSLifecycleNotificationAcknowledgement& acknowledgement);
  static std::vector<std::string> refreshServerReadinessArguments(const std::string& projectRoot,
                                                                  const std::string& applicationName,
                                                                  const std::optional<std::string>& projectName,
                                                                  std::int64_t timeoutMilliseconds);
  // The larger of `timeoutSeconds` and the probe time-out (at least 500 ms) plus 5 seconds.
  static double refreshServerReadinessDeadlineSeconds(std::int64_t timeoutMilliseconds, double timeoutSeconds);
  // The subcommand, "--pretty", and the trimmed root and Application, each left out when blank.
  static std::vector<std::string> projectTargetArguments(std::string_view subcommand, const std::string& projectRoot,
                                                         const std::string& applicationName);
  // The target arguments, "--enabled" "on"/"off", and "--dry-run" when asked.
  static std::vector<std::string> applicationSwitchArguments(std::string_view subcommand,
                                                             const std::string& projectRoot,
                                                             const std::string& applicationName, bool enabled,
                                                             bool dryRun);
  static std::vector<std::string> setFastServerModeArguments(const std::string& projectRoot,
                                                             const std::string& applicationName, bool enabled,
                                                             bool dryRun);
  static std::vector<std::string> setFastServerModeApplicationPropertiesArguments(const std::string& projectRoot,
                                                                                  const std::string& applicationName,
                                                                                  bool enabled, bool dryRun);
  static std::vector<std::string> setProductModelVerificationSkipArguments(const std::string& projectRoot,
                                                                           const std::string& applicationName,
                                                                           bool enabled, bool dryRun);
  static std::vector<std::string> syncAPDArguments(const std::string& projectRoot, const std::string& applicationName,
                                                   bool force, bool executeBrowser);
  static std::map<std::string, std::string> syncAPDEnvironment(bool apdAccessEnabled);
  static std::vector<std::string> runProjectBuildTaskArguments(const ProjectBuildTaskCommand& command);
  static std::vector<std::string> checkServerActionSafetyArguments(
      const std::string& projectRoot, const std::string& applicationName, const std::string& configPath,
      std::uint32_t expectedPID, const std::string& expectedProcessInstanceID, ServerActionSafetyAction action,
      std::int64_t tailLines);
  static EngineResult<OpenIDEReport> decodeOpenIDEReport(std::string_view text);

  // A discovery root is usable when it is not empty and absolute ("/" or "~" first), untrimmed.
  static bool isUsableRoot(const std::string& root);

  const std::shared_ptr<EngineCommandRunner>& runner() const { return runner_; }
  // The pause before a batch process that ended is started again.
  std::chrono::milliseconds cohortRestartPause{30000};

 protected:
  // One engine run with the clients' settings: no working directory, no standard input, standard
  // error bounded to 262,144 bytes, the app's environment plus `environment`.
  EngineResult<EngineCommandResult> runEngine(const std::string& executableURL, std::vector<std::string> arguments,
                                              double timeoutSeconds, std::optional<std::int64_t> stdoutCaptureLimit,
                                              std::stop_token cancellation,
                                              std::map<std::string, std::string> environment = {});
  // One run of a workspace command: the caller's executable, no working directory, environment or
  // standard input, standard error retained up to 262,144 bytes; standard output retained as
  // `run` says, and failing the run past the ceiling when it is kept whole.
  EngineResult<EngineCommandResult> runWorkspaceCommand(const std::string& executableURL, WorkspaceCommandRun run,
                                                        std::stop_token cancellation);
  // A broker prepare (`active`) or release: the selection check, the run, and the report's proof.
  EngineResult<BuildAcceleratorReport> runBuildAcceleratorLifecycle(
      const std::string& executableURL, std::vector<std::string> arguments, const std::string& projectRoot,
      const std::string& applicationName, const std::string& ideAppPath, bool active, double timeoutSeconds,
      std::stop_token cancellation);

 private:
  std::shared_ptr<EngineCommandRunner> runner_;
};

}  // namespace velmora::mac
