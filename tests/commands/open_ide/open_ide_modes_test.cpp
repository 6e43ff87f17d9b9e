// The Open IDE mode steps that need no Studio: the canonical profile test, the runtime proof
// watch's schedule on a virtual clock, the watcher's named thread, and the Build Accelerator steps of a
// request that does not name it.

#include "commands/open_ide/open_ide_modes.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_name.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_scan::StringDeduplicationRuntimeInspection;
using process_scan::StringDeduplicationRuntimeState;

// Both dotted spellings reduce to /work/p/.idea/settings/config: "./" drops out, "x/.." cancels,
// and "q/../p" becomes "p". The rejected paths show that the whole path must match: "config2"
// merely begins with the right name, and "/work/P" differs only in case.
TEST(OpenIdeModes, OnlyTheProjectLocalConfigIsTheCanonicalProfile) {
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
  // Moves only by the pauses the watch asks for, so each stamp is the sum of the pauses before it
  // and no real time passes.
  std::chrono::milliseconds now{0};
  std::vector<std::chrono::milliseconds> inspections;
  std::vector<std::pair<std::uint32_t, std::string>> records;
  // Must be set before run(), because calling an empty std::function throws.
  std::function<StringDeduplicationRuntimeInspection(std::chrono::milliseconds)> answer;
  // Empty means the root exists for the whole watch; otherwise it exists only strictly before this
  // time.
  std::optional<std::chrono::milliseconds> root_gone_at;

  void run() {
    // The hooks capture this object by reference, and the tests read its fields as soon as run()
    // returns, so the watch has to finish inside this call.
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
StringDeduplicationRuntimeInspection confirmed() {
  return {StringDeduplicationRuntimeState::Enabled, true, "inst", 42};
}

TEST(OpenIdeModes, AStudioThatNeverShowsTheOptionIsInspectedEightTimesForAboutThirtySeconds) {
  for (auto pending :
       {StringDeduplicationRuntimeState::NoRunningStudio, StringDeduplicationRuntimeState::Unavailable}) {
    VirtualWatch watch;
    watch.answer = [&](auto) { return state(pending); };
    watch.run();
    // The stamps are running sums of the pauses 250, 500, 1000, 2000, 3000, 5000, 8000 and 10000
    // ms. A pause comes before the first inspection too, so nothing is inspected at 0.
    EXPECT_EQ(watch.inspections, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1750ms, 3750ms, 6750ms, 11750ms,
                                                                         19750ms, 29750ms}));
    EXPECT_TRUE(watch.records.empty());
  }
}

TEST(OpenIdeModes, AnOptionShownAtFourSecondsIsRecordedAtTheFifthInspection) {
  VirtualWatch watch;
  watch.answer = [](std::chrono::milliseconds at) {
    // Four seconds falls between the fourth inspection at 3750 ms and the fifth at 6750 ms, so the
    // option is noticed 2750 ms after it appears.
    return at >= 4s ? confirmed() : state(StringDeduplicationRuntimeState::NoRunningStudio);
  };
  watch.run();
  // Stops the test on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(watch.inspections.size(), 5u);
  EXPECT_EQ(watch.inspections.back(), 6750ms);
  EXPECT_EQ(watch.records, (std::vector<std::pair<std::uint32_t, std::string>>{{42, "inst"}}));
}

TEST(OpenIdeModes, FinalOutcomesAndAnUnprovenConfirmationEndTheWatchWithoutARecord) {
  // The last two outcomes are Enabled but incomplete: one has the flag and pid 42 but no instance,
  // the other lacks the flag as well. A single inspection shows that none of the four is retried
  // as pending.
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
  // The inspection at 1750 ms still finds the root. The next pause of 2000 ms moves the clock to
  // 3750 ms, where the root is gone, so the root has to be checked after the pause and before
  // inspecting.
  watch.root_gone_at = 2s;
  watch.run();
  EXPECT_EQ(watch.inspections, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1750ms}));
}

// The names of this process's threads as the kernel shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one directory per thread here. A thread that exits before its comm is read just
  // adds an empty name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(OpenIdeModes, TheWatcherRunsOnItsNamedThreadAndTheCallerDoesNotWait) {
  testing::TempDir dir;
  // Linux keeps at most 15 characters of a thread name, so the search uses the kernel's form and
  // not the constant itself.
  const auto kernel_name = platform::kernel_thread_name(kLightweightRuntimeProofThreadName);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_lightweight_runtime_proof_watcher(dir.path(), std::nullopt, "/nowhere/Studio.app"));
  // The limit is below the schedule's first pause of 250 ms, so running the watch on the calling
  // thread would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  bool seen = false;
  // The new thread may not have its name yet when the call returns, so this polls for about one
  // second at most.
  for (int i = 0; i < 100 && !seen; ++i) {
    const auto names = thread_names();
    seen = std::find(names.begin(), names.end(), kernel_name) != names.end();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
}

TEST(OpenIdeModes, ARequestWithoutTheBuildAcceleratorHasNoReportAndNoDiagnostic) {
  testing::TempDir dir;
  // Shared by all three calls below, so the one check at the end covers both reconcile passes and
  // the inspection.
  std::vector<OpenIdeDiagnostic> diagnostics;
  for (bool dry_run : {true, false}) {
    auto reconciled = reconcile_open_ide_build_accelerator(dir.path(), std::nullopt, dry_run, diagnostics);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    // The outer result says the call succeeded; the inner value is the report, which must be
    // absent. The ASSERT above has to come first, because a failed result has no value to
    // dereference.
    EXPECT_FALSE(*reconciled);
  }
  auto inspected = inspect_open_ide_build_accelerator(dir.path(), std::nullopt, diagnostics);
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_FALSE(*inspected);
  EXPECT_TRUE(diagnostics.empty());
}

}  // namespace
}  // namespace velmora::commands
