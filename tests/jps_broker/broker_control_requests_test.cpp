/*
 * Tests how a broker answers status, stop and memory-yield requests, and how its end settles the
 * compiler children and the files on disk. The tests drive the loop state directly instead of
 * running a broker loop: they set fields, call the handler and look at the state, the fence file
 * and the reply on a socket pair. A Stop is recorded at once but answered at the end, whereas a
 * memory yield is answered immediately. The fence file carries the phase and the child identities,
 * so it has to outlive an end that could not settle the children.
 */
#include "jps_broker/broker_control_requests.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

#include "jps_broker/broker_startup.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/wire_framing.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `exec` replaces the shell, so the spawned pid is the sleeping process itself and a kill reaches
// it. The 30 seconds bound its life if a test aborts early.
constexpr const char* kChild = "exec sleep 30";
// A controller that ends on the shutdown's CANCEL, and a BuildMain that ends with it.
constexpr const char* kCancellableController = "exec timeout 5 head -c 7 >&2";

// A broker's loop state as its start-up leaves it: a READY fence naming this process as the
// broker, the published endpoint with its cleanup, and a source snapshot.
struct Broker {
  // Member order matters: `state` holds raw pointers into `endpoint` and `source`, and members are
  // destroyed in reverse, so it goes before them. For the same reason, and because a service
  // captures `this`, the fixture must stay where it was built.
  testing::PairFence pair;
  BrokerEndpoint endpoint;
  SourceSnapshot source;
  BrokerLoopState state;
  // The engine's real services with real process checks; tests replace single functions where they
  // need a failure or a record.
  BrokerEndServices services = engine_broker_end_services(process_scan::verified_process_binder());
  std::vector<fs::path> restored;

  Broker() {
    pair.make_ready();
    pair.freeze_request();
    endpoint = *publish_broker_endpoint(pair.paths, pair.root);
    // The launch data and the application name are taken from the fence, so the fence must already
    // be filled in by the calls above.
    state.launch = testing::launch_of_fence_generation<LaunchStatusInputs>(pair.fence);
    state.application = pair.fence.application_name;
    state.cleanup = endpoint.cleanup.get();
    state.source = &source;
    // Records the project root instead of restoring anything, so a test can tell whether and how
    // often the plain restore was asked for.
    services.restore_compiler_preload = [this](const fs::path& root) {
      restored.push_back(root);
      return ok();
    };
  }

  // A READY compiler over two shell children, recorded in the fence.
  void make_ready() {
    // Starts real processes. The controller ends after reading seven bytes, the length of CANCEL
    // with a newline, or after five seconds, so a missed CANCEL cannot hang the test for long.
    state.ready.emplace(pair.prepare(kCancellableController, "exit 0"));
    state.fence = state.ready->fence();
  }
  // A fence on disk without a compiler in memory.
  void record_fence(const DurableProcessIdentity& controller, const DurableProcessIdentity& builder) {
    // Leaves `state.ready` empty, so an end has just the recorded identities to find the children
    // by.
    state.fence = pair.create(controller, builder);
  }
  // A Stop requester: the broker keeps one end, the test reads the other.
  platform::UniqueFd stop(RestartCheckpointDisposition disposition) {
    // The caller must keep the returned end: dropping it closes the connection on which the final
    // status arrives.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    handle_broker_stop(state, BrokerWireRequest::Stop{disposition}, platform::UniqueFd(ends[0]));
    return platform::UniqueFd(ends[1]);
  }
  // Reads one reply line, waiting ten seconds at most. It throws instead of using an assertion
  // because it has to return a value; a reply of another kind makes `std::get` throw as well.
  static HeadlessJpsStatus final_status(int requester) {
    WireLineReader reader(requester);
    auto line = read_bounded_wire_line_before(reader, kResponseLineBound, "final status", 10s);
    if (!line) throw std::runtime_error(line.error().text());
    auto response = decode_broker_wire_response(*line);
    if (!response) throw std::runtime_error(response.error().text());
    return std::get<BrokerWireResponse::Status>(response->body).status;
  }
  DurableBrokerPhase phase_on_disk() const {
    // Reads the fence file again rather than the state in memory, so it proves that a phase was
    // really persisted.
    return (*read_durable_broker_fence(pair.paths.fence_path, pair.root))->fence.phase;
  }
};

