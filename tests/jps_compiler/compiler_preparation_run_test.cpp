// A whole preparation on a discovered launch: the real controller compile (the host javac), then
// a stand-in Java whose controller and builder run the scripts each test writes beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "support/owned_children.hpp"
#include "support/preparation_project.hpp"

namespace velmora::headless_jps {
namespace preparation_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using preparation_fixture::read_text;

class HeadlessJpsPreparation : public ::testing::Test, protected preparation_fixture::PreparationProject {};

TEST_F(HeadlessJpsPreparation, APreparedCompilerRunsBothChildrenRecordedInAReadyFence) {
  controller("printf 'VLJPS\\tPORT\\t4711\\n'; echo controller-started >&2; printf 'VLJPS\\tREADY\\n'; exec sleep 60");
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(testing::process_alive(prepared->controller().pid));
  EXPECT_TRUE(testing::process_alive(prepared->builder().pid));
  EXPECT_EQ(ownership_proofs_, 2);  // before the cache and again before BuildMain starts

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
  const std::string arguments = read_text(project_.root / "builder-arguments");
  EXPECT_NE(arguments.find("VelmoraJpsController$BuildMainLauncher\n"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("\n127.0.0.1\n4711\n" + prepared->session_id() + "\n"), std::string::npos) << arguments;
  testing::await_tail_text(prepared->controller_stderr(), "controller-started\n");
  EXPECT_EQ(prepared->controller_stderr().text(), "controller-started\n");

  // Dropping it settles both and removes them from the fence.
  const pid_t controller_pid = prepared->controller().pid;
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
    EXPECT_TRUE(prepared.error().starts_with(c.expected)) << prepared.error();
    const DurableBrokerFence fence = on_disk();
    EXPECT_FALSE(fence.controller || fence.builder || fence.session_id);
    EXPECT_EQ(fence.phase, DurableBrokerPhase::Stopping);
    EXPECT_FALSE(published());
    if (c.controller.find("no-port") != std::string::npos) {
      EXPECT_NE(prepared.error().find("no-port"), std::string::npos) << prepared.error();
    }
    // The next case's preparation starts from a preloading broker again.
    ASSERT_TRUE(fence_->update([](DurableBrokerFence& copy) -> Status {
      copy.phase = DurableBrokerPhase::Preloading;
      return ok();
    }));
  }
  // Not one of the children is left, reaped or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The controller's READY is not enough: the builder's own preload must end too (PRELOADED), and
// a builder whose preload fails (its GAP instead) fails the first preload, its children settled.
TEST_F(HeadlessJpsPreparation, ACompilerIsReadyOnlyOnceItsBuilderEndedItsPreload) {
  controller("printf 'VLJPS\\tPORT\\t4711\\n'; printf 'VLJPS\\tREADY\\n'; exec sleep 60");
  for (const bool gap : {false, true}) {
    SCOPED_TRACE(gap);
    const fs::path preloaded = project_.root / (gap ? "preload-gap" : "preload-done");
    builder("exec '" + testing::helper_path("fake_attested_builder").string() + "' \"$@\" --velmora-test-preload-when='" +
            preloaded.string() + "'" + (gap ? " --velmora-test-preload-gap" : ""));
    auto preparing = std::async(std::launch::async, [&] { return prepare(); });
    // The builder is bound once its identity is published; READY has come or is coming.
    for (int i = 0; i < 3000 && !published(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(published());
    EXPECT_EQ(preparing.wait_for(300ms), std::future_status::timeout);
    testing::write_file(preloaded, "");
    auto prepared = preparing.get();
    if (!gap) {
      ASSERT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(on_disk().phase, DurableBrokerPhase::Ready);
      prepared = std::unexpected(std::string());
      // The next case starts from a preloading broker that published nothing.
      ASSERT_TRUE(fence_->update([](DurableBrokerFence& copy) -> Status {
        copy.phase = DurableBrokerPhase::Preloading;
        return ok();
      }));
      ASSERT_TRUE(cell_->with([](std::optional<HeadlessJpsIdentity>& slot) { slot.reset(); }));
      continue;
    }
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().starts_with("BuildMain wrapper reported a gap: preload cleanup timed out"))
        << prepared.error();
    const DurableBrokerFence fence = on_disk();
    EXPECT_FALSE(fence.controller || fence.builder || fence.session_id);
    EXPECT_EQ(fence.phase, DurableBrokerPhase::Stopping);
    EXPECT_FALSE(published());
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(HeadlessJpsPreparation, RefusalsBeforeAnyChildLeaveTheFenceAlone) {
  controller("touch '" + (project_.root / "controller-ran").string() + "'; exec sleep 60");
  const DurableBrokerFence before = on_disk();
  // A replacement preload of a broker still in its first preload.
  EXPECT_EQ(prepare(true).error(),
            "durable broker preload phase changed unexpectedly from ReplacementPreloading to Preloading");
  stop_.store(true);
  EXPECT_EQ(prepare().error(), "standalone JPS preload was stopped before spawn");
  stop_.store(false);
  launch_.make_policy.reset();
  EXPECT_EQ(prepare().error(), "selected Application Make policy is unavailable");
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(fs::exists(project_.root / "controller-ran"));
}

// Only a replacement builder's preload is observed: the first preload given a guard over the
// native watcher starts no child.
TEST_F(HeadlessJpsPreparation, AnInitialPreloadGivenANativeGuardIsRefusedBeforeAnyChild) {
  controller("touch '" + (project_.root / "controller-ran").string() + "'; exec sleep 60");
  const DurableBrokerFence before = on_disk();
  auto journal = std::make_shared<SharedSourceJournal>();
  auto signal = std::make_shared<std::atomic<bool>>(false);
  const NativeWatchLaunch watch{launch_.project_root, launch_.compile_server_root, launch_.fs_state_path,
                                paths_.checkpoint_path, {}, {}};
  auto started = start_watcher_with_restart_resume(watch, {}, {}, journal, signal);
  ASSERT_TRUE(started) << started.error().message;
  GenerationStateHandles handles;
  handles.journal = journal;
  handles.native = started->watcher;
  guard_.emplace(std::nullopt, handles);
  EXPECT_EQ(prepare().error(), "preload provenance is replacement-only");
  EXPECT_EQ(on_disk(), before);
  EXPECT_FALSE(fs::exists(project_.root / "controller-ran"));
}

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
