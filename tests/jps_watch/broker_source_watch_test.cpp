/*
 * Exercises the binding of a project's source tree to a file watcher, using real directories and
 * real file events. The fixture's bind() attaches one snapshot to the project; the tests then
 * change files on disk and ask that snapshot for its next delta. next_delta() freezes and commits
 * in one step, so an edit has to come before the call meant to report it. The restart checkpoint
 * is a second piece of state: tests plant an unrecognised file at its path and check that it stays
 * there. A watch limit of one forces the portable fallback, whose delta asks for a rescan.
 */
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
  // The directories have to exist before bind() runs. The state file fs_state.dat is named in the
  // launch but not created, so a test starts with its parent directory alone.
  void SetUp() override {
    fs::create_directories(project / "src" / "pkg");
    fs::create_directories(project / "out");
    fs::create_directories(project / "gen" / "a" / "b");
    fs::create_directories(project / "system/compile-server/p");
    fs::create_directories(home);
    launch.project_root = project;
    launch.compile_server_root = project / "system/compile-server";
    launch.fs_state_path = project / "system/compile-server/p/fs_state.dat";
  }
  Result<SourceWatchBinding> bind(platform::FileEventStreamOptions native = {}) {
    return watch_broker_with_restart_resume(snapshot, launch, {project / "src"}, {project / "out"}, checkpoint, {},
                                            native);
  }
  // A batch frozen and committed, as a Build that consumed it.
  FsDelta next_delta() {
    auto delta = snapshot.delta_before_build();
    EXPECT_TRUE(delta) << delta.error().text();
    EXPECT_TRUE(snapshot.commit_build_batch());
    // A failed freeze has already been recorded by the expectation above; the empty delta lets the
    // caller carry on without dereferencing an error.
    return delta ? *delta : FsDelta{};
  }
  testing::TempDir dir;
  // Resolved up front because deltas are compared by exact path, and a temporary directory reached
  // through a symlink would not match. Members are initialised in declaration order, so dir must
  // stay above these paths.
  fs::path project = fs::canonical(dir.path()) / "project";
  fs::path home = fs::canonical(dir.path()) / "broker";
  fs::path checkpoint = home / "checkpoint.json";
  ValidatedBuildMainLaunch launch;
  SourceSnapshot snapshot;
};

TEST_F(BrokerSourceWatchTest, TheNativeWatcherHandsEachBuildWhatChangedSinceTheLast) {
  std::ofstream(project / "src/pkg/A.java") << "class A {}";
  std::ofstream(project / "src/pkg/B.java") << "class B {}";
  ::testing::internal::CaptureStderr();
  auto binding = bind();
  // Silence on stderr shows that the native watcher started, since the fallback prints a notice
  // there.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_TRUE(binding->rescan_required);
  EXPECT_EQ(binding->restart_reason, HeadlessJpsRestartReason::AbsentOrLegacyCheckpoint);
  EXPECT_EQ(snapshot.watcher(), SourceWatcherBackend::Native);
  EXPECT_FALSE(snapshot.lineage_established());

  const FsDelta first = next_delta();
  EXPECT_TRUE(first.rescan);
  ASSERT_TRUE(first.rescan_diagnostic);
  EXPECT_EQ(first.rescan_diagnostic->reason, "uninitialized_lineage");
  // The commit inside next_delta() is what leaves a barrier behind, from which the following quiet
  // Build gets an empty delta instead of another rescan.
  ASSERT_TRUE(snapshot.committed_barrier_event_id());

  EXPECT_EQ(render_fs_delta_lines(next_delta()),
            "Velmora JPS delta: rescan=false, changed=0, deleted=0, suppressed_mirrored_writebacks=0.\n");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // delta is taken. The path is expected once, however many events the truncation and write raise.
  std::ofstream(project / "src/pkg/A.java") << "class A { int x; }";
  const FsDelta edited = next_delta();
  EXPECT_FALSE(edited.rescan);
  EXPECT_EQ(edited.changed, std::vector<fs::path>{project / "src/pkg/A.java"});
  EXPECT_TRUE(edited.deleted.empty());
  fs::remove(project / "src/pkg/B.java");
  const FsDelta deleted = next_delta();
  EXPECT_EQ(deleted.deleted, std::vector<fs::path>{project / "src/pkg/B.java"});
  EXPECT_TRUE(deleted.changed.empty());

  // A new folder is no file event: the next Build rescans, the one after has deltas again.
  fs::create_directories(project / "src/pkg/sub");
  std::ofstream(project / "src/pkg/sub/C.java") << "class C {}";
  const FsDelta folder = next_delta();
  EXPECT_TRUE(folder.rescan);
  EXPECT_EQ(folder.rescan_diagnostic->reason, "unreducible_source_event");
  std::ofstream(project / "src/pkg/sub/C.java") << "class C { }";
  EXPECT_EQ(next_delta().changed, std::vector<fs::path>{project / "src/pkg/sub/C.java"});

  // An output write outside any build window is no compiler's: rescan.
  std::ofstream(project / "out/Stray.class") << "x";
  const FsDelta stray = next_delta();
  EXPECT_TRUE(stray.rescan);
  EXPECT_EQ(stray.rescan_diagnostic->reason, "unowned_compiler_guard");

  EXPECT_TRUE(invalidate_restart_checkpoint_before_request(snapshot));
  // The call above succeeded with no file present. A file that turns up afterwards has no recorded
  // identity, so the same call now refuses and leaves it alone.
  std::ofstream(checkpoint) << "{}";
  EXPECT_EQ(invalidate_restart_checkpoint_before_request(snapshot).error().text(),
            "durable FSEvents checkpoint appeared without a trusted identity");
  EXPECT_TRUE(fs::exists(checkpoint));
  // No continuity loss was recorded, so there is nothing to recover and the result is a successful
  // false, not an error.
  EXPECT_FALSE(recover_native_watcher_after_completed_build(snapshot).value());
}

