/*
 * Builds engine command lines, runs them and decodes the output. The argument builders start no
 * process, so a command line can be examined without running it; the running methods pass its
 * result to runEngine. Scan, discovery and preparation calls then decode stdout into a typed
 * value, while terminate, monitor and open calls hand back the raw command result. Failures to run
 * and failures to decode travel in the same EngineResult. The cohort monitor sits on top of this:
 * it splits its targets into batches and calls the shared runner from one thread per batch, so
 * that runner must accept concurrent runs.
 */
#include "engine_client/process_scanner_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "error/result.hpp"
#include "platform/logger.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Adds the option and its value together or not at all. A blank value therefore cannot leave a
// bare option that would take the next argument as its value.
void appendTrimmedOption(std::vector<std::string>& argv, std::string_view option, std::string_view value) {
  const std::string t = trimmed(value);
  if (t.empty()) return;
  argv.emplace_back(option);
  argv.push_back(t);
}

// Raises zero and negative limits to one, so a result limit of 0 or -5 is sent as "1".
std::string atLeastOne(std::int64_t value) { return std::to_string(std::max<std::int64_t>(value, 1)); }

// Parses the captured stdout with the given decoder and turns a decoding error into the engine
// error type. The exit status is not examined here.
template <class T, class F>
EngineResult<T> decodeReport(const EngineCommandResult& result, F&& decode) {
  auto report = decodeDocument(result.stdout, std::forward<F>(decode));
  if (!report) return std::unexpected(report.error());
  return std::move(*report);
}

// Sleeps `pause`, returning false as soon as `token` is stopped.
bool sleepUnlessStopped(std::chrono::milliseconds pause, std::stop_token token) {
  // The lock and condition are local, so no other thread can notify them; the wait ends by timeout
  // or through the stop token.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // With a predicate that is constantly false, wait_for returns false both on timeout and on a
  // stop. The token is therefore asked afterwards to tell the two apart.
  return !wake.wait_for(lock, token, pause, [] { return false; }) && !token.stop_requested();
}

}  // namespace

ProcessScannerClient::ProcessScannerClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}

// The single way to the runner for the calls in this client. Methods that decode stdout themselves
// pass no stdout limit, since JSON cut off midway would not parse; methods that return the raw
// result pass captureLimit.
EngineResult<EngineCommandResult> ProcessScannerClient::runEngine(const std::string& executableURL,
                                                                  std::vector<std::string> arguments,
                                                                  double timeoutSeconds,
                                                                  std::optional<std::int64_t> stdoutCaptureLimit,
                                                                  std::stop_token cancellation,
                                                                  std::map<std::string, std::string> environment) {
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.timeoutSeconds = timeoutSeconds;
  request.stdoutCaptureLimit = stdoutCaptureLimit;
  // Stderr gets the fixed limit whichever stdout limit the caller chose.
  request.stderrCaptureLimit = captureLimit;
  return runner_->run(request, cancellation);
}

// Accepts text starting with a slash or a tilde and does not trim, so " /work" is refused. The
// emptiness test must come first, because front() on an empty string is undefined. The path is not
// checked on disk, and a tilde is not expanded.
bool ProcessScannerClient::isUsableRoot(const std::string& root) {
  return !root.empty() && (root.front() == '/' || root.front() == '~');
}

// Process scan.

std::vector<std::string> ProcessScannerClient::fetchArguments(const std::string& projectRoot,
                                                              const std::string& applicationName,
                                                              std::int64_t maxResults) {
  // The limit is always sent, while a blank root or application name is left out and so does not
  // narrow the scan.
  std::vector<std::string> argv{"scan-processes", "--max-results", atLeastOne(maxResults)};
  appendTrimmedOption(argv, "--project-root", projectRoot);
  appendTrimmedOption(argv, "--application-name", applicationName);
  return argv;
}

EngineResult<ProcessScanSnapshot> ProcessScannerClient::fetch(const std::string& executableURL,
                                                              const std::string& projectRoot,
                                                              const std::string& applicationName,
                                                              std::int64_t maxResults, std::stop_token cancellation) {
  // TRY returns at once when the run fails, so decoding sees only the output of a run that gave a
  // result.
  const auto result = TRY(runEngine(executableURL, fetchArguments(projectRoot, applicationName, maxResults),
                                    processScanTimeoutSeconds, std::nullopt, cancellation));
  return decodeReport<ProcessScanSnapshot>(result, [](const json::Value& v) { return ProcessScanSnapshot::decode(v); });
}

