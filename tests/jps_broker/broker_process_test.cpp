/*
 * Runs a broker inside the test process against a temporary project and home, then checks the
 * error text it ends with and which lock, fence, token and socket files remain. ProcessFixture
 * supplies a scripted launch and few services, enough for runs that end early. ServingFixture adds
 * a validated launch record, a memory registry, supervision and a preparation that blocks, so the
 * broker gets as far as answering requests. Running the broker blocks until it ends, so serving
 * tests put it on a thread, wait for a Status answer, send Stop over its socket and join before
 * reading the result. A forked child takes the part of a broker that has to be killed.
 */
#include "jps_broker/broker_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/broker_memory_registry.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "jps_broker/broker_startup.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_client/live_status.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
namespace bma = build_memory_admission;
using namespace std::chrono_literals;

// A launch model of the test's own: the project's launch as given, an ownership proof that
// refuses when told to.
struct FixtureLaunchModel final : LaunchModel {
  LaunchStatusInputs launch;
  // When set, this text is the whole error the ownership check returns; when empty, the check
  // passes.
  std::optional<std::string> ownership_refusal;
  // Resetting this makes make_policy return nothing, which the run reports as
  // kBrokerMakePolicyUnavailable.
  std::optional<SelectedMakePolicy> policy = SelectedMakePolicy{};
  // Names in the order discovery received them, with an absent name kept as "". An empty list
  // therefore proves that a run ended before discovery.
  std::vector<std::string> applications_seen;
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path&, const std::optional<fs::path>&,
                                                        const std::optional<std::string>& application) override {
    applications_seen.push_back(application.value_or(""));
    return launch;
  }
  Status validate_selected_application_and_ownership(const LaunchStatusInputs&, std::string_view,
                                                     std::optional<std::uint32_t> own_builder) override {
    EXPECT_FALSE(own_builder);
    if (ownership_refusal) return VelmoraError::message(*ownership_refusal);
    return ok();
  }
  std::optional<SelectedMakePolicy> make_policy(const LaunchStatusInputs&) override { return policy; }
  Result<SelectedScopeIdentity> resolve_build_scope(const LaunchStatusInputs&, std::string_view) override {
    return SelectedScopeIdentity{.kind = "application_make", .parameter_fingerprint = "f"};
  }
};

// Declaration order matters: dir must exist before services derives the home from it, and model
// before services refers to it. Because services refers to the model rather than copying it, a
// test can change the model between two runs and the next run sees the change.
struct ProcessFixture {
  testing::TempDir dir;
  fs::path root;
  FixtureLaunchModel model;
  BrokerProcessServices services{
      .launch_model = model,
      .recovery = {process_scan::verified_process_binder(), [](const fs::path&) { return ok(); }},
      .account_home = dir / "home"};
  HeadlessJpsBrokerRequest request;
  ProcessFixture() {
    fs::create_directories(dir / "home");
    // canonical needs an existing path, so the project is written first. It resolves symlinks in
    // the temporary path, which gives the root and all paths derived from it one spelling.
    root = fs::canonical(testing::write_build_project(dir / "project"));
    fs::create_directories(root / "m/src");
    testing::write_file(root / "m/m.iml", R"(<module><component name="NewModuleRootManager">
      <output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">
      <sourceFolder url="file://$MODULE_DIR$/src"/></content></component></module>)");
    testing::write_file(root / ".idea/modules.xml",
                        R"(<project><component><modules><module filepath="$PROJECT_DIR$/m/m.iml"/></modules>)"
                        R"(</component></project>)");
    model.launch.project_root = root;
    // The fixture creates neither this directory nor p_1 below it. Their presence after a run
    // therefore shows how far the run got.
    model.launch.compile_server_root = root / ".idea/settings/system/compile-server";
    model.launch.fs_state_path = model.launch.compile_server_root / "p_1/fs_state.dat";
    request.project_root = root;
    // The surrounding spaces are deliberate: the run has to hand "Server" to discovery.
    request.application_name = "  Server ";
  }
  BrokerPaths paths() const { return *broker_paths(root, dir / "home"); }
};

