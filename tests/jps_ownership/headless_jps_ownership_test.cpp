#include "jps_ownership/headless_jps_ownership.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process_scan/instance_id.hpp"
#include "process_scan/jps_processes.hpp"
#include "process_scan/observer_batch.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::headless_jps {

using process_scan::current_process_instance_id;
using process_scan::ObservationSource;

namespace {

TEST(HeadlessJpsOwnershipProof, OnlyTheOwnBuilderMayOwnTheProject) {
  testing::FakeStudio studio;
  const auto root = studio.project("pc");
  testing::ReportingChild builder(testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + root.string()}),
                                  {});
  testing::ReportingChild orphan(testing::jps_builder_argv(studio.java(), {}), {});
  const auto both = testing::own_observation({builder.pid(), orphan.pid()});
  const auto own_only = testing::own_observation({builder.pid()});
  const auto pid = static_cast<std::uint32_t>(builder.pid());

  const auto foreign = ensure_headless_jps_ownership(root, std::nullopt, {}, own_only);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            fmt::format("BuildMain PID {} already owns this project's JPS state (reason=unspecified, "
                        "process_instance={}, expected_builder=none)",
                        pid, *current_process_instance_id(builder.pid())));
  EXPECT_TRUE(ensure_headless_jps_ownership(root, pid, {}, own_only));

  // An ambiguous builder beside the own one is the failure once the scan ends.
  const auto ambiguous = ensure_headless_jps_ownership(root, pid, {}, both);
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().text().starts_with(fmt::format(
      "BuildMain PID {} has ambiguous project ownership (reason=project_root_or_ancestry_absent", orphan.pid())))
      << ambiguous.error().text();
  const auto handed_back =
      inspect_ready_jps_ownership(root, {pid, *current_process_instance_id(builder.pid())}, {}, both);
  ASSERT_TRUE(handed_back) << handed_back.error().text();
  EXPECT_TRUE(*handed_back);

  EXPECT_EQ(ensure_headless_jps_ownership(root, 0u, {}, own_only).error().text(), "own BuildMain PID is invalid");
  EXPECT_EQ(ensure_headless_jps_ownership(root, 2'147'483'653u, {}, own_only).error().text(),
            "exact process-instance identity for own BuildMain pid 2147483653 is unavailable");
}

// Inside a watch pass's batch scope every proof still takes both observations itself, so a
// second target in the pass is proved like the first, and the pass's batch is left as it was
// (a batch that outlived its lifetime meanwhile may be dropped, as any later observation drops it).
TEST(HeadlessJpsOwnershipProof, EveryProofInAWatchPassObservesTwiceItself) {
  testing::FakeStudio studio;
  const auto root = studio.project("pc");
  testing::ReportingChild builder(testing::jps_builder_argv(studio.java(), {"-Dpreload.project.path=" + root.string()}),
                                  {});
  const auto own_only = testing::own_observation({builder.pid()});
  int observations = 0;
  const ObservationSource counted = [&] {
    ++observations;
    return own_only();
  };
  const auto pid = static_cast<std::uint32_t>(builder.pid());
  namespace observer_batch = process_scan::observer_batch;
  process_scan::with_observer_ownership_batch([&] {
    for (int target = 0; target < 3; ++target) {
      SCOPED_TRACE(target);
      // An earlier target's scan left the pass a batch (a new one once the last expired).
      const auto batch = []() -> std::optional<observer_batch::Batch> {
        auto slot = observer_batch::peek_slot();
        if (auto* held = std::get_if<observer_batch::Batch>(&slot)) return std::move(*held);
        return std::nullopt;
      };
      if (!batch() || batch()->expired(observer_batch::Clock::now())) {
        const auto first = scan_processes_for_standalone_jps_ownership(root, std::nullopt, {}, counted);
        ASSERT_TRUE(first && first->complete);
        ASSERT_TRUE(batch());
      }
      const auto opened_at = batch()->opened_at;
      observations = 0;
      const auto proved = ensure_headless_jps_ownership(root, pid, {}, counted);
      EXPECT_TRUE(proved) << proved.error().text();
      EXPECT_EQ(observations, 2);
      if (const auto after = batch()) {
        EXPECT_EQ(after->opened_at, opened_at) << "the proof's own observations never replace the pass's batch";
      } else {
        EXPECT_GT(observer_batch::Clock::now() - opened_at, observer_batch::kBatchLifetime) << "a young batch is kept";
      }
    }
  });
}

}  // namespace
}  // namespace velmora::headless_jps