// Process termination.

std::vector<std::string> ProcessScannerClient::terminateProcessArguments(const std::string& projectRoot,
                                                                         const std::string& applicationName,
                                                                         std::uint32_t pid,
                                                                         const std::optional<std::string>& expectedKind,
                                                                         bool dryRun) {
  // The PID goes in unchanged; rejecting a PID that must not be signalled is up to the caller. The
  // expected kind accompanies it when known and not blank.
  std::vector<std::string> argv{"terminate-process", "--pretty", "--pid", std::to_string(pid)};
  appendTrimmedOption(argv, "--project-root", projectRoot);
  appendTrimmedOption(argv, "--application-name", applicationName);
  if (expectedKind) appendTrimmedOption(argv, "--expected-kind", *expectedKind);
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

// Hands back the raw result without decoding it, so the caller has to interpret the output. With
// dryRun the same command is sent with --dry-run added.
EngineResult<EngineCommandResult> ProcessScannerClient::terminateProcess(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    std::uint32_t pid, const std::optional<std::string>& expectedKind, bool dryRun, double timeoutSeconds,
    std::stop_token cancellation) {
  return runEngine(executableURL, terminateProcessArguments(projectRoot, applicationName, pid, expectedKind, dryRun),
                   timeoutSeconds, captureLimit, cancellation);
}

// IDE build monitoring.

std::vector<IdeaBuildMonitorCohortRequest> ProcessScannerClient::ideaBuildMonitorBatches(
    const IdeaBuildMonitorCohortRequest& request) {
  // The same byte and target limits are enforced again in monitorIdeaBuildsBatchArguments.
  // Changing them in one place only would produce batches that are refused there.
  constexpr std::size_t limit = 65536;
  std::vector<IdeaBuildMonitorCohortRequest> out;
  std::vector<IdeaBuildMonitorTarget> batch;
  // Starts at 2 for the opening and closing brackets of the JSON array.
  std::size_t size = 2;
  for (const auto& target : request.targets()) {
    const auto encoded = target.encodedJSON();
    // Skips a target that cannot be encoded, or that would exceed the limit even alone between its
    // brackets. The remaining targets are still monitored.
    if (!encoded || encoded->size() + 2 > limit) continue;
    // Closes the batch when it has 32 targets or when a comma plus this target would pass the
    // limit. Targets of 40000 and 30000 bytes give 40002 + 1 + 30000 = 70003, so the second opens
    // a new batch; 70 small targets become batches of 32, 32 and 6.
    if (!batch.empty() && (batch.size() >= 32 || size + 1 + encoded->size() > limit)) {
      out.emplace_back(std::move(batch), request.configPath());
      // The vector was moved from, so it is cleared to a known empty state before the next target
      // goes in.
      batch.clear();
      size = 2;
    }
    // Counts the separating comma for targets after the first, which keeps the running size equal
    // to the length of the final array.
    size += encoded->size() + (batch.empty() ? 0 : 1);
    batch.push_back(target);
  }
  // The last batch has not been closed by the loop; with no usable targets nothing is added and
  // the result is empty.
  if (!batch.empty()) out.emplace_back(std::move(batch), request.configPath());
  return out;
}

std::expected<std::vector<std::string>, IdeaBuildMonitorBatchError>
ProcessScannerClient::monitorIdeaBuildsBatchArguments(const IdeaBuildMonitorCohortRequest& request,
                                                      std::int32_t parentProcessID) {
  // Refuses a request that is empty or too large instead of splitting it. Larger sets have to go
  // through ideaBuildMonitorBatches first.
  if (parentProcessID < 1 || request.configPath().empty() || request.targets().empty() ||
      request.targets().size() > 32) {
    return std::unexpected(IdeaBuildMonitorBatchError::invalidRequest);
  }
  std::string json = "[";
  for (const auto& target : request.targets()) {
    const auto encoded = target.encodedJSON();
    // Stricter than the batching step, which skips such a target: here one target that cannot be
    // encoded fails the whole request.
    if (!encoded) return std::unexpected(IdeaBuildMonitorBatchError::payloadTooLarge);
    // A length of 1 means that only the opening bracket is there, so no comma goes before the
    // first target.
    if (json.size() > 1) json += ',';
    json += *encoded;
  }
  json += ']';
  // Checked on the finished text, brackets and commas included. Invalid UTF-8 is reported with the
  // same error as an oversized payload.
  if (json.size() > 65536 || !text::is_valid_utf8(json)) {
    return std::unexpected(IdeaBuildMonitorBatchError::payloadTooLarge);
  }
  return std::vector<std::string>{"--config", request.configPath(), "monitor-idea-builds-batch",    "--targets-json",
                                  json,       "--parent-pid",       std::to_string(parentProcessID)};
}

EngineResult<EngineCommandResult> ProcessScannerClient::monitorIdeaBuildsBatch(
    const std::string& executableURL, const IdeaBuildMonitorCohortRequest& request, std::int32_t parentProcessID,
    double timeoutSeconds, std::stop_token cancellation) {
  auto argv = monitorIdeaBuildsBatchArguments(request, parentProcessID);
  // Stops before a process is started when the arguments cannot be built; the batch error is
  // converted to the engine error type.
  if (!argv) return std::unexpected(argv.error());
  return runEngine(executableURL, std::move(*argv), timeoutSeconds, captureLimit, cancellation);
}

// Blocks the calling thread until cancellation, unless there are no batches, in which case it
// returns at once. A batch whose run ends, with or without an error, is started again after a
// pause.
void ProcessScannerClient::monitorIdeaBuildsCohort(const std::string& executableURL,
                                                   const IdeaBuildMonitorCohortRequest& request,
                                                   std::int32_t parentProcessID, std::stop_token cancellation) {
  const auto batches = ideaBuildMonitorBatches(request);
  std::vector<std::jthread> loops;
  for (std::size_t index = 0; index < batches.size(); ++index) {
    // The threads refer to the URL and the batch list of this call, which is valid because they
    // are joined before it returns. The index and the token are copied, so each thread has its
    // own.
    loops.emplace_back([this, &executableURL, &batches, index, parentProcessID, cancellation] {
      // Nobody is shown a failing batch; each new failure text leaves one line in the log.
      std::optional<std::string> lastLogged;
      const Logger logger("idea-build-monitor");
      while (!cancellation.stop_requested()) {
        auto ran = monitorIdeaBuildsBatch(executableURL, batches[index], parentProcessID,
                                          ideaBuildMonitorBatchTimeoutSeconds, cancellation);
        // A run that ended because of the stop is not a failure, so this test comes before
        // logging.
        if (cancellation.stop_requested()) break;
        std::optional<std::string> failure;
        if (!ran) failure = describe(ran.error());
        // Compares with the previous round, so a repeated identical failure is logged once.
        if (failure && failure != lastLogged) {
          logger.error("IDE build monitor batch " + std::to_string(index + 1) + " failed: " + *failure);
        }
        // A successful round clears the remembered text, so the same failure is logged again if it
        // returns later. Errors A, A, success, A give two log lines.
        lastLogged = failure;
        // The pause keeps a command that fails immediately from being restarted in a tight loop,
        // and it ends early on a stop.
        if (!sleepUnlessStopped(cohortRestartPause, cancellation)) break;
      }
    });
  }
  // Keeps the referenced locals alive until the last thread is done. The loops watch the caller's
  // token and not the one built into jthread, so these joins wait for the caller to cancel.
  for (auto& loop : loops) loop.join();
}

std::vector<std::string> ProcessScannerClient::monitorIdeaBuildsArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::optional<std::string>& projectName,
    const std::string& configPath, const std::optional<std::string>& correlationID,
    std::optional<std::int32_t> parentProcessID) {
  std::vector<std::string> argv;
  // The config option is placed before the subcommand name, as in the batch form; the remaining
  // options follow it.
  appendTrimmedOption(argv, "--config", configPath);
  argv.emplace_back("monitor-idea-builds");
  appendTrimmedOption(argv, "--project-root", projectRoot);
  appendTrimmedOption(argv, "--application-name", applicationName);
  if (projectName) appendTrimmedOption(argv, "--project-name", *projectName);
  if (correlationID) appendTrimmedOption(argv, "--correlation-id", *correlationID);
  // A missing or non-positive parent PID is left out here, while the batch form rejects a
  // non-positive one as an invalid request.
  if (parentProcessID && *parentProcessID >= 1) {
    argv.emplace_back("--parent-pid");
    argv.push_back(std::to_string(*parentProcessID));
  }
  return argv;
}