TEST(HeadlessJpsBrokerProcess, AFailureAfterItsEndpointLeavesNothing) {
  ProcessFixture f;
  // Another model's launch has no validated record for the watcher and the memory plan.
  const Status ended = run_headless_jps_broker(f.request, f.services);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kBrokerLaunchUnvalidated);
  // One run makes one discovery call, and the name arrives trimmed: "  Server " became "Server".
  EXPECT_EQ(f.model.applications_seen, std::vector<std::string>{"Server"});
  EXPECT_TRUE(fs::is_directory(f.model.launch.compile_server_root / "p_1"));
  const BrokerPaths paths = f.paths();
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
  // The lock file outlives the run. Its mere existence blocks nobody, as the next run gets past it
  // to a different error.
  EXPECT_TRUE(fs::exists(paths.lock_path));

  // A failure after the endpoint still removes its socket and token.
  f.model.policy.reset();
  // The launch still has no validated record, yet this error comes first, so the policy is asked
  // for before the record is needed.
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerMakePolicyUnavailable);
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
}

// The refusals are arranged in the order a run meets them: blank name, then ownership, then lock.
// Each one is checked by the absence of what the following step would have left behind.
TEST(HeadlessJpsBrokerProcess, RefusalsBeforeTheEndpointTouchNothing) {
  ProcessFixture f;
  // A lone tab trims to an empty name, which is refused before the launch model is asked anything.
  f.request.application_name = "\t";
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerApplicationInvalid);
  EXPECT_TRUE(f.model.applications_seen.empty());

  f.request.application_name = "Server";
  f.model.ownership_refusal = "Studio owns this project's JPS";
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), "Studio owns this project's JPS");
  EXPECT_FALSE(fs::exists(f.dir / "home/Library"));  // no state directory yet
  f.model.ownership_refusal.reset();

  // A first broker holds the lock in another process: the second is refused and adds nothing.
  const BrokerPaths paths = f.paths();
  // The child writes one byte after it has tried the lock, so the parent cannot start its own run
  // too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    // The lock lives in this local variable, and the child then pauses inside the same scope, so
    // it stays held until the kill.
    const auto lock = acquire_broker_lock(paths);
    // A failed attempt is reported too, so that it shows as 'n' in the parent's assertion.
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerLockBlocked);
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
  // The lock is taken before the compile-server directory is made; the first test, which gets past
  // the lock, finds p_1 created.
  EXPECT_FALSE(fs::exists(f.model.launch.compile_server_root));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // With the holder dead the same request reaches the later launch error, so the lock alone had
  // stopped it. The kernel released the lock although the child never ran any cleanup.
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerLaunchUnvalidated);
}

// A broker that reaches its request loop: the fixture's launch with a validated record of a
// project asking for a 2048 MiB compiler heap, the real build-memory registry of a temporary
// home, the engine's supervision and end, and a preparation that runs until the broker stops.
struct ServingFixture : ProcessFixture {
  bma::testing::TemporaryHome home;
  std::shared_ptr<bma::testing::ScriptedTelemetry> telemetry = std::make_shared<bma::testing::ScriptedTelemetry>();
  // Incremented by the broker's side and polled by the test thread, hence atomic.
  std::atomic<int> preparations{0};

