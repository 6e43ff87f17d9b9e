// The app's calls against the real built engine: a temporary HOME and readiness folder, fixture
// projects, and a fake server (the fake_process helper as the java of a temporary JDK) that the
// scan must show with a verified server identity.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/generator/snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "platform/app_bundle.hpp"
#include "platform/spawn.hpp"
#include "runner/command_catalog.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::engineBinary;

// Shared setup for the tests below, which hand a client or a runner the built engine and check
// what comes back. Member order matters: the directory is constructed before the overrides that
// take their paths from it, and it is destroyed after them.
class EngineContract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv readiness{"VELMORA_SERVER_READINESS_STATE_DIR", (dir.path() / "readiness").string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
};

// One request object serves both runs: the executable stays and only the arguments are replaced.
TEST_F(EngineContract, RunnerSeesVersionAndUsageErrors) {
  EngineCommandRunner runner;
  EngineCommandRunRequest version;
  version.executableURL = engineBinary();
  version.arguments = {"--help"};
  ASSERT_TRUE(runner.run(version));
  version.arguments = {"scan-processes", "--no-such-option"};
  const auto refused = runner.run(version);
  ASSERT_FALSE(refused);
  // `std::get` throws if the error holds another alternative, which fails the test as well. `as`
  // gives a pointer that is null for the other cases, hence the check before `status` is read.
  const auto* exit = std::get<EngineCommandError>(refused.error()).as<EngineCommandError::NonZeroExit>();
  ASSERT_NE(exit, nullptr);
  // AcceptsEveryCommandLineTheAppBuilds relies on this status: there 2 counts as a rejected
  // command line and other exit statuses as accepted.
  EXPECT_EQ(exit->status, 2);
  EXPECT_NE(exit->stderr.find("--no-such-option"), std::string::npos);
}

TEST_F(EngineContract, DecodesTheScanOfAFakeServerWithItsVerifiedIdentity) {
  const fs::path java = testing::makeFakeJdk(dir.path() / "jdk");
  // The same port goes into the project's run options and into the fake server, so the scan entry
  // can be checked against it further down.
  const std::uint16_t port = testing::freeLoopbackPort();
  const fs::path root = testing::makeProject(dir.path() / "project", "-Dgw.port=" + std::to_string(port));
  const auto server = testing::startFakeServer(java, root, port);
  const auto snapshot = client.fetch(engineBinary(), root.string(), "Server", 512);
  ASSERT_TRUE(snapshot) << describe(snapshot.error());
  EXPECT_EQ(snapshot->schemaVersion, "process_scan.v1");
  // The bound is 256 although the call passes 512.
  EXPECT_LE(snapshot->processes.size(), 256u);
  // The scan may list other processes too, so the server is found by its pid. The pointer refers
  // into `snapshot->processes` and stays valid only as long as `snapshot` does.
  const ProcessScanEntry* entry = nullptr;
  for (const auto& p : snapshot->processes) {
    if (p.pid == server->pid()) entry = &p;
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->kind.isServer());
  EXPECT_TRUE(entry->hasVerifiedServerActionIdentity());
  EXPECT_TRUE(entry->ownsUIPort());
  EXPECT_EQ(entry->serverPort, port);
  EXPECT_EQ(entry->applicationName(), "Server");
  // An empty root and application name must also give a scan that decodes. The content depends on
  // the machine, so only success is checked.
  const auto wide = client.fetch(engineBinary(), "", "", 512);
  ASSERT_TRUE(wide) << describe(wide.error());
}