TEST(BrokerControlRequestsTest, StatusShowsTheFirstMatchingStateOfTheBroker) {
  Broker b;
  // Set to false on purpose: the first status below must still ask for a rescan, because without a
  // live compiler the stored value is not what is reported.
  b.state.fs_needs_rescan = false;
  b.state.restart_disposition = HeadlessJpsRestartDisposition::Rescan;

  // Nothing has been started yet, neither a preload nor a compiler, so this is the fallback state.
  HeadlessJpsStatus failed = broker_loop_status(b.state);
  EXPECT_EQ(failed.phase, HeadlessJpsPhase::Failed);
  EXPECT_TRUE(failed.fs_needs_rescan);
  EXPECT_FALSE(failed.ready || failed.healthy || failed.request_delivered);
  EXPECT_EQ(failed.warnings, std::vector<std::string>{"broker has no live prepared compiler"});
  EXPECT_EQ(failed.restart_disposition, HeadlessJpsRestartDisposition::Rescan);

  // A preload task (a finished one will do: only its presence counts here).
  auto task = rt::Task::spawn("status-test", [](std::stop_token) {});
  // The sender stays in scope and sends nothing, so the preload remains without a result for the
  // whole test.
  auto [sender, receiver] = rt::OneShot<PreloadResult<PreparedJpsBuild>>::make();
  b.state.preload.emplace(PreloadTask<PreparedJpsBuild>{std::move(*task), std::move(receiver)});
  HeadlessJpsIdentity preloading;
  // An id that differs from the launch's own, so the checks below can tell which of the two
  // identities a status shows.
  preloading.session_id = "0f0e0d0c-0b0a-4908-8706-050403020101";
  b.state.published_preload->identity = preloading;
  HeadlessJpsStatus initial = broker_loop_status(b.state);
  EXPECT_EQ(initial.phase, HeadlessJpsPhase::Preloading);
  EXPECT_FALSE(initial.request_delivered);
  // Only a replacement preload shows what its preparation published; this one carries its launch's.
  ASSERT_TRUE(initial.identity);
  EXPECT_NE(initial.identity->session_id, preloading.session_id);
  EXPECT_EQ(initial.warnings, std::vector<std::string>{"initial JPS process is still preloading"});
  // The same task is now counted as a replacement, and the published identity becomes the one that
  // is shown.
  b.state.preload_phase = HeadlessJpsPhase::ReplacementPreloading;
  b.endpoint.cleanup->set_preload_restore_pending(true);
  HeadlessJpsStatus replacement = broker_loop_status(b.state);
  EXPECT_EQ(replacement.phase, HeadlessJpsPhase::ReplacementPreloading);
  EXPECT_TRUE(replacement.healthy);
  EXPECT_TRUE(replacement.request_delivered);
  ASSERT_TRUE(replacement.identity);
  EXPECT_EQ(replacement.identity->session_id, preloading.session_id);
  EXPECT_EQ(replacement.warnings, std::vector<std::string>{"replacement JPS process is still preloading"});

  // The preload is still set, so this also shows that a ready compiler takes precedence over it.
  b.make_ready();
  HeadlessJpsStatus ready = broker_loop_status(b.state);
  EXPECT_EQ(ready.phase, HeadlessJpsPhase::Ready);
  EXPECT_TRUE(ready.ready && ready.healthy);
  // With a compiler ready, the stored false from the start of the test now comes through.
  EXPECT_FALSE(ready.fs_needs_rescan);
  EXPECT_EQ(ready.identity, b.state.ready->identity());
  EXPECT_TRUE(ready.warnings.empty());

  // A running build outranks the ready compiler, which is still there.
  b.state.build_worker_running = true;
  b.state.active_build_identity = b.state.ready->identity();
  HeadlessJpsStatus building = broker_loop_status(b.state);
  EXPECT_EQ(building.phase, HeadlessJpsPhase::Building);
  EXPECT_TRUE(building.request_delivered);
  EXPECT_TRUE(building.healthy);

  // A recorded failure outranks the build, although its worker is still marked as running. The
  // status keeps the build's identity, and the failure text becomes its warning.
  b.state.fail("JPS preload failed");
  HeadlessJpsStatus stopping = broker_loop_status(b.state);
  EXPECT_EQ(stopping.phase, HeadlessJpsPhase::Stopping);
  EXPECT_FALSE(stopping.ready || stopping.healthy);
  EXPECT_TRUE(stopping.request_delivered);
  EXPECT_EQ(stopping.identity, b.state.active_build_identity);
  EXPECT_EQ(stopping.warnings, std::vector<std::string>{"JPS preload failed"});
}