EngineResult<EngineCommandResult> ProcessScannerClient::monitorIdeaBuilds(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::optional<std::string>& projectName, const std::string& configPath,
    const std::optional<std::string>& correlationID, std::optional<std::int32_t> parentProcessID, double timeoutSeconds,
    std::stop_token cancellation) {
  return runEngine(
      executableURL,
      monitorIdeaBuildsArguments(projectRoot, applicationName, projectName, configPath, correlationID, parentProcessID),
      timeoutSeconds, captureLimit, cancellation);
}

// IDE discovery.

std::vector<std::string> ProcessScannerClient::discoverIDEsArguments(
    const std::string& cachePath, std::int64_t maxResults, bool cacheOnly, bool writeCache, bool preferCachedDiskUsage,
    bool membershipOnly, bool explicitRootsOnly, const std::vector<std::string>& explicitProjectRoots,
    std::optional<std::int32_t> parentProcessID) {
  // The cache path is passed as given, without trimming, and its option is present even when the
  // path is empty.
  std::vector<std::string> argv{"discover-ides", "--max-results", atLeastOne(maxResults),
                                "--cache-path",  cachePath,       "--macos-home-scope-only"};
  if (cacheOnly) argv.emplace_back("--cache-only");
  if (membershipOnly) argv.emplace_back("--membership-only");
  std::vector<std::string> passed;
  for (const auto& root : explicitProjectRoots) {
    // Drops unusable roots and exact repeats while keeping the first-seen order: "/a", "b", "/a",
    // "~/c" leaves "/a" and "~/c". The comparison is textual, so "/a" and "/a/" count as two
    // roots.
    if (!isUsableRoot(root) || std::find(passed.begin(), passed.end(), root) != passed.end()) continue;
    passed.push_back(root);
    argv.emplace_back("--explicit-project-root");
    argv.push_back(root);
  }
  // The scope options depend on the accepted roots, not on the list passed in: if each root was
  // dropped, neither option is sent.
  if (!passed.empty()) {
    argv.emplace_back("--explicit-project-roots-own-scope");
    if (explicitRootsOnly && membershipOnly && !cacheOnly) argv.emplace_back("--explicit-roots-only");
  }
  // A write request is ignored as soon as a parent PID is supplied, so runs tied to a parent
  // process do not ask the engine to write the cache.
  if (writeCache && !parentProcessID) argv.emplace_back("--write-cache");
  if (preferCachedDiskUsage) argv.emplace_back("--prefer-cached-disk-usage");
  // Values of 1 or below are left out, although having supplied one already suppressed the cache
  // write above.
  if (parentProcessID && *parentProcessID > 1) {
    argv.emplace_back("--parent-pid");
    argv.push_back(std::to_string(*parentProcessID));
  }
  return argv;
}