TEST_F(EngineContract, DiscoversProjectsThroughAllThreeCallsAndToolchains) {
  const fs::path root = testing::makeProject(dir.path() / "work/project", "-Dgw.port=8180");
  const std::string cache = (dir.path() / "Library/Application Support/Velmora/ide-discovery-cache.json").string();
  // Nothing has been cached in the fresh directory yet. That must come back as a successful, empty
  // snapshot in mode "cache", not as an error.
  const auto cached = client.discoverIDEs(engineBinary(), cache, 256, true, false, false, {});
  ASSERT_TRUE(cached) << describe(cached.error());
  EXPECT_EQ(cached->mode, "cache");
  EXPECT_TRUE(cached->entries.empty());

  // This call returns the snapshot together with the text meant for the cache file. The checks
  // below need that text to end in a newline and to decode to the very same snapshot, so a later
  // reader of the cache sees what this caller saw.
  const auto owner = client.discoverIDEsForOwnerCommit(engineBinary(), cache, 256, false, true, true, {root.string()});
  ASSERT_TRUE(owner) << describe(owner.error());
  ASSERT_EQ(owner->snapshot.entries.size(), 1u);
  EXPECT_EQ(owner->snapshot.entries[0].projectRoot(), root.string());
  EXPECT_TRUE(owner->cachePayload.ends_with("}\n"));
  EXPECT_EQ(IdeDiscoverySnapshot::decode(owner->cachePayload), owner->snapshot);

  const auto exact = client.discoverExactIDEProject(engineBinary(), cache, root.string());
  ASSERT_TRUE(exact) << describe(exact.error());
  ASSERT_EQ(exact->entries.size(), 1u);
  EXPECT_EQ(exact->entries[0].preferredApplicationName(), "Server");

  const std::string toolchainCache = (dir.path() / "Library/Caches/Velmora/toolchain-discovery-cache.json").string();
  // The order of the two calls matters: this one has to write the cache file, which the next one
  // must then report as a hit with equal runtime candidates.
  const auto fresh = client.discoverToolchains(engineBinary(), toolchainCache, 128, false, true);
  ASSERT_TRUE(fresh) << describe(fresh.error());
  EXPECT_TRUE(fresh->cacheStatus.cacheWritten);
  const auto loaded = client.discoverToolchains(engineBinary(), toolchainCache, 128, true, false);
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_TRUE(loaded->cacheStatus.cacheHit);
  EXPECT_EQ(loaded->runtimeCandidates, fresh->runtimeCandidates);
  // Candidates are demanded only where the usual Linux JVM directory exists. Elsewhere an empty
  // list is a valid answer.
  if (fs::exists("/usr/lib/jvm")) {
    EXPECT_FALSE(fresh->runtimeCandidates.empty());
  }
}