  ServingFixture() {
    // The heap written into the project here and the 2048 put into the record below describe the
    // same setting, so change them together.
    build_memory_policy::testing::make_project(root, "2048");
    const DurableBrokerFence generation = testing::stopping_broker_fence(root);
    auto validated = std::make_shared<ValidatedBuildMainLaunch>(testing::launch_of_fence_generation(generation));
    // The generated launch is pointed back at this fixture's directories. These copies must come
    // before model.launch is replaced below, since that is where the paths are read from.
    validated->compile_server_root = model.launch.compile_server_root;
    validated->fs_state_path = model.launch.fs_state_path;
    validated->memory_profile_key = build_memory_tuning::BuildMemoryProfileKey{root.string(), "Server", "i", "r"};
    validated->build_process_heap_mebibytes = 2048;
    validated->make_policy = SelectedMakePolicy{};
    model.launch = launch_status_inputs(validated);

    services.memory_seams.repository =
        build_memory_tuning::BuildMemoryTuningRepository(dir / "state" / "build-memory-tuning.json");
    // A fixed machine size keeps the memory plan independent of the host: 32768 << 20 is
    // 34359738368 bytes, or 32 GiB.
    services.memory_seams.read_physical_memory = []() -> Result<std::uint64_t> { return std::uint64_t{32768} << 20; };
    // The lambda holds its own shared pointer to the telemetry, so the registry's source stays
    // alive independently of the fixture member. A store that fails to open is returned as the
    // lambda's error.
    services.open_memory_registry = [t = telemetry]() -> Result<std::shared_ptr<BrokerMemoryRegistry>> {
      auto store = TRY(bma::open_app_local_admission_store());
      // getpid runs when the broker opens the registry, not when the fixture is built, so a forked
      // child passes its own pid.
      return std::make_shared<bma::AdmissionBrokerMemoryRegistry>(
          bma::BuildMemoryAdmission(std::move(store), t, std::make_shared<bma::SystemProcessIdentityObserver>(),
                                    static_cast<std::uint32_t>(::getpid()), true, 10ms));
    };
    // Captures this, so the fixture must outlive the broker; the tests join the broker thread
    // before the fixture goes away. It never returns a prepared build, which is why the broker
    // stays in Preloading and no compiler becomes READY.
    services.prepare = [this](const BrokerPreparationInputs& inputs,
                              const std::atomic<bool>& stop) -> std::expected<PreparedJpsBuild, std::string> {
      EXPECT_EQ(inputs.application, "Server");
      EXPECT_EQ(inputs.controller_cache, paths().controller_cache_directory);
      // Counted before the wait begins, because stop() uses the count to tell that a preparation
      // is under way.
      ++preparations;
      while (!stop.load()) std::this_thread::sleep_for(5ms);
      return std::unexpected(std::string("preparation stopped"));
    };
    services.supervision = engine_broker_supervision_services(headless_jps::ready_jps_ownership_inspection());
    services.end = engine_broker_end_services(process_scan::verified_process_binder());
    // Must follow the assignment of services.end, which would otherwise overwrite this stub.
    services.end.restore_compiler_preload = [](const fs::path&) { return ok(); };
  }

  // Polls Status through the engine's client until the broker answers.
  HeadlessJpsStatus await_status() {
    // 400 rounds of 25 ms give the broker about 10 s, plus the time the attempts take. No answer
    // counts as not up yet and is tried again.
    for (int i = 0; i < 400; ++i) {
      if (auto status = live_broker_status(root, dir / "home")) return *status;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("the broker never answered Status");
  }
  // Stops the broker once its preload is preparing, so that the preparation's own failure ends it.
  Result<BrokerWireResponse> stop() {
    // Waits at most about 10 s; after that the Stop is sent even if no preparation has begun.
    for (int i = 0; i < 400 && preparations.load() == 0; ++i) std::this_thread::sleep_for(25ms);
    BrokerWireRequest request;
    // The token comes from the file the broker published, so this works only while a broker is up.
    // A failed read is returned to the caller as the error.
    request.token = TRY(read_broker_token(paths()));
    request.body = BrokerWireRequest::Stop{RestartCheckpointDisposition::Invalidate};
    return send_wire_request(paths(), root, request, rt::Clock::now() + 30s);
  }
};

TEST(HeadlessJpsBrokerProcess, ServesStatusWhilePreloadingAndEndsAfterAStopLeavingNothing) {
  ServingFixture f;
  // Starts as success while the test expects a failure, so a result that was never assigned would
  // be noticed. The broker thread writes it, and it is read only after the join.
  Status served = ok();
  std::thread broker([&] { served = run_headless_jps_broker(f.request, f.services); });
  const HeadlessJpsStatus preloading = f.await_status();
  EXPECT_EQ(preloading.phase, HeadlessJpsPhase::Preloading);
  EXPECT_EQ(preloading.restart_disposition, HeadlessJpsRestartDisposition::Rescan);
  // The fence names this process as broker and the published socket.
  const auto fence = read_durable_broker_fence(f.paths().fence_path, f.root);
  // Both levels are needed before the dereferences below: the read has to succeed, and it has to
  // have found a fence.
  ASSERT_TRUE(fence && *fence);
  EXPECT_EQ((*fence)->fence.broker.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*fence)->fence.application_name, "Server");
  EXPECT_EQ((*fence)->fence.phase, DurableBrokerPhase::Preloading);

