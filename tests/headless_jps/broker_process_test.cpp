/*
 * Runs the broker's start in the test process on a small project on disk, with a launch model
 * whose answers the tests set. ProcessFixture builds the project, the model and the request; tests
 * then change the model or request between runs and call the broker again. Each run ends in an
 * error, so the tests compare its text and look at what is left on disk. Runs within one test
 * share the same home and project, so what an earlier run created is still there for a later one.
 */
#include "headless_jps/broker_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "headless_jps/broker_selection_checks.hpp"
#include "headless_jps/broker_startup.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A launch model of the test's own: the project's launch as given, an ownership proof that
// refuses when told to.
struct FixtureLaunchModel final : LaunchModel {
  LaunchStatusInputs launch;
  // Holds the refusal text; while it is empty of a value the proof succeeds.
  std::optional<std::string> ownership_refusal;
  // Starts with a default policy, so a test must reset it to make the policy unavailable.
  std::optional<SelectedMakePolicy> policy = SelectedMakePolicy{};
  std::vector<std::string> applications_seen;
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path&, const std::optional<fs::path>&,
                                                        const std::optional<std::string>& application) override {
    // Records the name as the broker passes it on, which shows its trimming. A missing name is
    // recorded as an empty string.
    applications_seen.push_back(application.value_or(""));
    return launch;
  }
  Status validate_selected_application_and_ownership(const LaunchStatusInputs&, std::string_view,
                                                     std::optional<std::uint32_t> own_builder) override {
    // In these runs no builder of the broker's own exists, so a process id here would be wrong.
    EXPECT_FALSE(own_builder);
    if (ownership_refusal) return VelmoraError::message(*ownership_refusal);
    return ok();
  }
  std::optional<SelectedMakePolicy> make_policy(const LaunchStatusInputs&) override { return policy; }
  Result<SelectedScopeIdentity> resolve_build_scope(const LaunchStatusInputs&, std::string_view) override {
    return SelectedScopeIdentity{.kind = "application_make", .parameter_fingerprint = "f"};
  }
};

// Member order matters: services is built from model and dir, so both have to come before it.
struct ProcessFixture {
  testing::TempDir dir;
  fs::path root;
  FixtureLaunchModel model;
  // The process binder is the real one, but the check beside it accepts every path. The account
  // home lies in the temporary directory, so the state of a run stays out of the user's home.
  BrokerProcessServices services{
      .launch_model = model,
      .recovery = {process_scan::verified_process_binder(), [](const fs::path&) { return ok(); }},
      .account_home = dir / "home"};
  HeadlessJpsBrokerRequest request;
  ProcessFixture() {
    fs::create_directories(dir / "home");
    root = fs::canonical(testing::write_build_project(dir / "project"));
    fs::create_directories(root / "m/src");
    // One module with a source folder and an output directory, listed in modules.xml below, makes
    // this a project with something to build.
    testing::write_file(root / "m/m.iml", R"(<module><component name="NewModuleRootManager">
      <output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">
      <sourceFolder url="file://$MODULE_DIR$/src"/></content></component></module>)");
    testing::write_file(root / ".idea/modules.xml",
                        R"(<project><component><modules><module filepath="$PROJECT_DIR$/m/m.iml"/></modules>)"
                        R"(</component></project>)");
    model.launch.project_root = root;
    // This path is set but not created, so a test can tell from its existence how far a run got.
    model.launch.compile_server_root = root / ".idea/settings/system/compile-server";
    model.launch.fs_state_path = model.launch.compile_server_root / "p_1/fs_state.dat";
    request.project_root = root;
    // The blanks are deliberate: the model must see "Server".
    request.application_name = "  Server ";
  }
  // Works out the paths from the same root and home that the services and request carry, so the
  // tests look where the broker writes.
  BrokerPaths paths() const { return *broker_paths(root, dir / "home"); }
};

TEST(HeadlessJpsBrokerProcess, StartsUpToItsEndpointAndLeavesNothingWhereItsLaterStagesAreMissing) {
  ProcessFixture f;
  const Status ended = run_headless_jps_broker(f.request, f.services);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kBrokerNotBuilt);
  // One entry means that the model was asked once in the run, with the trimmed name.
  EXPECT_EQ(f.model.applications_seen, std::vector<std::string>{"Server"});
  // p_1 is the parent of fs_state_path, and the run created it.
  EXPECT_TRUE(fs::is_directory(f.model.launch.compile_server_root / "p_1"));
  const BrokerPaths paths = f.paths();
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
  // The lock file outlives the run; it does not count among the ownership artifacts checked above.
  EXPECT_TRUE(fs::exists(paths.lock_path));

  // A failure after the endpoint still removes its socket and token.
  f.model.policy.reset();
  // The different error shows that the policy is asked for before the point where the first run
  // ended.
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerMakePolicyUnavailable);
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
}

TEST(HeadlessJpsBrokerProcess, RefusalsBeforeTheEndpointTouchNothing) {
  ProcessFixture f;
  // A tab trims to nothing, and the empty list below shows that the name is judged before the
  // launch model is asked.
  f.request.application_name = "\t";
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerApplicationInvalid);
  EXPECT_TRUE(f.model.applications_seen.empty());

  f.request.application_name = "Server";
  f.model.ownership_refusal = "Studio owns this project's JPS";
  // The model's refusal reaches the caller word for word.
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), "Studio owns this project's JPS");
  EXPECT_FALSE(fs::exists(f.dir / "home/Library"));  // no state directory yet
  f.model.ownership_refusal.reset();

  // A first broker holds the lock in another process: the second is refused and adds nothing.
  const BrokerPaths paths = f.paths();
  // The pipe tells the parent when the child has tried for the lock, so the second broker does not
  // start too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    // The lock object stays in scope through the pause, which holds the lock until the child is
    // killed.
    const auto lock = acquire_broker_lock(paths);
    char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has reported; an 'n' means it did not get the lock and stops the test
  // on the next line.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerLockBlocked);
  EXPECT_FALSE(broker_ownership_artifacts_are_present(paths));
  // The compile-server directory is still missing, so the lock is tried before that directory is
  // created.
  EXPECT_FALSE(fs::exists(f.model.launch.compile_server_root));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // With the child killed and reaped the lock is free again, and the same request gets as far as
  // an unhindered run.
  EXPECT_EQ(run_headless_jps_broker(f.request, f.services).error().text(), kBrokerNotBuilt);
}

}  // namespace
}  // namespace velmora::headless_jps
