// The Open IDE mode steps that need no Studio: the canonical profile test, the runtime proof
// watch's schedule on a virtual clock, the watcher's thread, and the Build Accelerator steps of a
// request that does not name it.

#include "commands/open_ide_modes.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_scan::StringDeduplicationRuntimeInspection;
using process_scan::StringDeduplicationRuntimeState;

TEST(OpenIdeModes, OnlyTheProjectLocalConfigIsTheCanonicalProfile) {
  // The root is only a name here. Dot segments are resolved before the comparison, so
  // settings/x/../config matches. The match covers whole path components and is case sensitive,
  // which rules out config2 and /work/P.
  const fs::path root = "/work/p";
  EXPECT_TRUE(lightweight_report_targets_canonical_launch_profile("/work/p/.idea/settings/config", root));
  EXPECT_TRUE(lightweight_report_targets_canonical_launch_profile("/work/p/.idea/./settings/x/../config", root));
  EXPECT_TRUE(lightweight_report_targets_canonical_launch_profile("/work/q/../p/.idea/settings/config", root));
  EXPECT_FALSE(lightweight_report_targets_canonical_launch_profile("/work/p/.idea/settings/config2", root));
  EXPECT_FALSE(lightweight_report_targets_canonical_launch_profile("/home/u/.config/Studio", root));
  EXPECT_FALSE(lightweight_report_targets_canonical_launch_profile("/work/P/.idea/settings/config", root));
}

// The watch on a virtual clock: every sleep advances it, every inspection is stamped.
struct VirtualWatch {
  std::chrono::milliseconds now{0};
  std::vector<std::chrono::milliseconds> inspections;
  std::vector<std::pair<std::uint32_t, std::string>> records;
  std::function<StringDeduplicationRuntimeInspection(std::chrono::milliseconds)> answer;
  // Empty means that the project stays. Otherwise the root exists while now is less than this
  // value and is already gone at exactly that time.
  std::optional<std::chrono::milliseconds> root_gone_at;

  void run() {
    // The callbacks are given in the order pause, root check, inspection, record. Pausing only
    // moves now forward, so each stamp is the sum of the pauses before it.
    run_lightweight_runtime_proof_watch({
        [&](std::chrono::milliseconds pause) { now += pause; },
        [&] { return !root_gone_at || now < *root_gone_at; },
        [&] {
          inspections.push_back(now);
          return answer(now);
        },
        [&](std::uint32_t pid, const std::string& instance) { records.emplace_back(pid, instance); },
    });
  }
};

StringDeduplicationRuntimeInspection state(StringDeduplicationRuntimeState s) { return {s, false, std::nullopt, 0}; }
// The complete proof: enabled, confirmed, and with both an instance and a process id. The tests
// below take away one part at a time.
StringDeduplicationRuntimeInspection confirmed() {
  return {StringDeduplicationRuntimeState::Enabled, true, "inst", 42};
}

TEST(OpenIdeModes, AStudioThatNeverShowsTheOptionIsInspectedEightTimesForAboutThirtySeconds) {
  for (auto pending :
       {StringDeduplicationRuntimeState::NoRunningStudio, StringDeduplicationRuntimeState::Unavailable}) {
    VirtualWatch watch;
    watch.answer = [&](auto) { return state(pending); };
    watch.run();
    // The stamps correspond to pauses of 250, 500, 1000, 2000, 3000, 5000, 8000 and 10000 ms,
    // which add up to 29,750 ms. The first inspection also comes after a pause, not at zero.
    EXPECT_EQ(watch.inspections, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1750ms, 3750ms, 6750ms, 11750ms,
                                                                         19750ms, 29750ms}));
    EXPECT_TRUE(watch.records.empty());
  }
}

TEST(OpenIdeModes, AnOptionShownAtFourSecondsIsRecordedAtTheFifthInspection) {
  VirtualWatch watch;
  watch.answer = [](std::chrono::milliseconds at) {
    return at >= 4s ? confirmed() : state(StringDeduplicationRuntimeState::NoRunningStudio);
  };
  watch.run();
  // The fourth inspection, at 3750 ms, comes just before the option appears at 4 s; the next is at
  // 6750 ms and sees it. Five inspections instead of eight show that a record ends the watch.
  ASSERT_EQ(watch.inspections.size(), 5u);
  EXPECT_EQ(watch.inspections.back(), 6750ms);
  EXPECT_EQ(watch.records, (std::vector<std::pair<std::uint32_t, std::string>>{{42, "inst"}}));
}

TEST(OpenIdeModes, FinalOutcomesAndAnUnprovenConfirmationEndTheWatchWithoutARecord) {
  // NotEnabled and Ambiguous are final answers. The other two report Enabled but lack either the
  // instance or the confirmation, and that ends the watch as well: it neither retries nor records.
  for (const auto& outcome :
       {state(StringDeduplicationRuntimeState::NotEnabled), state(StringDeduplicationRuntimeState::Ambiguous),
        StringDeduplicationRuntimeInspection{StringDeduplicationRuntimeState::Enabled, true, std::nullopt, 42},
        StringDeduplicationRuntimeInspection{StringDeduplicationRuntimeState::Enabled, false, std::nullopt, 0}}) {
    VirtualWatch watch;
    watch.answer = [&](auto) { return outcome; };
    watch.run();
    EXPECT_EQ(watch.inspections.size(), 1u);
    EXPECT_TRUE(watch.records.empty());
  }
}

TEST(OpenIdeModes, ARemovedProjectEndsTheWatchBeforeItsNextInspection) {
  VirtualWatch watch;
  watch.answer = [](auto) { return state(StringDeduplicationRuntimeState::NoRunningStudio); };
  watch.root_gone_at = 2s;
  watch.run();
  // After the inspection at 1750 ms the watch pauses for 2000 ms and wakes at 3750 ms, when the
  // root is gone. The root check sits between the pause and the inspection, so there is no fourth
  // stamp.
  EXPECT_EQ(watch.inspections, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1750ms}));
}

TEST(OpenIdeModes, TheWatcherThreadStartsAndEndsOnAMissingProject) {
  // The thread checks the root before inspecting, so a project that is gone ends it at once.
  testing::TempDir dir;
  // "gone" is never created inside the temporary directory. The true result says only that the
  // thread was started, not that it found anything.
  EXPECT_TRUE(start_lightweight_runtime_proof_watcher(dir.path() / "gone", std::nullopt, "/nowhere/Studio.app"));
}

TEST(OpenIdeModes, ARequestWithoutTheBuildAcceleratorHasNoReportAndNoDiagnostic) {
  testing::TempDir dir;
  // Shared by the three calls and checked once at the end, so a diagnostic from any of them fails
  // the test.
  std::vector<OpenIdeDiagnostic> diagnostics;
  for (bool dry_run : {true, false}) {
    auto reconciled = reconcile_open_ide_build_accelerator(dir.path(), std::nullopt, dry_run, diagnostics);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    // The outer result is a success and the optional inside it is empty: not naming the
    // accelerator is no error, whether or not this is a dry run.
    EXPECT_FALSE(*reconciled);
  }
  auto inspected = inspect_open_ide_build_accelerator(dir.path(), std::nullopt, diagnostics);
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_FALSE(*inspected);
  EXPECT_TRUE(diagnostics.empty());
}

}  // namespace
}  // namespace velmora::commands