  // A second broker meets the lock and changes nothing.
  {
    const auto before = (*fence)->identity;
    // This second run is in the same process as the first, so the lock has to exclude holders
    // within one process as well. POSIX record locks, which belong to a process, would not.
    EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerLockBlocked);
    EXPECT_EQ((*read_durable_broker_fence(f.paths().fence_path, f.root))->identity, before);
  }

  // Builds reach the broker's own Build path: refused while no compiler is READY.
  {
    BrokerWireRequest build;
    build.token = *read_broker_token(f.paths());
    HeadlessJpsBuildRequest request;
    request.project_root = f.root;
    request.application_name = "Server";
    build.body = BrokerWireRequest::Build{request};
    const auto not_ready = send_wire_request(f.paths(), f.root, build, rt::Clock::now() + 30s);
    ASSERT_TRUE(not_ready) << not_ready.error().text();
    // A refusal is a successful exchange whose body holds an error, so the transport result and
    // the body are checked separately.
    const auto* refused = std::get_if<BrokerWireResponse::Error>(&not_ready->body);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "JPS compiler is not READY");
    EXPECT_TRUE(refused->request_delivered);
    // Negating the broker's own setting guarantees a mismatch whatever its default is. The
    // compiler is still not READY, yet the answer changes, so the policy is compared before
    // readiness.
    request.block_build_on_low_memory = !f.request.block_build_on_low_memory;
    build.body = BrokerWireRequest::Build{request};
    const auto other_policy = send_wire_request(f.paths(), f.root, build, rt::Clock::now() + 30s);
    ASSERT_TRUE(other_policy) << other_policy.error().text();
    EXPECT_TRUE(std::holds_alternative<BrokerWireResponse::BuildAdmissionClosed>(other_policy->body));
  }

  const auto stopped = f.stop();
  // Joined before the assertions below, because a failed ASSERT returns from the test and
  // destroying a joinable std::thread terminates the process.
  broker.join();
  ASSERT_TRUE(stopped) << stopped.error().text();
  // The preparation gave up with a failure of its own, which the ordered end reports.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "JPS preload failed during shutdown: preparation stopped");
  // The refused second broker shares these services, so a count of one also shows that neither it
  // nor the two builds started a preparation.
  EXPECT_EQ(f.preparations.load(), 1);
  EXPECT_FALSE(broker_ownership_artifacts_are_present(f.paths()));
}

// A broker killed while it served left its fence, token and socket: the next broker settles them,
// serves with a rescan and ends cleanly.
TEST(HeadlessJpsBrokerProcess, TheNextBrokerRecoversWhatAKilledOneLeft) {
  ServingFixture f;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(ready[0]);
    // Replaces the preparation in the child's copy of the fixture only. The byte tells the parent
    // that preloading has begun, and the pause ignores the stop flag so that the child can end
    // only by being killed.
    f.services.prepare = [&](const BrokerPreparationInputs&,
                             const std::atomic<bool>&) -> std::expected<PreparedJpsBuild, std::string> {
      (void)::write(ready[1], "y", 1);
      ::pause();
      return std::unexpected(std::string("unreachable"));
    };
    (void)run_headless_jps_broker(f.request, f.services);
    ::_exit(3);
  }
  ::close(ready[1]);
  // Both processes have closed the pipe end they do not use. If the child exits early, the read
  // returns 0 and the assertion fails instead of hanging.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Checked before the kill, so that the recovery below is known to have something to settle.
  // SIGKILL cannot be caught, so the child gets no chance to remove these files itself.
  ASSERT_TRUE(broker_ownership_artifacts_are_present(f.paths()));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);

  // The child has been reaped by now, so its pid no longer lingers as a zombie. This broker uses
  // the parent's own fixture, whose preparation still honours a stop.
  Status served = ok();
  std::thread broker([&] { served = run_headless_jps_broker(f.request, f.services); });
  EXPECT_EQ(f.await_status().phase, HeadlessJpsPhase::Preloading);
  const auto stopped = f.stop();
  broker.join();
  ASSERT_TRUE(stopped) << stopped.error().text();
  ASSERT_FALSE(served);
  // The end is the same as for a broker that started on a clean project, so the recovery leaves no
  // trace in the result.
  EXPECT_EQ(served.error().text(), "JPS preload failed during shutdown: preparation stopped");
  EXPECT_FALSE(broker_ownership_artifacts_are_present(f.paths()));
}

}  // namespace
}  // namespace velmora::headless_jps
