// A whole preparation on a discovered launch: the real controller compile (the host javac), then
// a stand-in Java whose controller and builder run the scripts each test writes beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "headless_jps/broker_paths.hpp"
#include "headless_jps/capability_witness.hpp"
#include "headless_jps/compiler_preparation.hpp"
#include "headless_jps/fence_file.hpp"
#include "headless_jps/launch_discovery.hpp"
#include "headless_jps/prepared_jps_build.hpp"
#include "headless_jps/project_launch_layout.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/launch_project.hpp"
#include "support/owned_children.hpp"
#include "support/real_jvm.hpp"

namespace velmora::headless_jps {
namespace preparation_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The controller cache is shared by the brokers of all projects; one javac run serves every test.
const fs::path& shared_controller_cache_root() {
  // Both statics are made on the first call, dir before the root derived from it, and they last
  // until the process ends, so a later test in the same process finds what an earlier one
  // compiled.
  static const testing::TempDir dir;
  static const fs::path root = dir / "controller-cache";
  return root;
}

// A file that cannot be opened reads as an empty string, not as an error; the wait for
// builder-arguments relies on this while the builder has not written it yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unwraps a value or throws its error text. The fixture's constructor needs this because the
// ASSERT macros cannot be used in a constructor, while GoogleTest reports an exception thrown
// there as a failure.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(*result);
}