TEST(BrokerControlRequestsTest, AStopPersistsStoppingTellsTheWorkersAndKeepsItsRequester) {
  Broker b;
  b.make_ready();
  // The flag a build worker would watch; the Stop has to raise it along with the broker's own.
  b.state.build_stop = std::make_shared<std::atomic<bool>>(false);
  auto first = b.stop(RestartCheckpointDisposition::PreserveAfterCleanRelease);
  EXPECT_TRUE(b.state.stopping);
  EXPECT_EQ(b.state.stop_disposition, RestartCheckpointDisposition::PreserveAfterCleanRelease);
  EXPECT_FALSE(b.state.clean_maintenance_at_stop);
  // The phase reaches the disk while handling the Stop, well before the children are settled.
  EXPECT_EQ(b.phase_on_disk(), DurableBrokerPhase::Stopping);
  EXPECT_TRUE(b.state.stop_requested->load());
  EXPECT_TRUE(b.state.build_stop->load());
  // The requester is kept and not answered yet; its reply is due when the broker ends.
  EXPECT_EQ(b.state.deferred_stop_repliers.size(), 1u);

  auto second = b.stop(RestartCheckpointDisposition::Invalidate);
  auto third = b.stop(RestartCheckpointDisposition::PreserveAfterCleanRelease);
  // The requests were preserve, invalidate, preserve. One invalidation sticks, and a later, milder
  // request does not undo it.
  EXPECT_EQ(b.state.stop_disposition, RestartCheckpointDisposition::Invalidate);
  EXPECT_EQ(b.state.deferred_stop_repliers.size(), 3u);
}

TEST(BrokerControlRequestsTest, AStopDuringAValidationRetiresItAndInvalidates) {
  Broker b;
  b.make_ready();
  b.state.wake = *BrokerWakeNotifier::create();
  // Holds the validation open until the Stop has been handled. The worker reads it by reference,
  // so the test must wait for the completion before returning.
  std::atomic<bool> release{false};
  ASSERT_TRUE(b.state.validation_slot.start(b.state.ready->identity(), b.state.wake,
                                            [&](const std::atomic<bool>&) -> broker_validation::ValidationResult {
                                              while (!release) std::this_thread::sleep_for(1ms);
                                              return broker_validation::GenerationReady{};
                                            }));
  auto requester = b.stop(RestartCheckpointDisposition::PreserveAfterCleanRelease);
  // The requester asked to preserve the checkpoint, but a validation still in progress turns that
  // into an invalidation.
  EXPECT_EQ(b.state.stop_disposition, RestartCheckpointDisposition::Invalidate);
  release = true;
  std::optional<broker_validation::ValidationCompletion> completion;
  while (!(completion = b.state.validation_slot.poll())) std::this_thread::sleep_for(1ms);
  // The validation itself finished with success, yet it is marked as retired, so its result is
  // told apart from one that still counts.
  EXPECT_TRUE(completion->retired);
}