std::vector<std::string> ProcessScannerClient::discoverExactIDEProjectArguments(
    const std::string& cachePath, const std::string& projectRoot, std::optional<std::int32_t> parentProcessID) {
  // Asks for a single result, as one project is wanted.
  std::vector<std::string> argv{"discover-ides", "--max-results", "1",
                                "--cache-path",  cachePath,       "--macos-home-scope-only"};
  // An unusable root is silently left out, which would leave a general discovery limited to one
  // result. discoverExactIDEProject therefore rejects such a root before calling this.
  if (isUsableRoot(projectRoot)) {
    argv.emplace_back("--explicit-project-root");
    argv.push_back(projectRoot);
    argv.emplace_back("--explicit-project-roots-own-scope");
  }
  argv.emplace_back("--prefer-cached-disk-usage");
  if (parentProcessID && *parentProcessID > 1) {
    argv.emplace_back("--parent-pid");
    argv.push_back(std::to_string(*parentProcessID));
  }
  return argv;
}

EngineResult<IdeDiscoverySnapshot> ProcessScannerClient::discoverIDEs(
    const std::string& executableURL, const std::string& cachePath, std::int64_t maxResults, bool cacheOnly,
    bool preferCachedDiskUsage, bool membershipOnly, const std::vector<std::string>& explicitProjectRoots,
    std::stop_token cancellation) {
  // Passes this process's own PID as the parent and asks for no cache write. Membership discovery
  // has its own timeout, chosen by the same flag that goes into the arguments.
  const auto result = TRY(runEngine(
      executableURL,
      discoverIDEsArguments(cachePath, maxResults, cacheOnly, false, preferCachedDiskUsage, membershipOnly, false,
                            explicitProjectRoots, ::getpid()),
      membershipOnly ? ideMembershipDiscoveryTimeoutSeconds : ideDiscoveryTimeoutSeconds, std::nullopt, cancellation));
  return decodeReport<IdeDiscoverySnapshot>(result,
                                            [](const json::Value& v) { return IdeDiscoverySnapshot::decode(v); });
}

