/*
 * Checks that stopping a broker yields a proof of settlement only when the recorded broker is
 * really gone. The cases run from no broker at all, through a crashed one with leftover files and
 * children, to one that still runs without a socket and one that answers a stop request. The
 * fixture writes the fence, token, socket and shutdown marker that a broker would leave, and the
 * tests look at which files and processes remain. Process identities have to be taken before the
 * process is reaped.
 */
#include "jps_client/exact_stop.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid can be reused after its process is reaped, so it is paired with an instance id. If no id
// can be read the field is empty, which is why callers take the identity while the process still
// exists, if only as a zombie.
DurableProcessIdentity exact_identity(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value_or("")};
}

struct StopFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root;
  BrokerPaths paths;
  ExactStopContext context;
  StopFixture() {
    fs::create_directories(home);
    root = fs::canonical(testing::write_build_project(dir / "project"));
    // This directory must exist before a fence is built, because building_fence captures its
    // ownership and dereferences the result unchecked.
    fs::create_directories(root / ".idea/settings/system/compile-server");
    paths = *broker_paths(root, home);
    context = {headless_jps::exact_stale_recovery_services(), home};
  }
  // The limit is turned into a fixed point in time when the call starts. The default of 30 s
  // leaves room for the 5 s wait before a stubborn child is killed.
  Result<ExactBrokerStopSettlementProof> stop(std::chrono::seconds within = 30s) const {
    return stop_and_prove_exact_broker_settlement_before(root, rt::Clock::now() + within, std::nullopt,
                                                         RestartCheckpointDisposition::Invalidate, context);
  }
  DurableBrokerFence building_fence(const DurableProcessIdentity& broker, const DurableProcessIdentity& controller,
                                    const DurableProcessIdentity& builder) const {
    DurableBrokerFence fence = testing::stopping_broker_fence(root);
    // The starting fence describes a stopping broker; it is turned into one that was interrupted
    // in the middle of a build, with a request already attempted.
    fence.phase = DurableBrokerPhase::Building;
    fence.broker = broker;
    fence.controller = controller;
    fence.builder = builder;
    testing::record_attempted_request(fence);
    fence.broker_socket = {paths.socket_path, 1, 2};
    fence.compile_server = *capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                           "JPS compile-server root", true);
    return fence;
  }
  // A socket file whose listener is gone, as a crashed broker leaves it.
  void leave_stale_socket() const {
    const auto address = *platform::unix_socket_address(paths.socket_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Clearing these bits makes bind create the socket file with mode 0600, for its owner alone.
    // Closing the descriptor later does not remove the file, which is what makes it stale.
    const mode_t mask = ::umask(0177);
    ASSERT_EQ(::bind(fd, address.get(), address.length), 0);
    ::umask(mask);
    ::close(fd);
  }
  bool any_artifact() const {
    // symlink_status does not follow links, so a dangling symlink left at one of these paths still
    // counts as an artifact.
    return fs::exists(fs::symlink_status(paths.fence_path)) || fs::exists(fs::symlink_status(paths.token_path)) ||
           fs::exists(fs::symlink_status(paths.socket_path)) ||
           fs::exists(fs::symlink_status(paths.shutdown_marker_path));
  }
};

