/*
 * Checks how the fence left by a broker is recovered: when recovery must refuse, which recorded
 * children it ends, and when the fence file goes away. Each recovery test writes a fence for a
 * temporary project, runs the recovery once or more, and then compares the error text, the fence
 * on disk and the state of real child processes. A refusal leaves the fence in place, so a later
 * attempt can still find what it recorded. The last test covers the leftover token, socket and
 * fence, and the status reported while recovery is pending.
 */
#include "jps_state/stale_recovery.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "platform/process_instance_id.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A pid alone can be reused; the instance id ties it to one particular process.
DurableProcessIdentity exact(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value_or("")};
}

// `services` holds a lambda that captures `this` to count the ownership proofs, so a fixture must
// stay where it was built: a copy would count into the original.
struct RecoveryFixture {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  int ownership_proofs = 0;
  StaleRecoveryServices services{process_scan::verified_process_binder(), [this](const fs::path&) {
                                   ++ownership_proofs;
                                   return ok();
                                 }};
  RecoveryFixture() {
    fs::create_directories(dir / "home");
    root = fs::canonical(testing::write_build_project(dir / "project"));
    // Has to exist before `fence` is called, which captures the ownership of this very directory.
    fs::create_directories(root / ".idea/settings/system/compile-server");
    paths = *broker_paths(root, dir / "home");
  }
  // A fence whose directories are the real ones, for a broker `broker`.
  DurableBrokerFence fence(const DurableProcessIdentity& broker) const {
    DurableBrokerFence fence = testing::stopping_broker_fence(root);
    fence.broker = broker;
    testing::record_attempted_request(fence);
    fence.compile_server = *capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                           "JPS compile-server root", true);
    return fence;
  }
  // Passes `std::nullopt` as the last argument; tests that write a second fence first have the
  // earlier one removed or retired.
  void write(const DurableBrokerFence& fence) const {
    const auto written = persist_durable_broker_fence(paths.fence_path, fence, std::nullopt);
    ASSERT_TRUE(written) << written.error().text();
  }
  // Dereferences both the result and the optional inside it, so it may be called only while a
  // readable fence exists.
  DurableBrokerFence on_disk() const { return (*read_durable_broker_fence(paths.fence_path, root))->fence; }
  Result<bool> recover(const std::optional<std::string>& application = std::nullopt) {
    return recover_stale_durable_broker_fence_under_lock(paths, root, application, services);
  }
};

// The identity is taken before the child is reaped, because until then even an exited process
// keeps its pid. Afterwards the identity belongs to no live process, which is how the tests stand
// in for a dead broker.
DurableProcessIdentity gone_identity() {
  testing::ScopedChild child({"true"});
  const DurableProcessIdentity identity = exact(child.pid());
  child.reap();
  return identity;
}

TEST(HeadlessJpsStaleRecovery, RefusesWhileTheRecordedBrokerMayStillOwnTheProject) {
  RecoveryFixture f;
  // Without a fence there is nothing to recover, and that is a plain false rather than an error.
  EXPECT_FALSE(*f.recover());

  // The test process itself plays the broker, so it is certain to be alive.
  DurableBrokerFence alive = f.fence(exact(::getpid()));
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  alive.phase = DurableBrokerPhase::Building;
  alive.controller = exact(controller.pid());
  alive.builder = exact(builder.pid());
  f.write(alive);
  EXPECT_EQ(f.recover().error().text(),
            "recovery_pending: recorded broker process is still alive but its IPC endpoint is unavailable");
  // Even a refused recovery rewrites the phase, from Building to RecoveryPending, and keeps the
  // recorded children.
  EXPECT_EQ(f.on_disk().phase, DurableBrokerPhase::RecoveryPending);
  EXPECT_TRUE(f.on_disk().controller);  // nothing settled, nothing signalled
  EXPECT_EQ(observe_durable_process(exact(controller.pid())), DurableProcessObservation::Current);

  // The broker is still alive, yet the application is what gets reported: that check comes before
  // the one on the process.
  EXPECT_EQ(f.recover("Other").error().text(),
            "recovery_pending: durable broker fence belongs to Application `App` rather than `Other`");

  fs::remove(f.paths.fence_path);
  // A live pid with a foreign instance id. The recorded broker cannot be this process, but
  // recovery still refuses instead of taking it for dead.
  DurableBrokerFence reused = f.fence({static_cast<std::uint32_t>(::getpid()), "another instance"});
  f.write(reused);
  EXPECT_EQ(f.recover().error().text(), "recovery_pending: recorded broker PID was reused by another process instance");
}

TEST(HeadlessJpsStaleRecovery, SettlesTheChildrenAndRetiresTheFence) {
  RecoveryFixture f;
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  DurableBrokerFence stale = f.fence(gone_identity());
  stale.phase = DurableBrokerPhase::Building;
  // The pid is alive but the id does not match, so recovery must not signal this process.
  stale.controller = {static_cast<std::uint32_t>(controller.pid()), "a reused pid"};
  stale.builder = exact(builder.pid());
  f.write(stale);

  // The controller cannot be settled exactly: its reason alone, though the builder was settled.
  EXPECT_EQ(f.recover().error().text(), "refusing recovery because recorded JPS controller pid " +
                                            std::to_string(controller.pid()) + " belongs to another process instance");
  // The builder was ended even though the call as a whole failed; one child that cannot be settled
  // does not hold up the other.
  EXPECT_TRUE(builder.wait_exited());
  EXPECT_TRUE(f.on_disk().controller && f.on_disk().builder);

  fs::remove(f.paths.fence_path);
  // Now both identities are exact. The builder has already exited, and recovery has to accept that
  // as settled.
  stale.controller = exact(controller.pid());
  f.write(stale);
  const auto recovered = f.recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  // True means that a fence was retired, as opposed to the false for no fence at all.
  EXPECT_TRUE(*recovered);
  EXPECT_FALSE(fs::exists(f.paths.fence_path));
  EXPECT_TRUE(controller.wait_exited());
  EXPECT_EQ(f.ownership_proofs, 0);
}