EngineResult<IDEDiscoveryOwnerCommitPayload> ProcessScannerClient::discoverIDEsForOwnerCommit(
    const std::string& executableURL, const std::string& cachePath, std::int64_t maxResults, bool preferCachedDiskUsage,
    bool membershipOnly, bool explicitRootsOnly, const std::vector<std::string>& explicitProjectRoots,
    std::stop_token cancellation) {
  // discoverIDEsArguments would quietly omit --explicit-roots-only when its conditions are not
  // met, and the search would become wider than requested. Checking the same conditions first
  // turns that into an error.
  if (explicitRootsOnly &&
      (!membershipOnly || std::none_of(explicitProjectRoots.begin(), explicitProjectRoots.end(), isUsableRoot))) {
    return std::unexpected(ProcessScannerClientInputError{
        "Exact-roots bootstrap requires membership discovery and an absolute project root."});
  }
  // Kept non-const so that its stdout can be moved into the payload at the end.
  auto result = TRY(runEngine(
      executableURL,
      discoverIDEsArguments(cachePath, maxResults, false, false, preferCachedDiskUsage, membershipOnly,
                            explicitRootsOnly, explicitProjectRoots, ::getpid()),
      membershipOnly ? ideMembershipDiscoveryTimeoutSeconds : ideDiscoveryTimeoutSeconds, std::nullopt, cancellation));
  auto snapshot = TRY(
      decodeReport<IdeDiscoverySnapshot>(result, [](const json::Value& v) { return IdeDiscoverySnapshot::decode(v); }));
  // The text is moved out after decoding, because decodeReport still reads it. The payload thus
  // carries both the snapshot and the exact output it came from.
  return IDEDiscoveryOwnerCommitPayload{std::move(snapshot), std::move(result.stdout)};
}

EngineResult<IdeDiscoverySnapshot> ProcessScannerClient::discoverExactIDEProject(const std::string& executableURL,
                                                                                 const std::string& cachePath,
                                                                                 const std::string& projectRoot,
                                                                                 std::stop_token cancellation) {
  // Fails before a process is started, since without the root the command would no longer be about
  // one project.
  if (!isUsableRoot(projectRoot)) {
    return std::unexpected(ProcessScannerClientInputError{"Exact IDE discovery requires a project root."});
  }
  const auto result = TRY(runEngine(executableURL, discoverExactIDEProjectArguments(cachePath, projectRoot, ::getpid()),
                                    ideExactProjectDiscoveryTimeoutSeconds, std::nullopt, cancellation));
  return decodeReport<IdeDiscoverySnapshot>(result,
                                            [](const json::Value& v) { return IdeDiscoverySnapshot::decode(v); });
}

// Toolchains.

std::vector<std::string> ProcessScannerClient::discoverToolchainsArguments(const std::string& cachePath,
                                                                           std::int64_t maxResults, bool cacheOnly,
                                                                           bool writeCache) {
  // Unlike IDE discovery, this takes no parent PID, so a requested cache write is passed on as it
  // is.
  std::vector<std::string> argv{"discover-toolchains", "--max-results", atLeastOne(maxResults), "--cache-path",
                                cachePath};
  if (cacheOnly) argv.emplace_back("--cache-only");
  if (writeCache) argv.emplace_back("--write-cache");
  return argv;
}

EngineResult<ToolchainDiscoverySnapshot> ProcessScannerClient::discoverToolchains(const std::string& executableURL,
                                                                                  const std::string& cachePath,
                                                                                  std::int64_t maxResults,
                                                                                  bool cacheOnly, bool writeCache,
                                                                                  std::stop_token cancellation) {
  const auto result =
      TRY(runEngine(executableURL, discoverToolchainsArguments(cachePath, maxResults, cacheOnly, writeCache),
                    toolchainDiscoveryTimeoutSeconds, std::nullopt, cancellation));
  return decodeReport<ToolchainDiscoverySnapshot>(
      result, [](const json::Value& v) { return ToolchainDiscoverySnapshot::decode(v); });
}

