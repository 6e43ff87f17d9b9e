/*
 * Checks when a build outcome that never reached a broker may still fall back to another build.
 * The outcomes go through one authorize call together with a deadline, the project root and a stop
 * context, and the test compares what comes back. The first half runs with no fence on disk; the
 * second runs after a fence naming a live process has been written, so the two halves cannot be
 * swapped.
 */
#include "jps_client/fallback_authority.hpp"

#include <gtest/gtest.h>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_state/fence_file.hpp"
#include "platform/process_instance_id.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using Kind = HeadlessJpsBuildOutcome::Kind;

TEST(HeadlessJpsFallbackAuthority, OnlyAProvedStopLetsAnUndeliveredOutcomeFallBack) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  const fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  const ExactStopContext context{headless_jps::exact_stale_recovery_services(), dir / "home"};
  // The deadline is taken once, so the calls below share one 20 second budget instead of getting
  // 20 seconds each.
  const auto soon = rt::Clock::now() + std::chrono::seconds{20};

  HeadlessJpsBuildOutcome failed;
  failed.kind = Kind::Failed;
  failed.reason = "javac failed";
  HeadlessJpsBuildOutcome cancelled;
  cancelled.kind = Kind::Cancelled;
  cancelled.stdout_text = "cancelled";
  HeadlessJpsBuildOutcome completed;
  completed.kind = Kind::Completed;

  // No broker: every undelivered outcome keeps its fallback.
  EXPECT_EQ(authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome::unavailable("u"), soon, root, context),
            HeadlessJpsBuildOutcome::unavailable("u"));
  EXPECT_EQ(authorize_broker_fallback_after_exact_stop(failed, soon, root, context), failed);
  EXPECT_EQ(authorize_broker_fallback_after_exact_stop(cancelled, soon, root, context), cancelled);

  // A recorded broker that still runs cannot be proved stopped: delivery is claimed instead.
  DurableBrokerFence fence = testing::stopping_broker_fence(root);
  // The test records its own pid and instance id as the broker, so the recorded process is certain
  // to be alive throughout and no stop can be proved.
  fence.broker = {static_cast<std::uint32_t>(::getpid()), *platform::current_process_instance_id(::getpid())};
  // The fence goes under the same home that the context names, which is how the later calls come
  // to see it.
  ASSERT_TRUE(persist_durable_broker_fence((*broker_paths(root, dir / "home")).fence_path, fence, std::nullopt));
  const std::string why =
      "Gradle fallback is forbidden because exact broker settlement was not proved: recovery_pending: recorded broker "
      "process is still alive but its IPC endpoint is unavailable";
  const auto unproved =
      authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome::unavailable("u"), soon, root, context);
  EXPECT_EQ(unproved.kind, Kind::Failed);
  // The first reason is kept in front and the refusal is appended after "; ", so "u" becomes "u;
  // Gradle fallback is forbidden...".
  EXPECT_EQ(unproved.reason, "u; " + why);
  EXPECT_TRUE(unproved.request_delivered);
  const auto failed_unproved = authorize_broker_fallback_after_exact_stop(failed, soon, root, context);
  EXPECT_EQ(failed_unproved.reason, "javac failed; " + why);
  EXPECT_TRUE(failed_unproved.request_delivered);
  const auto cancel_unproved = authorize_broker_fallback_after_exact_stop(cancelled, soon, root, context);
  // A cancelled outcome changes kind to Failed here, yet its captured output survives.
  EXPECT_EQ(cancel_unproved.kind, Kind::Failed);
  EXPECT_EQ(cancel_unproved.stdout_text, "cancelled");
  EXPECT_TRUE(
      cancel_unproved.reason.starts_with("cancelled pre-COMMIT JPS generation cannot authorize fallback because exact "
                                         "broker settlement was not proved: "));
  // Completed and delivered outcomes never wait for a stop.
  EXPECT_EQ(authorize_broker_fallback_after_exact_stop(completed, soon, root, context), completed);
}

}  // namespace
}  // namespace velmora::headless_jps