TEST_F(BrokerSourceWatchTest, ACheckpointOccupantRefusesTheNativeStartAndStays) {
  std::ofstream(checkpoint) << "{}";
  auto binding = bind();
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().text(),
            "cannot establish a safe native FSEvents watcher: durable FSEvents checkpoint is not a recognized "
            "integrity-bound project checkpoint");
  EXPECT_TRUE(fs::exists(checkpoint));
}

TEST_F(BrokerSourceWatchTest, WithoutANativeWatcherEveryDeltaIsARescanAndNoCheckpointSurvives) {
  ::testing::internal::CaptureStderr();
  // A single watch cannot cover a source tree that already has a nested directory, so the native
  // start fails. Binding still succeeds, on the portable backend.
  auto binding = bind({.watch_limit = 1});
  const std::string notice = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(binding) << binding.error().text();
  // rfind with position 0 is a prefix test: the result is 0 if the notice starts with this text
  // and npos otherwise. The end of the notice is left open because it depends on the path.
  EXPECT_EQ(notice.rfind("Velmora native JPS watcher unavailable; safe source rescans required: cannot create "
                         "device-relative FSEvents stream: cannot watch",
                         0),
            0u)
      << notice;
  EXPECT_NE(notice.find("fs.inotify.max_user_watches"), std::string::npos);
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
  std::ofstream(checkpoint) << "{}";
  EXPECT_EQ(invalidate_restart_checkpoint_before_request(snapshot).error().text(),
            fmt::format("portable-fallback checkpoint `{}` is not absent or an exactly removable project checkpoint; "
                        "occupant preserved",
                        checkpoint.string()));
  EXPECT_TRUE(fs::exists(checkpoint));
  // Succeeds with the occupant still in place, because the failed call above already used up the
  // pair and nothing is left to invalidate.
  EXPECT_TRUE(invalidate_restart_checkpoint_for_shutdown(snapshot));
  EXPECT_FALSE(recover_native_watcher_after_completed_build(snapshot).value());
}

TEST_F(BrokerSourceWatchTest, AnAbsentCheckpointIsProvedAbsentOnce) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bind({.watch_limit = 1}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(validate_restart_checkpoint_for_clean_shutdown(snapshot));
  std::ofstream(checkpoint) << "{}";  // appears after the pair was consumed: no longer this broker's to remove
  EXPECT_TRUE(invalidate_restart_checkpoint_for_shutdown(snapshot));
  EXPECT_TRUE(fs::exists(checkpoint));
  // The direct call is given a project directory that was never created, and it must fail instead
  // of removing the file.
  EXPECT_FALSE(invalidate_safe_portable_fallback_checkpoint(checkpoint, project / "missing"));
}

TEST_F(BrokerSourceWatchTest, ARecordedRecoveryReplacesTheNativeWatcher) {
  ASSERT_TRUE(bind());
  const auto& state = snapshot.generation_state();
  // The state is reached through a const reference, but the marker sits behind a pointer and can
  // be set from here. A terminal bound of 0 is rejected as invalid, while 9 below is accepted.
  state.continuity_recovery->value = NativeContinuityRecovery{.failure_text = "lost", .terminal_bound = 0};
  EXPECT_EQ(recover_native_watcher_after_completed_build(snapshot).error().text(),
            "completed FSEvents continuity-recovery marker is invalid");
  const auto retired = snapshot.native_watcher();
  state.continuity_recovery->value = NativeContinuityRecovery{.failure_text = "lost", .terminal_bound = 9};
  auto replaced = recover_native_watcher_after_completed_build(snapshot);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(*replaced);
  EXPECT_NE(snapshot.native_watcher(), retired);
  // Recovery clears the marker, so one recorded loss leads to one replacement.
  EXPECT_FALSE(state.continuity_recovery->value);
  ASSERT_TRUE(snapshot.delta_before_build());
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
  // The overlap message names the first owned root that clashes, in the order given: {gen, gen/a}
  // reports gen, while {gen/a/b, gen} reports gen/a/b. The missing src/x also lies under the
  // source root, yet the inspection error is the one reported. The last case shows that a root
  // containing src and out overlaps them just as one inside them would.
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