// Open IDE.

std::vector<std::string> ProcessScannerClient::openIDEArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& /*configPath*/, bool dryRun,
    const std::optional<std::string>& ideAppPath, std::optional<bool> powerSaveMode, std::optional<bool> lightweightIDE,
    std::optional<bool> buildAccelerator, bool focusExistingOnly) {
  // Blank text options are left out, and the flags are appended last.
  std::vector<std::string> argv{"open-ide", "--pretty"};
  appendTrimmedOption(argv, "--project-root", projectRoot);
  appendTrimmedOption(argv, "--application-name", applicationName);
  if (ideAppPath) appendTrimmedOption(argv, "--ide-app-path", *ideAppPath);
  // Keeps three states apart: no value omits the option, while true and false send "on" and "off".
  // Leaving the option out is thus different from switching the feature off.
  auto onOff = [&](std::string_view option, std::optional<bool> value) {
    if (!value) return;
    argv.emplace_back(option);
    argv.emplace_back(*value ? "on" : "off");
  };
  onOff("--power-save-mode", powerSaveMode);
  onOff("--lightweight-ide", lightweightIDE);
  onOff("--build-accelerator", buildAccelerator);
  if (focusExistingOnly) argv.emplace_back("--focus-existing-only");
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<EngineCommandResult> ProcessScannerClient::openIDE(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& configPath, bool dryRun, const std::optional<std::string>& ideAppPath,
    std::optional<bool> powerSaveMode, std::optional<bool> lightweightIDE, std::optional<bool> buildAccelerator,
    bool focusExistingOnly, double timeoutSeconds, std::stop_token cancellation) {
  // Returns the raw result; a caller that wants the typed report passes the output text to
  // decodeOpenIDEReport.
  return runEngine(executableURL,
                   openIDEArguments(projectRoot, applicationName, configPath, dryRun, ideAppPath, powerSaveMode,
                                    lightweightIDE, buildAccelerator, focusExistingOnly),
                   timeoutSeconds, captureLimit, cancellation);
}

EngineResult<OpenIDEReport> ProcessScannerClient::decodeOpenIDEReport(std::string_view text) {
  auto report = decodeDocument(text, [](const json::Value& v) { return OpenIDEReport::decode(v); });
  if (!report) return std::unexpected(report.error());
  // The version is tested after decoding, so text that does not fit the report's fields gives a
  // decoding error, and a well-formed report of another version gives this one.
  if (report->schemaVersion != OpenIDEReport::currentSchemaVersion) {
    return std::unexpected(ProcessScannerClientInputError{"Engine returned an unsupported Open IDE report."});
  }
  return std::move(*report);
}

// IDE monitoring preparation.

std::vector<std::string> ProcessScannerClient::prepareIDEMonitoringArguments(
    const std::string& projectRoot, const std::optional<std::string>& ideAppPath, bool dryRun) {
  // The root is trimmed and left out when blank; it is not checked with isUsableRoot here.
  std::vector<std::string> argv{"prepare-ide-monitoring", "--pretty"};
  appendTrimmedOption(argv, "--project-root", projectRoot);
  if (ideAppPath) appendTrimmedOption(argv, "--ide-app-path", *ideAppPath);
  if (dryRun) argv.emplace_back("--dry-run");
  return argv;
}

EngineResult<IDEMonitoringPreparationReport> ProcessScannerClient::prepareIDEMonitoring(
    const std::string& executableURL, const std::string& projectRoot, const std::optional<std::string>& ideAppPath,
    double timeoutSeconds, std::stop_token cancellation) {
  // Sends dryRun as false, so this call requests the real preparation. A preview needs the
  // argument builder with dryRun set.
  const auto result = TRY(runEngine(executableURL, prepareIDEMonitoringArguments(projectRoot, ideAppPath, false),
                                    timeoutSeconds, std::nullopt, cancellation));
  return decodeReport<IDEMonitoringPreparationReport>(
      result, [](const json::Value& v) { return IDEMonitoringPreparationReport::decode(v); });
}

}  // namespace velmora::mac