TEST(BrokerControlRequestsTest, TheEndSettlesEverythingAndAnswersEveryRequesterAlike) {
  Broker b;
  b.make_ready();
  // The pids are copied now because the end clears `state.ready`.
  const pid_t controller = b.state.ready->controller().pid;
  const pid_t builder = b.state.ready->builder().pid;
  // Two requesters with different wishes, to show below that both get the same answer.
  auto first = b.stop(RestartCheckpointDisposition::PreserveAfterCleanRelease);
  auto second = b.stop(RestartCheckpointDisposition::Invalidate);

  ASSERT_TRUE(run_broker_end(b.state, b.services));
  EXPECT_FALSE(testing::process_alive(controller));
  EXPECT_FALSE(testing::process_alive(builder));
  EXPECT_FALSE(b.state.ready);
  for (const fs::path& gone : {b.pair.paths.fence_path, b.pair.paths.shutdown_marker_path, b.pair.paths.token_path,
                               b.pair.paths.socket_path, b.pair.paths.checkpoint_path}) {
    // `symlink_status` does not follow links, so even a dangling link left at one of these paths
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  // The plain restore ran exactly once, for this project's root.
  EXPECT_EQ(b.restored, std::vector<fs::path>{b.pair.root});
  for (int requester : {first.get(), second.get()}) {
    const HeadlessJpsStatus status = Broker::final_status(requester);
    EXPECT_EQ(status.phase, HeadlessJpsPhase::Cold);
    EXPECT_TRUE(status.warnings.empty());
    EXPECT_TRUE(status.fs_needs_rescan);
    // Only the launch's own identity: no Application, request or children.
    ASSERT_TRUE(status.identity);
    EXPECT_FALSE(status.identity->session_id || status.identity->application_name || status.identity->builder_pid);
  }
}

TEST(BrokerControlRequestsTest, AShutdownErrorEndsTheBrokerWithItAfterACleanCommit) {
  Broker b;
  b.make_ready();
  // The failure is recorded before the Stop arrives, so the end has to carry it through an
  // otherwise successful shutdown.
  b.state.fail("JPS preload failed: no JDK 11");
  auto requester = b.stop(RestartCheckpointDisposition::Invalidate);
  // The end returns the earlier failure even though settling worked; the removed fence below shows
  // that the shutdown was committed all the same.
  EXPECT_EQ(run_broker_end(b.state, b.services).error().text(), "JPS preload failed: no JDK 11");
  EXPECT_FALSE(fs::exists(b.pair.paths.fence_path));
  const HeadlessJpsStatus status = Broker::final_status(requester.get());
  // The requester sees Failed with the reason, not Cold, although nothing is left running.
  EXPECT_EQ(status.phase, HeadlessJpsPhase::Failed);
  EXPECT_EQ(status.warnings, std::vector<std::string>{"JPS preload failed: no JDK 11"});
}

TEST(BrokerControlRequestsTest, ChildrenThatCannotBeSettledLeaveTheFenceForRecovery) {
  Broker b;
  // Live children started by the test itself, because the end below will be unable to stop them.
  platform::SpawnedChild controller = testing::spawn_shell_child(kChild);
  platform::SpawnedChild builder = testing::spawn_shell_child(kChild);
  b.record_fence(testing::exact_identity_of(controller), testing::exact_identity_of(builder));
  // Every attempt to bind to a process fails, so the end can neither signal the children nor
  // confirm that they are gone.
  b.services.bind = [](std::uint32_t,
                       std::string_view) -> std::expected<std::unique_ptr<ExactUnixProcessCapability>, std::string> {
    return std::unexpected(std::string("no capability here"));
  };
  bool settled_memory = false;
  // Records whether the step that has to wait for the children's end was reached.
  b.services.settle_memory_after_children_terminal = [&] {
    settled_memory = true;
    return ok();
  };
  auto requester = b.stop(RestartCheckpointDisposition::Invalidate);

  const Status ended = run_broker_end(b.state, b.services);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("recovery_pending: durable JPS child settlement failed: "))
      << ended.error().text();
  // The fence and the shutdown marker stay so that a later recovery can find the children, while
  // the token is removed in spite of the failure.
  EXPECT_TRUE(fs::exists(b.pair.paths.fence_path));
  EXPECT_TRUE(fs::exists(b.pair.paths.shutdown_marker_path));
  EXPECT_FALSE(fs::exists(b.pair.paths.token_path));
  // Neither the memory step nor the restore may run while the children could still be alive.
  EXPECT_FALSE(settled_memory);
  EXPECT_TRUE(b.restored.empty());
  const HeadlessJpsStatus status = Broker::final_status(requester.get());
  // Cold would claim that nothing is running; the check leaves open which other phase is reported.
  EXPECT_NE(status.phase, HeadlessJpsPhase::Cold);
  // The children really did survive, so the test kills them and waits for each to leave no zombie
  // behind.
  for (auto* child : {&controller, &builder}) {
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
  }
}

// A preloading broker's fence (no children yet), and the yield's answer on a socket pair.
struct Yielding : Broker {
  // The base constructor has already published the endpoint. The phase is changed before the
  // handle is created, because creating it writes this fence to disk.
  Yielding() {
    pair.make_ready();
    pair.fence.phase = DurableBrokerPhase::Preloading;
    state.fence = *DurableBrokerFenceHandle::create(pair.paths.fence_path, pair.fence);
  }
  BrokerWireResponse yield() { return yield_on(state); }
  // Static and given a state, so that a broker which is not preloading can be asked as well. The
  // reply is read after the handler returns on the same thread, which works because a yield is
  // answered at once and one short line fits into the socket's buffer.
  static BrokerWireResponse yield_on(BrokerLoopState& state) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    platform::UniqueFd client(ends[1]);
    handle_broker_memory_yield(state, platform::UniqueFd(ends[0]));
    WireLineReader reader(client.get());
    auto line = read_bounded_wire_line_before(reader, kResponseLineBound, "yield reply", 10s);
    if (!line) throw std::runtime_error(line.error().text());
    return *decode_broker_wire_response(*line);
  }
};

