/*
 * Builds cold and live status records from one launch selection, then checks a live status and a
 * durable fence back against that selection. The broker cases create a real fence file under a
 * temporary home, because the ordinals are read through the fence handle and not from the launch.
 * The identity cases start from a matching record and change it step by step, so the exact error
 * text shows which check fired.
 */
#include "jps_launch/launch_status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "jps_state/broker_paths.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// The values are positional, and several neighbours are plain strings or paths, so reordering the
// members of the struct could shift values without a compile error. The paths need not exist; some
// tests pass just "/p".
LaunchStatusInputs test_launch(const fs::path& root) {
  return {root,
          "IU-1",
          "17",
          std::string(64, 'c'),
          "/ide",
          "/ide/java",
          root / ".idea/settings/system/compile-server",
          root / ".idea/settings/system/compile-server/data/fs_state.dat"};
}

TEST(HeadlessJpsLaunchStatus, ColdStatusCarriesTheLaunchIdentityAndNoOrdinals) {
  const auto launch = test_launch("/p");
  const HeadlessJpsStatus cold = status_for_launch(launch, std::nullopt, {"w"});
  EXPECT_EQ(cold.phase, HeadlessJpsPhase::Cold);
  EXPECT_FALSE(cold.ready || cold.request_delivered || cold.fallback);
  EXPECT_TRUE(cold.healthy && cold.fs_needs_rescan && cold.idle_memory_yield_supported &&
              cold.compile_excluded_ravuz_supported);
  // The `||` tests whether the optionals hold a value, not what the value is, so an ordinal of 0
  // would fail here too.
  EXPECT_FALSE(cold.fs_event_ordinal || cold.next_fs_event_ordinal);
  // An assertion that stops the test, since the lines below dereference the identity.
  ASSERT_TRUE(cold.identity);
  EXPECT_EQ(cold.identity->capability_id, "zedorizid-jps-terminal-abi-v1");
  EXPECT_EQ(cold.identity->compile_server_root, launch.compile_server_root);
  EXPECT_FALSE(cold.identity->application_name || cold.identity->session_id || cold.identity->controller_pid);
  EXPECT_EQ(cold.fs_state_path, launch.fs_state_path);
  EXPECT_EQ(cold.warnings, std::vector<std::string>{"w"});
  EXPECT_TRUE(encode_status(cold));
}

TEST(HeadlessJpsLaunchStatus, BrokerStatusTakesItsOrdinalsFromTheFence) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  // fs::canonical throws on a missing path, so the project directory has to be created first.
  const fs::path root = fs::canonical(dir / "project");
  const BrokerPaths paths = *broker_paths(root, dir / "home");
  DurableBrokerFence fence = testing::stopping_broker_fence(root);
  fence.fs_event_ordinal = 7;
  auto handle = *DurableBrokerFenceHandle::create(paths.fence_path, fence);

  LiveStatusFlags flags{HeadlessJpsPhase::Ready, true, true, false, false};
  const auto ready = broker_status_for_launch(test_launch(root), *handle, flags, std::nullopt, {});
  EXPECT_EQ(ready.fs_event_ordinal, 7u);
  // The next ordinal is derived from the fence's ordinal plus one, here 7 + 1 = 8.
  EXPECT_EQ(ready.next_fs_event_ordinal, 8u);
  // A pending rescan withholds the ordinal although the fence still holds 7.
  flags.fs_needs_rescan = true;
  EXPECT_FALSE(broker_status_for_launch(test_launch(root), *handle, flags, std::nullopt, {}).fs_event_ordinal);

  flags.fs_needs_rescan = false;
  // The change goes through the handle, since the local `fence` was only the input to create. At
  // the 64-bit maximum there is no next ordinal without wrapping to 0, so both ordinals are left
  // out.
  ASSERT_TRUE(handle->update([](DurableBrokerFence& x) {
    x.fs_event_ordinal = std::numeric_limits<std::uint64_t>::max();
    return ok();
  }));
  const auto last = broker_status_for_launch(test_launch(root), *handle, flags, std::nullopt, {});
  EXPECT_FALSE(last.fs_event_ordinal || last.next_fs_event_ordinal);
}

TEST(HeadlessJpsLaunchStatus, LiveAndDurableIdentitiesMustMatchTheSelection) {
  const auto launch = test_launch("/p");
  HeadlessJpsStatus live = status_for_launch(launch, std::nullopt, {});
  EXPECT_TRUE(validate_status_launch_identity(live, launch));
  live.identity->capability_id = "other";
  EXPECT_EQ(validate_status_launch_identity(live, launch).error().text(),
            "live JPS broker identity does not match the selected IDE generation");
  // The capability id is still wrong at this point, so getting the envelope message shows that the
  // envelope is checked before the identity.
  live.fallback = true;
  EXPECT_EQ(validate_status_launch_identity(live, launch).error().text(),
            "live JPS broker returned a mismatched status envelope");

  DurableBrokerFence fence = testing::stopping_broker_fence("/p");
  fence.generation_fingerprint = launch.generation_fingerprint;
  fence.compile_server.path = launch.compile_server_root;
  const SelectedScopeIdentity scope{"application_make", std::string(64, 'd')};
  // The outer dereference unwraps the result; the nullopt inside means that the fence matches but
  // gives no builder process id.
  EXPECT_EQ(*validate_durable_selection_identity(fence, launch, "App", scope), std::nullopt);
  EXPECT_EQ(validate_durable_selection_identity(fence, launch, "Other", scope).error().text(),
            "durable JPS broker ownership does not match the selected Application/IDE generation");
  const std::string scope_text = "durable JPS broker scope does not match the selected Application Make request";
  // Kind and scope fingerprint now match the request, yet the fence is refused until it also
  // carries a well-formed request fingerprint and a builder.
  fence.request_kind = "application_make";
  fence.scope_parameter_fingerprint = scope.parameter_fingerprint;
  EXPECT_EQ(validate_durable_selection_identity(fence, launch, "App", scope).error().text(), scope_text);
  fence.request_fingerprint = std::string(64, 'F');  // upper case is accepted
  fence.builder = {77, "b"};
  // With 64 hex digits in place, the check hands back the builder's process id, 77.
  EXPECT_EQ(*validate_durable_selection_identity(fence, launch, "App", scope), 77u);
  // One digit short of 64 is enough to be refused, with the same text as a scope mismatch.
  fence.request_fingerprint = std::string(63, 'f');
  EXPECT_EQ(validate_durable_selection_identity(fence, launch, "App", scope).error().text(), scope_text);
}

}  // namespace
}  // namespace velmora::headless_jps
