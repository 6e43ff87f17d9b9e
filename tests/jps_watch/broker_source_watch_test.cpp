#include "jps_watch/broker_source_watch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "jps_watch/generation_write_window.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

class BrokerSourceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project / "src");
    fs::create_directories(project / "out");
    fs::create_directories(project / "gen" / "a" / "b");
    fs::create_directories(home);
    launch.project_root = project;
  }
  testing::TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "project";
  fs::path home = fs::canonical(dir.path()) / "broker";
  fs::path checkpoint = home / "checkpoint.json";
  ValidatedBuildMainLaunch launch;
  SourceSnapshot snapshot;
};

TEST_F(BrokerSourceWatchTest, WithoutANativeWatcherEveryDeltaIsARescanAndNoCheckpointSurvives) {
  std::ofstream(checkpoint) << "{}";
  ::testing::internal::CaptureStderr();
  auto binding = watch_broker_with_restart_resume(snapshot, launch, {project / "src"}, {project / "out"}, checkpoint);
  const std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(notice,
            "Velmora native JPS watcher unavailable; safe source rescans required: the native FSEvents watcher is not "
            "available on this platform\n");
  EXPECT_TRUE(binding->rescan_required);
  EXPECT_EQ(binding->restart_reason, HeadlessJpsRestartReason::ContinuityLoss);
  EXPECT_EQ(snapshot.watcher(), SourceWatcherBackend::Portable);
  EXPECT_FALSE(snapshot.lineage_established());
  auto delta = snapshot.delta_before_build();
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->rescan);
  EXPECT_EQ(validate_checkpoint_guard_state(snapshot).error().text(),
            "restart checkpoint validation has no durable native FSEvents stream");

  // An occupant it cannot recognise is kept and named; the pair is consumed by that first try.
  EXPECT_EQ(invalidate_restart_checkpoint_before_request(snapshot).error().text(),
            fmt::format("portable-fallback checkpoint `{}` is not absent or an exactly removable project checkpoint; "
                        "occupant preserved",
                        checkpoint.string()));
  EXPECT_TRUE(fs::exists(checkpoint));
  EXPECT_TRUE(invalidate_restart_checkpoint_for_shutdown(snapshot));
  EXPECT_FALSE(recover_native_watcher_after_completed_build(snapshot).value());
}

TEST_F(BrokerSourceWatchTest, AnAbsentCheckpointIsProvedAbsentOnce) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watch_broker_with_restart_resume(snapshot, launch, {project / "src"}, {}, checkpoint));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(validate_restart_checkpoint_for_clean_shutdown(snapshot));
  std::ofstream(checkpoint) << "{}";  // appears after the pair was consumed: no longer this broker's to remove
  EXPECT_TRUE(invalidate_restart_checkpoint_for_shutdown(snapshot));
  EXPECT_TRUE(fs::exists(checkpoint));
  EXPECT_FALSE(invalidate_safe_portable_fallback_checkpoint(checkpoint, project / "missing"));
}

TEST_F(BrokerSourceWatchTest, ARecordedRecoveryNeedsANativeWatcher) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watch_broker_with_restart_resume(snapshot, launch, {project / "src"}, {}, checkpoint));
  ::testing::internal::GetCapturedStderr();
  const auto& state = snapshot.generation_state();
  state.continuity_recovery->value = NativeContinuityRecovery{.failure_text = "lost", .terminal_bound = 0};
  EXPECT_EQ(recover_native_watcher_after_completed_build(snapshot).error().text(),
            "completed FSEvents continuity-recovery marker is invalid");
  state.continuity_recovery->value = NativeContinuityRecovery{.failure_text = "lost", .terminal_bound = 9};
  EXPECT_EQ(recover_native_watcher_after_completed_build(snapshot).error().text(),
            "runtime FSEvents recovery has no checkpoint manager");
  EXPECT_FALSE(state.continuity_recovery->value);
}

TEST_F(BrokerSourceWatchTest, GenerationOwnedRootsAreExactWatchedDirectoriesApart) {
  fs::create_directory_symlink(project / "gen", project / "link");
  const fs::path gen = project / "gen";
  const auto message = [](std::string_view form, const fs::path& root) {
    return fmt::format(fmt::runtime(form), root.string());
  };
  struct Case {
    std::vector<fs::path> owned;
    std::vector<fs::path> watched;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{gen}, {gen}, ""},
      {{project / "link"},
       {project / "link"},
       message("JPS generation-owned binary root `{}` is not an exact watched real directory", project / "link")},
      {{gen}, {}, message("JPS generation-owned binary root `{}` is not an exact watched real directory", gen)},
      {{project / "src" / "x"},
       {project / "src" / "x"},
       message("cannot inspect JPS generation-owned binary root `{}`: No such file or directory",
               project / "src" / "x")},
      {{gen, gen / "a"},
       {gen, gen / "a"},
       message("JPS generation-owned binary root `{}` overlaps another owned root", gen)},
      {{gen / "a" / "b", gen},
       {gen, gen / "a" / "b"},
       message("JPS generation-owned binary root `{}` overlaps another owned root", gen / "a" / "b")},
      {{project},
       {project},
       message("JPS generation-owned binary root `{}` overlaps a source or output root", project)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.expected);
    const auto checked =
        validate_generation_owned_write_roots(test.owned, test.watched, {project / "src"}, {project / "out"});
    if (test.expected.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), test.expected);
    }
  }
}

}  // namespace
}  // namespace velmora::headless_jps