// Holds a discovered launch, a fence on disk in the Preloading phase and a JDK directory of shell
// scripts. A test writes a controller script first, then calls prepare(), and checks the outcome
// through on_disk() and published(). The builder script has a default, so a test replaces it only
// when it needs another.
class HeadlessJpsPreparation : public ::testing::Test {
 protected:
  HeadlessJpsPreparation() {
    // The class path's stand-in archives become empty real ones (an end record alone), which
    // the reader correction reads and javac accepts.
    for (const fs::path& entry : project_.builder_classpath()) {
      // Four signature bytes and eighteen zeros make 22 bytes, the full length of a ZIP end record
      // that counts no entries and has no comment. An entry is replaced only while its text is
      // exactly "jar", so other class path entries keep their content.
      if (read_text(entry) == "jar") testing::write_file(entry, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }
    namespace fp = dynamic_capability::fingerprint;
    const auto inventory =
        fp::inventory(project_.ide, project_.root / "studio/plugins", project_.root / ".idea/settings/config");
    dynamic_capability::CapabilityInputWitness witness;
    // The digest combines the inventory with empty candidate and contribution lists. The same
    // value becomes the capability fingerprint below, so the frozen launch and its witness agree.
    witness.digest = dynamic_capability::combine_capability_fingerprints(
        inventory->digest, *fp::optional_candidates({}), *fp::contributions({}));
    ValidatedBuildMainLaunch frozen;
    frozen.capability_witness = witness;
    frozen.capability_fingerprint = witness.digest;
    frozen.builder_classpath = project_.builder_classpath();
    frozen.reflection_opens = {"--add-opens", "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED"};
    // Written before the discovery below. The run configuration is the "Server" that the fence and
    // the preparation name, and its alternative JRE is the project's own jdk directory, where the
    // java and javac scripts are put.
    testing::write_file(project_.root / ".idea/workspace.xml",
                        R"(<project><component name="RunManager"><configuration name="Server" type="Application" )"
                        R"(factoryName="Application"><option name="MAIN_CLASS_NAME" value="a.Main"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                        R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                            project_.jdk.string() + R"("/></configuration></component></project>)");
    auto discovered = discover_build_main_launch_with_frozen_capability(
        project_.root, project_.ide.parent_path().string(), std::nullopt, frozen);
    if (!discovered) throw std::runtime_error(discovered.error().text());
    launch_ = std::move(*discovered);
    // A preparation is refused without a selected policy, as the refusal test shows by resetting
    // this one.
    launch_.make_policy = SelectedMakePolicy{HeadlessJpsBuildScope::Project, false};
    if (auto made = ensure_build_main_runtime_directories(launch_.project_root, launch_.compile_server_root,
                                                          launch_.fs_state_path);
        !made) {
      throw std::runtime_error(made.error().text());
    }
    // The stand-in Java: the controller runs "controller.sh", the builder "builder.sh", each
    // with the arguments it was given; javac is the host's.
    testing::write_file(project_.jdk / "bin/javac",
                        "#!/bin/sh\nexec '" + (testing::kJdk17Home / "bin/javac").string() + "' \"$@\"\n", 0755);
    // The match is on the whole argument. The builder's command line carries
    // VelmoraJpsController$BuildMainLauncher, which is not equal to VelmoraJpsController, so it
    // falls through to builder.sh. Each exec replaces the shell and keeps its pid, so the process
    // that was spawned is the one that runs the script.
    testing::write_file(project_.jdk / "bin/java",
                        "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do\n"
                        "  [ \"$a\" = VelmoraJpsController ] && exec /bin/sh \"$d/controller.sh\" \"$@\"\n"
                        "done\nexec /bin/sh \"$d/builder.sh\" \"$@\"\n",
                        0755);
    // The default builder writes its arguments one to a line, so a test can look for neighbouring
    // arguments as text, and then becomes the helper program under the same pid and with the same
    // arguments.
    builder("printf '%s\\n' \"$@\" > '" + (project_.root / "builder-arguments").string() + "'; exec '" +
            testing::helper_path("fake_attested_builder").string() + "' \"$@\"");

    paths_ = must(broker_paths(launch_.project_root, project_.root / "home"));
    fs::create_directories(paths_.fence_path.parent_path());
    // The fixture's ready-made fence is refilled from the discovered launch, so that both describe
    // the same project, JDK and generation. Its phase is changed to Preloading only just before
    // the fence is written.
    DurableBrokerFence fence = testing::stopping_broker_fence(launch_.project_root);
    fence.application_name = "Server";
    fence.product_build = launch_.product_build;
    fence.jdk_version = launch_.jdk_version;
    fence.generation_fingerprint = launch_.generation_fingerprint;
    fence.ide_home = launch_.ide_home;
    fence.java_executable = launch_.java_executable;
    // Ownership is captured from directories on disk: the compile-server root was made by
    // ensure_build_main_runtime_directories above, and the output directory is created just before
    // its own capture.
    fence.compile_server = must(capture_durable_path_ownership(launch_.project_root, launch_.compile_server_root,
                                                               "JPS compile-server root", true));
    const fs::path output = launch_.project_root / "modules/configuration/out";
    fs::create_directories(output);
    fence.output_roots = must(capture_durable_output_ownership(launch_.project_root, {output}));
    fence.phase = DurableBrokerPhase::Preloading;
    fence_ = must(DurableBrokerFenceHandle::create(paths_.fence_path, fence));
  }

  // Mode 0644 is enough for both scripts, because bin/java hands them to /bin/sh as files to read
  // and does not execute them directly.
  void controller(const std::string& script) { testing::write_file(project_.jdk / "bin/controller.sh", script, 0644); }
  void builder(const std::string& script) { testing::write_file(project_.jdk / "bin/builder.sh", script, 0644); }

  // Runs one preparation on a copy of launch_, so a test may change launch_ between calls. The
  // stop flag, identity cell and fence handle are shared with the fixture, which is how a test
  // steers a run and sees what it left behind.
  std::expected<PreparedJpsBuild, std::string> prepare(bool replacement = false) {
    JpsBuildPreparation preparation;
    preparation.launch = launch_;
    preparation.application = "Server";
    preparation.controller_cache_root = shared_controller_cache_root();
    preparation.replacement = replacement;
    preparation.stop = &stop_;
    preparation.identity_cell = cell_;
    preparation.fence = fence_;
    // Counts its calls and accepts the launch's project root alone, so a preparation that asked
    // about another directory would fail with "foreign project".
    preparation.prove_ownership = [this](const fs::path& root, std::optional<std::uint32_t>) -> Status {
      ++ownership_proofs_;
      if (root != launch_.project_root) return VelmoraError::message("foreign project");
      return ok();
    };
    return PreparedJpsBuild::prepare(std::move(preparation));
  }
  // Reads the fence file afresh instead of asking the handle, so the tests compare what was really
  // persisted.
  DurableBrokerFence on_disk() const {
    return (*read_durable_broker_fence(paths_.fence_path, launch_.project_root))->fence;
  }
  // Copies the slot while inside the cell's with(), so the result stays valid after the call and
  // later changes to the cell do not alter it. An empty result means that no identity is
  // published.
  std::optional<HeadlessJpsIdentity> published() const {
    std::optional<HeadlessJpsIdentity> seen;
    (void)cell_->with([&](std::optional<HeadlessJpsIdentity>& slot) { seen = slot; });
    return seen;
  }

  // Members are destroyed in reverse order, so the project outlives the launch, the fence handle
  // and the identity cell that are declared after it.
  testing::LaunchProject project_;
  ValidatedBuildMainLaunch launch_;
  BrokerPaths paths_;
  std::shared_ptr<DurableBrokerFenceHandle> fence_;
  std::shared_ptr<PreloadIdentityCell> cell_ = std::make_shared<PreloadIdentityCell>();
  std::atomic<bool> stop_{false};
  int ownership_proofs_ = 0;
};

TEST_F(HeadlessJpsPreparation, APreparedCompilerRunsBothChildrenRecordedInAReadyFence) {
  // The controller must announce its port before READY. The final exec turns the shell into a long
  // sleep, which keeps the recorded pid alive for the checks, and the line on stderr is looked for
  // in the captured tail further down.
  controller("printf 'VLJPS\\tPORT\\t4711\\n'; echo controller-started >&2; printf 'VLJPS\\tREADY\\n'; exec sleep 60");
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(testing::process_alive(prepared->controller().pid));
  EXPECT_TRUE(testing::process_alive(prepared->builder().pid));
  EXPECT_EQ(ownership_proofs_, 2);  // before the cache and again before BuildMain starts

  // The fence is compared with the prepared object field by field, so the identities, session and
  // request on disk must be those of the children now running.
  DurableBrokerFence fence = on_disk();
  EXPECT_EQ(fence.phase, DurableBrokerPhase::Ready);
  EXPECT_EQ(fence.controller, prepared->controller_identity());
  EXPECT_EQ(fence.builder, prepared->builder_identity());
  EXPECT_EQ(fence.session_id, prepared->session_id());
  EXPECT_EQ(fence.request_kind, "project_make");
  EXPECT_EQ(fence.request_fingerprint, prepared->scope().request_fingerprint);
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
  EXPECT_EQ(published(), prepared->identity());

  // BuildMain starts through the controller's launcher, on the published port and this session.
  for (int i = 0; i < 200 && read_text(project_.root / "builder-arguments").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // The wait above gives up after 200 rounds of 10 ms, about two seconds. If the builder has
  // written nothing by then, the text is empty and the two checks below fail.
  const std::string arguments = read_text(project_.root / "builder-arguments");
  EXPECT_NE(arguments.find("VelmoraJpsController$BuildMainLauncher\n"), std::string::npos) << arguments;
  // The newlines at both ends make this match three whole arguments in a row: the loopback
  // address, the port 4711 that the controller printed, and the session id.
  EXPECT_NE(arguments.find("\n127.0.0.1\n4711\n" + prepared->session_id() + "\n"), std::string::npos) << arguments;
  testing::await_tail_text(prepared->controller_stderr(), "controller-started\n");
  EXPECT_EQ(prepared->controller_stderr().text(), "controller-started\n");

  // Dropping it settles both and removes them from the fence.
  const pid_t controller_pid = prepared->controller().pid;
  // The pids are copied out first because the next assignment puts an error in place of the
  // prepared object and so destroys it.
  const pid_t builder_pid = prepared->builder().pid;
  prepared = std::unexpected(std::string());
  EXPECT_FALSE(testing::process_alive(controller_pid));
  EXPECT_FALSE(testing::process_alive(builder_pid));
  fence = on_disk();
  EXPECT_FALSE(fence.controller || fence.builder);
}

// A controller that fails its start-up: the text, both children settled, the fence cleared of
// them (Stopping), the published identity withdrawn, and the children's output in the text.
TEST_F(HeadlessJpsPreparation, AFailedStartUpSettlesEveryChildItStarted) {
  // The first three cases fail while the port is still awaited, the last two after port 4711 was
  // published. Where the script ends in sleep 60 the controller is still running at the failure,
  // so the preparation has to end it; the two that exit leave a child to be reaped.
  const struct {
    std::string controller;
    std::string expected;  // the failure text begins with it
  } cases[] = {
      {"printf 'VLJPS\\tREADY\\n'; exec sleep 60", "JPS controller emitted an unexpected startup line `VLJPS\tREADY`"},
      {"printf 'VLJPS\\tPORT\\t0\\n'; exec sleep 60", "JPS controller published an invalid port"},
      {"echo no-port >&2; exit 3", "JPS controller exited before publishing a port"},
      {"printf 'VLJPS\\tPORT\\t4711\\n'; printf 'VLJPS\\tSTAGED\\n'; exec sleep 60",
       "JPS controller emitted an unexpected preload line `VLJPS\tSTAGED`"},
      {"printf 'VLJPS\\tPORT\\t4711\\n'; exit 4", "JPS controller disconnected during preload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    controller(c.controller);
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    // Only the beginning is compared, since the children's output may follow the message.
    EXPECT_TRUE(prepared.error().starts_with(c.expected)) << prepared.error();
    const DurableBrokerFence fence = on_disk();
    EXPECT_FALSE(fence.controller || fence.builder || fence.session_id);
    EXPECT_EQ(fence.phase, DurableBrokerPhase::Stopping);
    EXPECT_FALSE(published());
    // Of the five scripts only this one writes to stderr, so only its error can be expected to
    // repeat such text.
    if (c.controller.find("no-port") != std::string::npos) {
      EXPECT_NE(prepared.error().find("no-port"), std::string::npos) << prepared.error();
    }
    // The next case's preparation starts from a preloading broker again.
    ASSERT_TRUE(fence_->update([](DurableBrokerFence& copy) -> Status {
      // Without this reset the next case would find Stopping on disk from the run before, and its
      // phase check would pass whatever its own run did.
      copy.phase = DurableBrokerPhase::Preloading;
      return ok();
    }));
  }
  // Not one of the children is left, reaped or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(HeadlessJpsPreparation, RefusalsBeforeAnyChildLeaveTheFenceAlone) {
  // The script leaves a marker file as soon as it runs, so the missing file at the end shows that
  // none of the three refusals started a controller.
  controller("touch '" + (project_.root / "controller-ran").string() + "'; exec sleep 60");
  const DurableBrokerFence before = on_disk();
  // A replacement preload of a broker still in its first preload.
  EXPECT_EQ(prepare(true).error(),
            "durable broker preload phase changed unexpectedly from ReplacementPreloading to Preloading");
  stop_.store(true);
  EXPECT_EQ(prepare().error(), "standalone JPS preload was stopped before spawn");
  stop_.store(false);
  // This refusal comes last because the policy is not put back, whereas the stop flag is cleared
  // again after its own case.
  launch_.make_policy.reset();
  EXPECT_EQ(prepare().error(), "selected Application Make policy is unavailable");
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(fs::exists(project_.root / "controller-ran"));
}

// The script is that of a successful start-up, which would otherwise move the fence to Ready. A
// stop that was already recorded must survive it, even though the preparation itself succeeds.
TEST_F(HeadlessJpsPreparation, AStoppingBrokerStaysStoppingThroughAPreparation) {
  controller("printf 'VLJPS\\tPORT\\t4711\\n'; printf 'VLJPS\\tREADY\\n'; exec sleep 60");
  ASSERT_TRUE(fence_->update([](DurableBrokerFence& copy) -> Status {
    copy.phase = DurableBrokerPhase::Stopping;
    return ok();
  }));
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(on_disk().phase, DurableBrokerPhase::Stopping);
}

}  // namespace
}  // namespace preparation_run
}  // namespace velmora::headless_jps