TEST(HeadlessJpsExactStop, AProjectThatNeverHadABrokerIsProvedSettledAtOnce) {
  StopFixture f;
  const auto started = std::chrono::steady_clock::now();
  auto proof = f.stop();
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(proof->status().phase, HeadlessJpsPhase::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The proof holds the ownership lock: a second stop cannot settle meanwhile.
  const auto second = f.stop(1s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "admitted headless JPS broker spawn/run settlement did not settle before the foreground build admission "
            "deadline");
  // Consuming the proof gives up the lock it held, so the stop that timed out a moment ago now
  // succeeds.
  const HeadlessJpsStatus status = std::move(*proof).into_status();
  EXPECT_TRUE(f.stop());
  EXPECT_FALSE(f.any_artifact());
}

TEST(HeadlessJpsExactStop, ACrashedBrokersLeftoversAreRecoveredByExactIdentity) {
  StopFixture f;
  testing::ScopedChild broker({"true"});
  // Taken before the reap below, after which the process no longer exists and its instance id
  // could not be read.
  const DurableProcessIdentity gone = exact_identity(broker.pid());
  ASSERT_TRUE(broker.reap());
  testing::ScopedChild controller({"sleep", "30"});
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell also ignores
  // SIGTERM.
  testing::ScopedChild builder({"sh", "-c", "trap '' TERM; exec sleep 30"});
  // The executable becomes "sleep" after the trap has run, so seeing it proves that SIGTERM is
  // already ignored. Going on earlier could let the signal end the shell and make the timing below
  // fail.
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::read_symlink("/proc/" + std::to_string(builder.pid()) + "/exe").filename() == "sleep"; }));
  const DurableBrokerFence fence =
      f.building_fence(gone, exact_identity(controller.pid()), exact_identity(builder.pid()));
  ASSERT_TRUE(persist_durable_broker_fence(f.paths.fence_path, fence, std::nullopt));
  ASSERT_TRUE(write_broker_token(f.paths));
  f.leave_stale_socket();
  ASSERT_TRUE(write_durable_broker_shutdown_marker(shutdown_marker_for(fence, f.paths), f.paths, f.root));

  const auto started = std::chrono::steady_clock::now();
  auto proof = f.stop();
  ASSERT_TRUE(proof) << proof.error().text();
  // SIGTERM settles the controller; the builder that ignores it is killed 5 s later.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_TRUE(controller.wait_exited());
  EXPECT_TRUE(builder.wait_exited());
  EXPECT_FALSE(f.any_artifact());
}

TEST(HeadlessJpsExactStop, ARecordedBrokerThatStillRunsKeepsItsFenceAndNothingIsSignalled) {
  StopFixture f;
  // A plain sleep stands in for the broker: it is alive under the recorded identity but serves no
  // socket, so it can be neither asked to stop nor declared gone.
  testing::ScopedChild broker({"sleep", "30"});
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  const DurableBrokerFence fence =
      f.building_fence(exact_identity(broker.pid()), exact_identity(controller.pid()), exact_identity(builder.pid()));
  ASSERT_TRUE(persist_durable_broker_fence(f.paths.fence_path, fence, std::nullopt));
  const auto proof = f.stop();
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().text(),
            "recovery_pending: recorded broker process is still alive but its IPC endpoint is unavailable");
  const auto kept = *read_durable_broker_fence(f.paths.fence_path, f.root);
  ASSERT_TRUE(kept);
  // The refused stop still leaves a trace, moving the fence from Building to RecoveryPending.
  EXPECT_EQ(kept->fence.phase, DurableBrokerPhase::RecoveryPending);
  for (const auto* child : {&broker, &controller, &builder}) {
    EXPECT_EQ(observe_durable_process(exact_identity(child->pid())), DurableProcessObservation::Current);
  }

  // Once that broker is only a zombie it counts as gone.
  broker.kill_all();
  // The child is not reaped by the test at this point, so the next stop meets the same pid in a
  // different state and recovers from the fence kept above.
  ASSERT_TRUE(broker.wait_exited());
  auto recovered = f.stop();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_FALSE(f.any_artifact());
}

TEST(HeadlessJpsExactStop, ALiveBrokerGetsExactlyOneStopAndExits) {
  StopFixture f;
  const fs::path record = f.dir / "requests";
  testing::FakeBrokerProcess broker(f.root, f.home, record);

  // The socket lives under the fixed /tmp whatever the client's TMPDIR says.
  const testing::ScopedEnv tmpdir("TMPDIR", (f.dir / "elsewhere").c_str());
  auto proof = f.stop();
  ASSERT_TRUE(proof) << proof.error().text();
  const std::string received = testing::read_file(record);
  // The fake broker's record holds one line per request, so a single newline means that neither a
  // status probe nor a second stop was sent.
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1) << received;
  EXPECT_NE(received.find(R"("command":"stop")"), std::string::npos) << received;
  EXPECT_NE(received.find(R"("checkpoint_disposition":"invalidate")"), std::string::npos) << received;
  EXPECT_FALSE(f.any_artifact());
  EXPECT_EQ(broker.wait_exit_status(), 0);
}

}  // namespace
}  // namespace velmora::headless_jps