// Turns a reply into one comparable string: the refusal's reason, marked when the request counts
// as delivered, or `<accepted>` for a reply that is not an error.
std::string refusal_of(const BrokerWireResponse& response) {
  const auto* error = std::get_if<BrokerWireResponse::Error>(&response.body);
  return error ? error->reason + (error->request_delivered ? " (delivered)" : "") : "<accepted>";
}

TEST(BrokerControlRequestsTest, AMemoryYieldIsRefusedWithoutAClaimBearingPreload) {
  const std::string none =
      "broker memory yield was rejected because no exact claim-bearing preload is available (delivered)";
  Broker ready;
  ready.make_ready();
  EXPECT_EQ(refusal_of(Yielding::yield_on(ready.state)), none);  // a READY fence has no preload claim
  EXPECT_FALSE(ready.state.stopping);

  Yielding building;
  // The presence of a build's stop flag is enough to refuse the yield, although the fence is in
  // the Preloading phase.
  building.state.build_stop = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(refusal_of(building.yield()), none);
  EXPECT_FALSE(building.state.stopping);

  Yielding stopping;
  // The update goes through the fence handle, while the `stopping` flag in memory stays false; the
  // phase in the fence decides here.
  ASSERT_TRUE(stopping.state.fence->update([](DurableBrokerFence& fence) -> Status {
    fence.phase = DurableBrokerPhase::Stopping;
    return ok();
  }));
  EXPECT_EQ(refusal_of(stopping.yield()), none);
  // A refused yield must leave no trace: the workers are not told to stop.
  EXPECT_FALSE(stopping.state.stop_requested->load());
}

TEST(BrokerControlRequestsTest, AnAcceptedMemoryYieldStopsTheBrokerAndKeepsItsRestoreGuard) {
  Yielding b;
  // Marks a preload as owed back, so accepting the yield has to take a restore guard.
  b.endpoint.cleanup->set_preload_restore_pending(true);
  // The restore guard takes the Build Accelerator's project lock, which needs a build project.
  testing::write_file_creating_parents(b.pair.root / "modules/configuration/product.properties",
                                       "product.name=PolicyCenter\n");
  const BrokerWireResponse reply = b.yield();
  ASSERT_EQ(refusal_of(reply), "<accepted>");
  const HeadlessJpsStatus& status = std::get<BrokerWireResponse::Status>(reply.body).status;
  EXPECT_EQ(status.phase, HeadlessJpsPhase::Stopping);
  // The reply to a yield names no identity and, unlike the refusals above, does not count the
  // request as delivered.
  EXPECT_FALSE(status.identity);
  EXPECT_FALSE(status.ready || status.healthy || status.request_delivered);
  EXPECT_TRUE(b.state.stopping);
  EXPECT_TRUE(b.state.stop_requested->load());
  // A yield carries no disposition of its own; it invalidates the checkpoint.
  EXPECT_EQ(b.state.stop_disposition, RestartCheckpointDisposition::Invalidate);
  EXPECT_EQ(b.phase_on_disk(), DurableBrokerPhase::Stopping);
  // Two levels: the outer value says that a yield has dealt with the restore, the inner one that
  // there is a guard to restore through.
  ASSERT_TRUE(b.state.preload_restore_guard && *b.state.preload_restore_guard);

  // The end gives the preload back through the yield's guard, not the plain restore.
  ASSERT_TRUE(run_broker_end(b.state, b.services));
  EXPECT_TRUE(b.restored.empty());
  // The pending mark is cleared although the recorded plain restore was never called, so the guard
  // did the work.
  EXPECT_FALSE(b.endpoint.cleanup->preload_restore_pending());
  EXPECT_FALSE(fs::exists(b.pair.paths.fence_path));

  // Without a preload to restore the end gives nothing back.
  Yielding plain;
  ASSERT_EQ(refusal_of(plain.yield()), "<accepted>");
  // The outer value is set but the inner one is empty: the yield found nothing to give back, and
  // the end must not fall back to the plain restore.
  ASSERT_TRUE(plain.state.preload_restore_guard && !*plain.state.preload_restore_guard);
  ASSERT_TRUE(run_broker_end(plain.state, plain.services));
  EXPECT_TRUE(plain.restored.empty());
}

}  // namespace
}  // namespace velmora::headless_jps