// Engine batch monitor processes that are our own children.
std::vector<pid_t> batchMonitors() {
  // Reads /proc afresh on each call, so the tests can compare two results to see whether the same
  // processes are still there.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only directories with all-digit names are processes. This skips entries such as "self" and
    // "meminfo", and it keeps the `std::stoi` below from meeting a non-number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself contain blanks or parentheses, so the
    // fields are counted from the last one. With "42 (a) b) S 7", the text from `close + 2` is "S
    // 7", which gives state S and parent 7.
    const auto close = text.rfind(')');
    // A process that ended between the listing and the read leaves `text` empty, so it is skipped
    // here.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // A child that has ended but is not yet reaped still has its directory, with state Z. Counting
    // it would make a stopped monitor look alive.
    if (ppid != ::getpid() || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The arguments are separated by NUL bytes. Reading through iterators keeps them all in the
    // string, and `find` searches past them.
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("monitor-idea-builds-batch") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(EngineContract, KeepsARealBatchMonitorUpUntilTheCohortStopsIt) {
  const fs::path root = testing::makeProject(dir.path() / "project", "-Dgw.port=8180");
  testing::writeFile(dir.path() / "velmora.toml", "[monitoring]\nenabled = true\n");
  // Declared before `cohort`, so the actor is destroyed after it. The cohort is created, stopped
  // and destroyed in blocks posted to this actor.
  ThreadMainActor actor;
  std::atomic<bool> ended{false};
  std::unique_ptr<IdeaBuildMonitorCohort> cohort;
  const std::string engine = engineBinary();
  actor.post([&] {
    // The callback returns only when the monitor call does, so one callback spans the life of one
    // engine process. The stop token is passed on to that call, and the engine path is captured by
    // value so that it does not depend on this scope.
    cohort = std::make_unique<IdeaBuildMonitorCohort>(
        actor, [engine](const IdeaBuildMonitorCohortRequest& request, std::stop_token token) -> EngineResult<void> {
          ProcessScannerClient runClient(std::make_shared<EngineCommandRunner>());
          runClient.monitorIdeaBuildsCohort(engine, request, ::getpid(), token);
          return {};
        });
    cohort->reconcile(
        IdeaBuildMonitorCohortRequest({{root.string(), "Server", "Project"}}, (dir.path() / "velmora.toml").string()));
  });
  std::vector<pid_t> monitors;
  // Polls for up to 5 seconds (200 times 25 ms) and leaves at the first monitor seen.
  for (int i = 0; i < 200 && monitors.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    monitors = batchMonitors();
  }
  ASSERT_EQ(monitors.size(), 1u);
  // A monitor that had refused its targets would have time to exit here. Comparing pids, not just
  // counts, also catches one that ended and was replaced by another.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(batchMonitors(), monitors) << "the engine accepted the targets and keeps watching";
  // `stopAndWait` reports through its callback, so the test polls the flag for up to 10 seconds
  // (400 times 25 ms). Only then must the process be gone.
  actor.post([&] { cohort->stopAndWait([&] { ended = true; }); });
  for (int i = 0; i < 400 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(batchMonitors().empty());
  // The cohort is destroyed on the actor as well. The posted block refers to locals of this test,
  // so the loop below waits without a limit until it has run.
  std::atomic<bool> destroyed{false};
  actor.post([&] {
    cohort.reset();
    destroyed = true;
  });
  while (!destroyed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The scripts the app's catalog generates and counts are the files the built engine writes, in its
// order: with a schema of no tables every file of a bundle is skipped, so the report names them all.
TEST_F(EngineContract, TheCatalogsScriptsAreTheFilesTheEnginesBundlesWrite) {
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  const fs::path snapshot = root / "schema-snapshot.json";
  // `value()` throws if the empty schema cannot be rendered, so the engine is not run on a bad
  // snapshot file.
  testing::writeFile(snapshot, database::generator::render_snapshot({}).value());
  for (const auto& bundle : CommandCatalog::sqlGenerationBundles()) {
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = engineBinary();
    request.arguments = bundle.buildSQLServerBundleCommand(root.string(), "", snapshot.string());
    request.timeoutSeconds = 60;
    request.stderrCaptureLimit = 65536;
    const auto result = runner.run(request);
    ASSERT_TRUE(result) << bundle.id << ": " << describe(result.error());
    const auto report = nlohmann::json::parse(result->stdout);
    std::vector<std::string> written;
    // Entries are taken in report order. The vector comparison below therefore fails on a missing,
    // extra or repeated file and also on a changed order.
    for (const auto& skipped : report.at("skipped_files")) written.push_back(skipped.at("file_name"));
    std::vector<std::string> listed;
    for (const auto& step : bundle.steps) listed.push_back(step.outputFileName);
    // A file listed as generated would be absent from the skipped ones, and the comparison with
    // the catalog would no longer cover the whole bundle.
    EXPECT_TRUE(report.at("generated_files").empty()) << bundle.id;
    EXPECT_EQ(listed, written) << bundle.id;
  }
}

// Every command line the app builds from non-empty inputs is one the engine's parser accepts:
// run against a project root that does not exist, nothing acts, and no run ends with status 2.
TEST_F(EngineContract, AcceptsEveryCommandLineTheAppBuilds) {
  // This directory is never created, while the configuration file beside it is, with monitoring
  // off.
  const std::string root = (dir.path() / "missing-project").string();
  const std::string config = (dir.path() / "velmora.toml").string();
  testing::writeFile(config, "[monitoring]\nenabled = false\n");
  const std::string snapshot = root + "/schema-snapshot.json";
  std::vector<std::vector<std::string>> vectors;
  std::vector<EngineCommandTemplate> templates = CommandCatalog::all();
  // The force-stop template is fetched by its id and added to those of `all()`. The dereference
  // requires the catalog to know that id.
  templates.push_back(*CommandCatalog::templateWithID("force-stop-server"));
  for (const auto& t : templates) {
    vectors.push_back(t.buildArguments(root, "Server", config, true, ServerLaunchProfile::Case::lightweight,
                                       "/Applications/Studio.app", true, true, false));
  }
  using T = EngineCommandTemplate;
  vectors.push_back(T::buildSetApplicationEnvironmentCommand(root, "Server", "dev", config));
  vectors.push_back(T::buildSetApplicationPortCommand(root, "Server", 8080, config));
  vectors.push_back(T::buildInspectApplicationVMArgumentsCommand(root, "Server", config));
  vectors.push_back(T::buildSetApplicationVMArgumentsCommand(root, "Server", "abc", config));
  // The memory limit is built twice, with a value and with none, because the two may produce
  // different arguments.
  vectors.push_back(T::buildSetApplicationMemoryLimitCommand(root, "Server", "abc", {4000000000}, config));
  vectors.push_back(T::buildSetApplicationMemoryLimitCommand(root, "Server", "abc", {}, config));
  vectors.push_back(T::buildInvalidateServerReadinessCommand(root, "Server", config));
  vectors.push_back(T::buildDatabaseAccessCheckCommand(root, "Server", "dev", config, "/usr/bin/java"));
  for (const auto& bundle : CommandCatalog::sqlGenerationBundles()) {
    vectors.push_back(bundle.buildSchemaSnapshotCommand(root, "Server", "dev", config));
    vectors.push_back(bundle.buildSQLServerBundleCommand(root, config, snapshot));
    for (auto& step : bundle.buildCommands(root, config, snapshot)) vectors.push_back(std::move(step));
  }
  using C = ProcessScannerClient;
  const std::string cache = (dir.path() / "cache.json").string();
  vectors.push_back(C::fetchArguments(root, "Server", 512));
  vectors.push_back(C::terminateProcessArguments(root, "Server", 4242, "ide_build_helper", true));
  // The two discovery lines differ in several switches and in the last argument, a pid here and
  // none in the next, so both shapes reach the parser.
  vectors.push_back(C::discoverIDEsArguments(cache, 256, false, false, true, true, true, {root}, ::getpid()));
  vectors.push_back(C::discoverIDEsArguments(cache, 256, true, true, true, true, false, {root}, std::nullopt));
  vectors.push_back(C::discoverExactIDEProjectArguments(cache, root, ::getpid()));
  vectors.push_back(C::discoverToolchainsArguments(cache, 128, true, true));
  vectors.push_back(
      C::openIDEArguments(root, "Server", config, true, "/Applications/Studio.app", true, true, true, true));
  vectors.push_back(C::prepareIDEMonitoringArguments(root, "/Applications/Studio.app", true));
  vectors.push_back(C::monitorIdeaBuildsArguments(root, "Server", "Project", config, "c-1", ::getpid()));
  vectors.push_back(*C::monitorIdeaBuildsBatchArguments(
      IdeaBuildMonitorCohortRequest({{root, "Server", "Project"}}, config), ::getpid()));

  // The mutex guards `refused` alone. `vectors` is only read while the workers run, and the atomic
  // index hands each entry to a single worker.
  std::mutex mutex;
  std::vector<std::string> refused;
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      EngineCommandRunner runner;
      // `next++` takes an index and advances in one step. With three entries the workers draw 0, 1
      // and 2, and whoever draws 3 or more leaves the loop.
      for (std::size_t i; (i = next++) < vectors.size();) {
        EngineCommandRunRequest request;
        request.executableURL = engineBinary();
        request.arguments = vectors[i];
        request.timeoutSeconds = 20;
        request.stdoutCaptureLimit = 65536;
        request.stderrCaptureLimit = 65536;
        const auto result = runner.run(request);
        if (result) continue;
        const auto* error = std::get_if<EngineCommandError>(&result.error());
        const auto* exit = error ? error->as<EngineCommandError::NonZeroExit>() : nullptr;
        // Another exit status means that the arguments were parsed and the command failed later,
        // as can be expected with a missing project.
        if (exit != nullptr && exit->status != 2) continue;
        // `monitor-ide` watches until it is interrupted: still running at the bound, it was accepted.
        if (error != nullptr && error->as<EngineCommandError::TimedOut>() != nullptr && vectors[i].size() > 2 &&
            vectors[i][2] == "monitor-ide") {
          // A timeout of another command does not get here and is recorded as a refusal. The size
          // check in the condition protects the access to the third argument.
          continue;
        }
        std::string line;
        for (const auto& a : vectors[i]) line += a + " ";
        // Taken after the text of the command is put together, so the workers wait for each other
        // only while adding the result.
        std::lock_guard lock(mutex);
        refused.push_back(line + "=> " + describe(result.error()));
      }
    });
  }
  // Destroying a `std::jthread` joins it, so from here on `refused` can be read without the lock.
  workers.clear();
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
}

}  // namespace
}  // namespace velmora::mac