// The dead broker's Build created its output root, recorded absent, before the broker died: the
// recovery settles the builder, proves that no other JPS owner exists and retires the fence. A
// recorded root replaced meanwhile still keeps the claim.
TEST(HeadlessJpsStaleRecovery, RetiresAFenceWhoseBuildCreatedAnOutputRoot) {
  RecoveryFixture f;
  // Removed before the fence is built, so that the output root is recorded as absent; the check on
  // `device` below confirms it.
  fs::remove_all(f.root / "out");
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  DurableBrokerFence stale = f.fence(gone_identity());
  stale.phase = DurableBrokerPhase::Building;
  stale.controller = exact(controller.pid());
  stale.builder = exact(builder.pid());
  stale.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
  ASSERT_FALSE(stale.output_roots.at(0).device);
  f.write(stale);
  fs::create_directory(f.root / "out");
  const auto recovered = f.recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_TRUE(*recovered);
  EXPECT_TRUE(builder.wait_exited());
  EXPECT_FALSE(fs::exists(f.paths.fence_path));
  EXPECT_EQ(f.ownership_proofs, 1);

  // Second round: no children are left to settle, and the output root is recorded while it exists,
  // so its identity is known.
  stale.phase = DurableBrokerPhase::RecoveryPending;
  stale.controller.reset();
  stale.builder.reset();
  stale.output_roots = *capture_durable_output_ownership(f.root, {f.root / "out"});
  f.write(stale);
  fs::rename(f.root / "out", f.root / "old-out");  // kept, so the new one cannot reuse its inode
  fs::create_directory(f.root / "out");
  const auto refused = f.recover();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "JPS output root `" + (f.root / "out").native() + "` changed durable identity");
  EXPECT_EQ(f.on_disk().phase, DurableBrokerPhase::RecoveryPending);
  // Still one from the first round: the replaced root is refused before another proof is asked
  // for.
  EXPECT_EQ(f.ownership_proofs, 1);
}

TEST(HeadlessJpsStaleRecovery, ArtifactChecksAndRecoveryPendingStatuses) {
  RecoveryFixture f;
  EXPECT_FALSE(broker_ownership_artifacts_are_present(f.paths));
  EXPECT_TRUE(require_broker_ownership_artifacts_absent(f.paths));
  // The link points nowhere. A check that followed links would miss it, but the artifact still
  // counts as present.
  fs::create_symlink(f.dir / "missing", f.paths.token_path);
  EXPECT_TRUE(broker_ownership_artifacts_are_present(f.paths));
  EXPECT_EQ(require_broker_ownership_artifacts_absent(f.paths).error().text(),
            "unresolved standalone JPS broker token exists at `" + f.paths.token_path.native() + "`");
  EXPECT_EQ(require_cleared_broker_artifact(f.paths.token_path, "token").error().text(),
            "exact broker Stop left the durable token artifact in place");
  EXPECT_TRUE(require_cleared_broker_artifact(f.paths.socket_path, "socket"));

  // With no fence to read, the status assumes the worst: the request was delivered and a rescan is
  // needed.
  const HeadlessJpsStatus missing = recovery_pending_status_for_paths(f.paths, f.root, "r");
  EXPECT_EQ(missing.warnings, std::vector<std::string>{"recovery_pending: r; durable ownership fence is missing"});
  EXPECT_TRUE(missing.fs_needs_rescan && missing.request_delivered && !missing.identity);
  EXPECT_EQ(missing.phase, HeadlessJpsPhase::Failed);

  DurableBrokerFence fence = f.fence(gone_identity());
  fence.fs_needs_rescan = false;
  // The largest ordinal has no successor, so the next one must be left out rather than wrap to
  // zero.
  fence.fs_event_ordinal = std::numeric_limits<std::uint64_t>::max();
  f.write(fence);
  // The token link is still there too, so the message shows that the fence is looked at first.
  EXPECT_EQ(require_broker_ownership_artifacts_absent(f.paths).error().text(),
            "unresolved standalone JPS durable ownership fence exists at `" + f.paths.fence_path.native() + "`");
  const HeadlessJpsStatus from_fence = recovery_pending_status_for_paths(f.paths, f.root, "r");
  EXPECT_EQ(from_fence.warnings, std::vector<std::string>{"recovery_pending: r"});
  ASSERT_TRUE(from_fence.identity);
  EXPECT_EQ(from_fence.identity->session_id, fence.session_id);
  EXPECT_EQ(from_fence.fs_event_ordinal, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(from_fence.next_fs_event_ordinal);
  EXPECT_TRUE(encode_status(from_fence));
}

}  // namespace
}  // namespace velmora::headless_jps
