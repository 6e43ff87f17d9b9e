// The broker's Build path through its real request loop: Builds sent by the engine's own client
// over the broker's socket, a READY compiler over two real children recorded in a real fence, its
// claim taken, bound and suspended in the registry of a temporary home (only host memory readings
// scripted), and a build worker of the test's own that drives the handed-over compiler.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/broker_memory_registry.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "jps_broker/broker_build_path.hpp"
#include "jps_broker/broker_serving.hpp"
#include "jps_broker/broker_startup.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_launch/validated_launch.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hj = velmora::headless_jps;
namespace bv = hj::broker_validation;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = hj::HeadlessJpsBuildOutcome;

// Blocks a worker until the test lets it go.
struct Gate {
  // Guards open, which only ever goes from false to true: once released, the gate stays open and a
  // later wait returns at once.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    // The flag is set under the mutex, so a waiter cannot test it as false and then sleep through
    // the notification.
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Gives up after 20 s and returns exactly as if it had been released, so a release that never
  // comes cannot hang the worker or proof that waits here.
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return open; });
  }
};

// The host as the registry reads it: plenty of memory or little, switched while the broker runs,
// and a hook that runs first; everything else as `inner` answers.
struct HostSwitch final : MemoryTelemetryObserver {
  // Held by reference, so the observer passed in must outlive this object. BuildBroker passes
  // *telemetry, which its own shared_ptr member keeps alive.
  const MemoryTelemetryObserver& inner;
  // Shared with BuildBroker, whose client thread flips it while the broker reads it; hence the
  // atomic.
  std::shared_ptr<std::atomic<bool>> short_of_memory;
  std::function<void()> hook;
  HostSwitch(const MemoryTelemetryObserver& i, std::shared_ptr<std::atomic<bool>> s, std::function<void()> h)
      : inner(i), short_of_memory(std::move(s)), hook(std::move(h)) {}
  Result<HostMemorySnapshot> host_snapshot() const override {
    // Runs before the reading is handed back, so a cancel marker written by the hook already
    // exists when the registry starts to weigh the memory figures.
    hook();
    // The total stays at 32768, the same 32 GiB that the memory seams report; only the second
    // figure moves. 24000 is well above the full claim of 3328 MiB that the first test sees, 1000
    // is below it.
    return host_reading(32768, short_of_memory->load() ? 1000 : 24000);
  }
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& b) const override {
    return inner.exact_process_snapshot(b);
  }
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget& t,
                                                              rt::Clock::time_point d) const override {
    return inner.active_compiler_resident_bytes(t, d);
  }
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& g) const override {
    return inner.supervised_process_group_snapshot(g);
  }
};

// A READY broker of a project that asks for 2048 MiB on a 32 GiB host, as its start-up and first
// preload leave it: endpoint published, compiler validated, its claim suspended while READY.
struct BuildBroker : velmora::testing::PairFence {
  // Members are initialised in the order of declaration, and that order matters: the temporary
  // home must be in place before the store is opened, and the flags and marker path must exist
  // before hooked copies them.
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> telemetry = std::make_shared<ScriptedTelemetry>();
  // The Build's cancel marker, created once armed at the registry's next host reading, or at the
  // memory-profile proof's reading of the host (which then lingers so the wait sees the marker).
  fs::path cancel_marker = dir / "cancel";
  // Each cancel flag works once per arming: exchange(false) tests and clears it in one step, so
  // repeated host readings write the marker a single time until a test arms the flag again.
  std::shared_ptr<std::atomic<bool>> cancel_at_registry = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_at_profile = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> short_of_memory = std::make_shared<std::atomic<bool>>(false);
  // The hook captures copies of the flag's pointer and of the marker path rather than this, so it
  // does not depend on the fixture's address.
  std::shared_ptr<HostSwitch> hooked =
      std::make_shared<HostSwitch>(*telemetry, short_of_memory, [armed = cancel_at_registry, marker = cancel_marker] {
        if (armed->exchange(false)) velmora::testing::write_file(marker, "");
      });
  std::shared_ptr<AdmissionBrokerMemoryRegistry> registry;
  build_memory_policy::PlanSeams seams;

  hj::BrokerEndpoint endpoint;
  hj::SourceSnapshot source;
  hj::BrokerLoopState state;
  hj::BrokerSupervisionServices supervision;
  // Starts out as the engine's own services; the constructor then replaces the preload restoration
  // and the memory settlement.
  hj::BrokerEndServices end = hj::engine_broker_end_services(process_scan::verified_process_binder());
  hj::BrokerBuildContext context;
  std::optional<hj::BuildMemoryCompilerBinding> binding;

  // Guards validated while the broker is serving. The tests read the vector without the lock, but
  // only after the serving call has returned.
  std::mutex seen_mutex;
  std::vector<hj::HeadlessJpsBuildRequest> validated;  // what the Build proof was given
  // Copied into the job when build_job is called, so a test has to set it before it sends the
  // Build concerned.
  std::function<void()> during_build_proof;
  std::atomic<int> replacement_preloads{0};

  // Goes in order of dependency: project and launch, registry, endpoint, the two children recorded
  // in the fence, and last the claim, which needs the prepared pair. The state keeps pointers to
  // members and several callbacks capture this, so the object must stay where it was constructed.
  BuildBroker() {
    // The same heap figure goes into the launch below, and the first test finds it again in the
    // Build's output as "compiler Xmx=2048 MiB".
    build_memory_policy::testing::make_project(root, "2048");
    velmora::testing::write_file_creating_parents(root / "modules" / "configuration" / "product.properties", "");
    make_ready();
    freeze_request();
    const build_memory_tuning::BuildMemoryProfileKey key{root.string(), "Server", "i", "r"};
    seams.repository = build_memory_tuning::BuildMemoryTuningRepository(dir / "state" / "build-memory-tuning.json");
    seams.read_physical_memory = [armed = cancel_at_profile, marker = cancel_marker]() -> Result<std::uint64_t> {
      if (armed->exchange(false)) {
        velmora::testing::write_file(marker, "");
        std::this_thread::sleep_for(200ms);
      }
      // Converts MiB to bytes: 32768 shifted left by 20 is 34359738368, which is 32 GiB.
      return std::uint64_t{32768} << 20;
    };
    launch.memory_profile_key = key;
    launch.build_process_heap_mebibytes = 2048;
    // Differs from what request() asks for: a client's Application Build must reach the Build
    // proof as Project with the ignore flag set, which the first test checks.
    launch.make_policy = hj::SelectedMakePolicy{hj::HeadlessJpsBuildScope::Project, true};
    // Host memory comes from the switchable observer while process identities are read from the
    // real system. The pid is that of the test process, which plays the broker itself.
    registry = std::make_shared<AdmissionBrokerMemoryRegistry>(
        BuildMemoryAdmission(store, hooked, std::make_shared<SystemProcessIdentityObserver>(),
                             static_cast<std::uint32_t>(::getpid()), true, 10ms));

    // The endpoint is published before the fence is completed, because the fence records the
    // socket's device and inode and these are known only once the socket exists.
    endpoint = *hj::publish_broker_endpoint(paths, root);
    fence.broker_socket = {paths.socket_path, endpoint.socket.device, endpoint.socket.inode};
    // The controller ends at its CANCEL, and BuildMain once the controller has ended, as the real
    // pair does.
    const std::string ended = (dir / "controller-ended").string();
    // Seven bytes are CANCEL and its newline. The first shell then creates a file that the second
    // one polls for every 0.05 s, which gives the order of their ends. The timeouts of 60 s bound
    // both children if no CANCEL arrives.
    state.ready.emplace(prepare("exec timeout 60 sh -c 'head -c 7 >&2; : > " + ended + "'",
                                "exec timeout 60 sh -c 'while [ ! -e " + ended + " ]; do sleep 0.05; done'"));
    state.fence = state.ready->fence();
    state.launch = hj::launch_status_inputs(std::make_shared<const hj::ValidatedBuildMainLaunch>(launch));
    state.application = fence.application_name;
    // The listener, the cleanup and the source are borrowed as plain pointers. Their owners are
    // declared before state, so they are destroyed after it.
    state.listener = endpoint.listener.get();
    state.token = endpoint.token;
    state.cleanup = endpoint.cleanup.get();
    state.source = &source;
    state.wake = *hj::BrokerWakeNotifier::create();
    state.ravuz_gate.emplace(*hj::ravuz_guard::Gate::open(paths));
    // The periodic proofs pass at once, so in these tests a compiler is put in doubt only by what
    // a test arranges for the Build itself.
    supervision.generation_job = [](const hj::PreparedJpsBuild&) -> bv::ValidationJob {
      return [](const std::atomic<bool>&) -> bv::ValidationResult { return bv::GenerationReady{}; };
    };
    supervision.ownership_job = [](const hj::PreparedJpsBuild&, hj::ravuz_guard::Permit permit) -> bv::ValidationJob {
      // The permit moves into the job and lives as long as the job does. It is a shared hold on
      // the gate, for which an exclusive taker has to wait, as the second test does.
      return [permit = std::move(permit)](const std::atomic<bool>&) -> bv::ValidationResult {
        return bv::GenerationReady{};
      };
    };
    supervision.activate_compiler_preload = [](const fs::path&) { return ok(); };
    end.restore_compiler_preload = [](const fs::path&) { return ok(); };

    // The claim as the preload leaves it: taken, bound to BuildMain, suspended while READY.
    auto made = hj::HeadlessBuildMemoryAdmission::for_broker(
        launch, fence.broker, true, [r = registry]() -> Result<std::shared_ptr<hj::BrokerMemoryRegistry>> { return r; },
        seams);
    // A failed setup throws, because gtest's fatal assertions cannot be used in a constructor; the
    // test then reports the reason instead of running against a half-built broker.
    if (!made) throw std::runtime_error(made.error());
    context.admission = std::move(*made);
    binding = *context.admission->attested_compiler_binding(*state.ready);
    {
      // The three steps depend on one another: the reservation is awaited for up to 10 s, then
      // bound to the attested compiler, and only a bound claim is suspended. A Build later has to
      // take this suspended claim up again.
      auto receiver = context.admission->start_supervisor_admission();
      auto first = receiver.wait(rt::Deadline::after(10s), rt::Interrupt::none());
      if (!std::holds_alternative<Result<hj::PreloadReservation>>(first)) throw std::runtime_error("no admission");
      const std::atomic<bool> stop{false};
      auto bound = context.admission->bind_attested_compiler(*binding, stop);
      if (!std::holds_alternative<hj::AttestedCompilerBound>(bound)) throw std::runtime_error("not bound");
      const Status suspended = context.admission->suspend_attested_compiler_claim_while_ready(
          *state.ready, *binding, *state.ready->fence(), stop);
      if (!suspended) throw std::runtime_error(suspended.error().text());
    }

    context.history = build_memory_tuning::BuildOperatingPeakHistory::with_worker(
        build_memory_tuning::BuildOperatingPeakHistory::with_repository(std::nullopt));
    context.memory_seams = seams;
    // A request must carry the same setting. The second test sends false and is told that the
    // memory policy has changed.
    context.block_build_on_low_memory = true;
    context.account_home = dir / "home";
    // Calling this records the request at once, while the job it returns runs later and holds only
    // copies. Whatever was recorded is therefore what the broker passed on, after its own changes
    // to the client's request.
    context.build_job = [this](const hj::PreparedJpsBuild& ready, hj::HeadlessJpsBuildRequest request) {
      {
        std::lock_guard lock(seen_mutex);
        validated.push_back(request);
      }
      return [scope = ready.scope(), dry_run = request.dry_run,
              during = during_build_proof](const std::atomic<bool>&) -> bv::ValidationResult {
        if (during) during();
        // The 41 of a dry run comes back as the ordinal in its outcome. The scope handed back is
        // the prepared compiler's and not the request's, which the rebuild case of the last test
        // relies on.
        return bv::BuildRequest{.dry_run = dry_run, .fs_state_ordinal = dry_run ? 41u : 0u, .scope = scope};
      };
    };
    context.rediscover_generation = [](const hj::ValidatedBuildMainLaunch&, const std::string&) { return ok(); };
    // A replacement preload that only waits for its stop.
    context.start_replacement_preload = [this](hj::ReplacementPreloadFlags flags) {
      // Counted when the broker asks for a replacement, so a count of 0 shows that none was even
      // attempted.
      ++replacement_preloads;
      auto [sender, receiver] = rt::OneShot<hj::PreloadResult<hj::PreparedJpsBuild>>::make();
      auto task = rt::Task::spawn("replacement",
                                  [flags, wake = state.wake, sender = std::move(sender)](std::stop_token) mutable {
                                    while (!flags.stop->load()) std::this_thread::sleep_for(10ms);
                                    // Stored before the notification, so that a loop woken by it
                                    // already finds the flag set.
                                    flags.done->store(true);
                                    wake->notify_one();
                                    (void)std::move(sender).send(hj::PreloadStopped{});
                                  });
      // Both returns spell out the same Result type because the lambda has no declared return type
      // and the two must deduce alike.
      if (!task) return Result<hj::PreloadTask<hj::PreparedJpsBuild>>(std::unexpected(task.error()));
      return Result<hj::PreloadTask<hj::PreparedJpsBuild>>(
          hj::PreloadTask<hj::PreparedJpsBuild>{std::move(*task), std::move(receiver)});
    };
    // The broker sees the context through this pointer, so a test can still replace the worker,
    // the Build job or the validation bound after construction, as long as it does so before
    // serving.
    state.build_context = &context;
    // Captures a copy of the admission, so settling after the children have ended does not go
    // through the context.
    end.settle_memory_after_children_terminal = [admission = *context.admission] {
      return admission.settle_after_children_terminal();
    };
  }

  hj::HeadlessJpsBuildRequest request() const {
    hj::HeadlessJpsBuildRequest r;
    r.project_root = root;
    r.application_name = fence.application_name;
    r.scope = hj::HeadlessJpsBuildScope::Application;
    return r;
  }
  // Uses the engine's client transport with the broker's token and a fresh limit of 30 s per call.
  // An error in the result means that no usable answer came back, as opposed to an answer that
  // carries a refusal.
  Result<hj::BrokerWireResponse> send(decltype(hj::BrokerWireRequest::body) body) const {
    hj::BrokerWireRequest wire;
    wire.token = state.token;
    wire.body = std::move(body);
    return hj::send_wire_request(paths, root, wire, rt::Clock::now() + 30s);
  }
  // A Build; with plenty of memory a "waiting" answer only means that its one attempt met the
  // registry still locked by an earlier worker, and the client asks again (for up to 30 s: on a
  // busy machine that worker can hold the lock through many attempts).
  Result<hj::BrokerWireResponse> build(hj::HeadlessJpsBuildRequest r) const {
    auto answer = send(hj::BrokerWireRequest::Build{r});
    // The limit is looked at only between attempts: one that starts just before the 30 s are over
    // may still take the 30 s that send allows it.
    const auto deadline = rt::Clock::now() + 30s;
    // With memory switched to short, "waiting" is the very answer under test and is returned after
    // one attempt; asking again would hide it and spoil the time measured for it.
    while (!short_of_memory->load() && answer &&
           std::holds_alternative<hj::BrokerWireResponse::BuildAdmissionWaiting>(answer->body) &&
           rt::Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      answer = send(hj::BrokerWireRequest::Build{r});
    }
    return answer;
  }
  hj::HeadlessJpsStatus status() const {
    auto response = send(hj::BrokerWireRequest::Status{});
    if (!response) throw std::runtime_error(response.error().text());
    return std::get<hj::BrokerWireResponse::Status>(response->body).status;
  }
  // Status until it shows `phase` (at most about 4 s), the last one seen.
  hj::HeadlessJpsStatus await_phase(hj::HeadlessJpsPhase phase) const {
    hj::HeadlessJpsStatus seen = status();
    // 400 pauses of 10 ms make up the 4 s, and the time of the status requests comes on top.
    // Running out is no error here, so a caller that depends on the phase has to check the value
    // returned.
    for (int i = 0; i < 400 && seen.phase != phase; ++i) {
      std::this_thread::sleep_for(10ms);
      seen = status();
    }
    return seen;
  }
  // The answer is dropped; how the broker ended is judged from what serve_broker returns.
  void stop() const { (void)send(hj::BrokerWireRequest::Stop{hj::RestartCheckpointDisposition::Invalidate}); }
  // Waits for the registry's locks and gives them up when the statement ends. Tests therefore also
  // call it just to be sure that an earlier worker has let go, and ignore the records.
  std::vector<ReservationRecord> records() { return LockedRegistry::begin_waiting(*store).value().state().records; }

  // Serves while `client` runs; then the broker's own end.
  Status serve(const std::function<void()>& client) {
    // serve_broker occupies the calling thread until the broker ends, so the client talks from a
    // second one. The Stop afterwards is what ends the loop; tests in which the broker ends by
    // itself, or that send their own Stop, call serve_broker directly.
    std::thread talking([&] {
      client();
      stop();
    });
    const Status served = hj::serve_broker(state, supervision, end);
    // Joined before returning, so the caller may read what the client wrote without further
    // locking.
    talking.join();
    return served;
  }
  void expect_nothing_left() const {
    // symlink_status does not follow links, so even a dangling link left at one of these paths
    // counts as something left behind.
    for (const fs::path& gone : {paths.fence_path, paths.shutdown_marker_path, paths.token_path, paths.socket_path}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
  }
};

// Turns a reply into one line of text, so that a single comparison covers both the reason and
// whether the request counts as delivered. The "waiting: " prefix also steers the retry loop of
// the memory shortage test.
std::string error_of(const Result<hj::BrokerWireResponse>& response) {
  if (!response) return "<no answer> " + response.error().text();
  if (const auto* e = std::get_if<hj::BrokerWireResponse::Error>(&response->body)) {
    return e->reason + (e->request_delivered ? " [delivered]" : " [not delivered]");
  }
  if (const auto* c = std::get_if<hj::BrokerWireResponse::BuildAdmissionClosed>(&response->body)) {
    return "closed: " + c->reason;
  }
  if (const auto* w = std::get_if<hj::BrokerWireResponse::BuildAdmissionWaiting>(&response->body)) {
    return "waiting: " + w->reason;
  }
  return "<other>";
}

// Throws on anything but a Build reply and puts the text from error_of into the message, so an
// unexpected refusal shows its reason.
Outcome outcome_of(const Result<hj::BrokerWireResponse>& response) {
  if (!response) throw std::runtime_error(response.error().text());
  const auto* build = std::get_if<hj::BrokerWireResponse::Build>(&response->body);
  if (!build) throw std::runtime_error("not a build reply: " + error_of(response));
  return build->outcome;
}

// A worker of the test's own: the compiler's children ended as a delivered request ends them, its
// slots filled, and the given outcome.
hj::BuildWorkerBody delivering(Outcome outcome, Gate* hold = nullptr, bool until_stopped = false) {
  // Keeps the order of a real request: delivery time, the optional waits, the children's end,
  // settlement time, peak, outcome. The outcome is captured by value, but the gate only by
  // pointer, so the gate must outlive the worker's run.
  return [outcome, hold, until_stopped](hj::BuildHandOver& h) {
    (void)h.slots.delivery_time->with([](auto& cell) { cell = std::chrono::system_clock::now(); });
    // While the worker is held here the delivery time is set and the children are still running,
    // which lets the first test look at a Build in progress.
    if (hold) hold->wait();
    while (until_stopped && !h.stop->load()) std::this_thread::sleep_for(10ms);
    (void)h.build.settle_children_for_shutdown();
    (void)h.slots.settlement_time->with([](auto& cell) {
      // Makes the value nanoseconds whatever resolution the platform's system clock has.
      cell = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
    (void)h.slots.request_peak_mebibytes->with([](auto& cell) { cell = 2900; });
    return outcome;
  };
}

Outcome completed(bool clean) {
  // The ordinal 7 and the clean flag are chosen to be found again in the fence after the commit:
  // the ordinal unchanged, the need for a rescan as the opposite of clean.
  Outcome o;
  o.kind = Outcome::Kind::Completed;
  o.stdout_text = "JPS build finished\n";
  o.duration_ms = 12;
  o.fs_event_ordinal = 7;
  o.request_delivered = true;
  o.clean_success = clean;
  return o;
}

TEST(BrokerBuildPath, ADeliveredBuildIsAnsweredCommittedAndReplacedByAFreshPreload) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean" : "not clean");
    BuildBroker b;
    // Noted before serving, to compare with the claim's record during the Build and to check
    // afterwards that this very process has ended.
    const pid_t builder = b.state.ready->builder().pid;
    Gate hold;
    b.context.worker = delivering(completed(clean), &hold);
    std::optional<hj::HeadlessJpsStatus> building;
    std::string second;
    std::vector<ReservationRecord> during;
    Outcome done;
    std::optional<hj::DurableBrokerFence> after;
    const Status served = b.serve([&] {
      // Needs a thread of its own because its call returns only when the Build is answered, and
      // the worker stays at the gate until the checks below have been made.
      std::thread first([&] { done = outcome_of(b.build(b.request())); });
      // The hand-over writes no reply; meanwhile Status shows the Build and a second Build is refused.
      building = b.await_phase(hj::HeadlessJpsPhase::Building);
      second = error_of(b.build(b.request()));
      during = b.records();
      // Only now may the Build finish. Released earlier, it could be over before the second Build
      // and the look at the registry.
      hold.release();
      first.join();
      // Read after the Build's answer but before serve sends its Stop, since the fence file is
      // gone once the broker has ended.
      after = b.on_disk();
    });
    ASSERT_TRUE(served) << served.error().text();

    ASSERT_TRUE(building);
    EXPECT_EQ(building->phase, hj::HeadlessJpsPhase::Building);
    EXPECT_EQ(second, "broker is stopping or already building [delivered]");
    // One reservation, bound to the running BuildMain, during the Build.
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].compiler->pid, static_cast<std::uint32_t>(builder));

    EXPECT_EQ(done.kind, Outcome::Kind::Completed);
    EXPECT_EQ(done.clean_success, clean);
    EXPECT_THAT(done.stdout_text, HasSubstr("Velmora JPS memory: observed="));
    // The claim is 1280 MiB above the heap: 3328 - 2048. The line is the same in both runs, so its
    // "source rescan=true" does not follow the worker's clean flag, unlike fs_needs_rescan below.
    EXPECT_THAT(done.stdout_text,
                HasSubstr("compiler Xmx=2048 MiB; full admission claim=3328 MiB; source rescan=true"));
    EXPECT_FALSE(b.source.has_frozen_batch());
    EXPECT_EQ(b.replacement_preloads.load(), 1);
    ASSERT_TRUE(after);
    // The test's replacement preload waits for its stop and never becomes READY, so this is still
    // the phase when the fence is read.
    EXPECT_EQ(after->phase, hj::DurableBrokerPhase::ReplacementPreloading);
    EXPECT_EQ(after->fs_event_ordinal, 7u);
    EXPECT_EQ(after->fs_needs_rescan, !clean);
    EXPECT_FALSE(after->builder || after->controller || after->request_fingerprint);
    // The Builds were proved with the Make policy's scope and flag, whatever the client asked.
    ASSERT_FALSE(b.validated.empty());
    EXPECT_EQ(b.validated[0].scope, hj::HeadlessJpsBuildScope::Project);
    EXPECT_TRUE(b.validated[0].ignore_gosu_fail_on_error);
    EXPECT_FALSE(velmora::testing::process_alive(builder));
    // None once the broker has ended.
    EXPECT_TRUE(b.records().empty());
    b.expect_nothing_left();
  }
}

TEST(BrokerBuildPath, RefusalsBeforeTheCompilerLeaveItReady) {
  BuildBroker b;
  const fs::path marker = b.dir / "cancel";
  // Exists from the start, yet affects only the one request below that names it as its cancel
  // file.
  velmora::testing::write_file(marker, "");
  std::vector<std::string> answers;
  Outcome cancelled;
  Outcome dry;
  hj::HeadlessJpsStatus ready;
  const Status served = b.serve([&] {
    auto r = b.request();
    r.block_build_on_low_memory = false;
    answers.push_back(error_of(b.build(r)));
    r = b.request();
    r.application_name = "Other";
    answers.push_back(error_of(b.build(r)));
    {
      // A compile-excluded RAvuz run holds the gate exclusively; it may have to wait for the
      // periodic READY check's shared hold to go, as a real run would.
      auto exclusive = b.state.ravuz_gate->try_permit(true);
      // Goes on only while the call succeeds without yielding a permit; an error ends the loop at
      // once. 400 pauses of 5 ms allow about 2 s.
      for (int i = 0; i < 400 && exclusive && !*exclusive; ++i) {
        std::this_thread::sleep_for(5ms);
        exclusive = b.state.ravuz_gate->try_permit(true);
      }
      // A failed assertion leaves only this client lambda, so serve still sends its Stop and the
      // broker ends.
      ASSERT_TRUE(exclusive && *exclusive);
      // The exclusive permit lives until this block closes, so the Builds after it are not turned
      // away by the gate.
      answers.push_back(error_of(b.build(b.request())));
    }
    r = b.request();
    r.cancel_file = marker;
    cancelled = outcome_of(b.build(r));
    r = b.request();
    r.dry_run = true;
    r.scope = hj::HeadlessJpsBuildScope::ProjectRebuild;
    r.ignore_gosu_fail_on_error = true;
    dry = outcome_of(b.build(r));
    ready = b.status();
  });
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_THAT(answers, ::testing::ElementsAre(
                           "closed: JPS broker memory policy changed; retry Build with the current workspace setting",
                           "broker Build identity/Application does not match [delivered]",
                           "compile-excluded RAvuz owns the project; compiler remains READY [delivered]"));
  EXPECT_EQ(cancelled.kind, Outcome::Kind::Cancelled);
  EXPECT_EQ(cancelled.stdout_text, "JPS Build was cancelled during read-only pre-admission validation.");
  EXPECT_FALSE(cancelled.request_delivered);
  EXPECT_EQ(dry.kind, Outcome::Kind::Completed);
  EXPECT_EQ(dry.stdout_text, "Dry run: warm broker is READY; no request was delivered.");
  EXPECT_EQ(dry.duration_ms, 0u);
  EXPECT_EQ(dry.fs_event_ordinal, 41u);
  EXPECT_FALSE(dry.request_delivered || dry.clean_success);
  // A rebuild keeps its scope and never ignores Gosu errors.
  ASSERT_EQ(b.validated.size(), 2u);
  // Five Builds were sent, but the first three were refused before the Build proof. Only the
  // cancelled one and the dry run reached it, so index 1 is the dry run.
  EXPECT_EQ(b.validated[1].scope, hj::HeadlessJpsBuildScope::ProjectRebuild);
  EXPECT_FALSE(b.validated[1].ignore_gosu_fail_on_error);
  EXPECT_EQ(ready.phase, hj::HeadlessJpsPhase::Ready);
  EXPECT_EQ(b.replacement_preloads.load(), 0);
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, AStopDuringTheBuildProofCancelsTheBuildAndIsServedNext) {
  BuildBroker b;
  Gate proof;
  // Holds the proof until the cancelled answer has arrived, which shows that the broker answers on
  // a Stop without waiting for the proof to finish.
  b.during_build_proof = [&] { proof.wait(); };
  Outcome cancelled;
  std::optional<hj::HeadlessJpsStatus> stopped;
  std::thread client([&] {
    std::thread stopper([&] {
      // Gives the Build time to reach its proof, so that the Stop arrives during it and not
      // before.
      std::this_thread::sleep_for(300ms);
      auto answer = b.send(hj::BrokerWireRequest::Stop{hj::RestartCheckpointDisposition::Invalidate});
      if (answer) stopped = std::get<hj::BrokerWireResponse::Status>(answer->body).status;
    });
    cancelled = outcome_of(b.build(b.request()));
    proof.release();
    stopper.join();
  });
  const Status served = hj::serve_broker(b.state, b.supervision, b.end);
  client.join();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(cancelled.kind, Outcome::Kind::Cancelled);
  EXPECT_FALSE(cancelled.request_delivered);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, hj::HeadlessJpsPhase::Cold);
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, MemoryShortagesAndCancelsKeepTheCompilerReadyWithTheBatchRestored) {
  BuildBroker b;
  const fs::path marker = b.cancel_marker;
  std::string waiting;
  std::optional<std::uint64_t> operating;
  rt::Clock::duration waited{};
  Outcome cancelled;
  std::string reacquisition_cancelled;
  std::string other_generation;
  std::vector<hj::HeadlessJpsPhase> phases;
  const Status served = b.serve([&] {
    // No capacity: one short attempt, then waiting.
    *b.short_of_memory = true;
    (void)b.records();  // the preload's last worker has let go of the registry
    // Measured only after the registry has been read, so waiting for an earlier worker's locks
    // does not count towards the 2 s limit checked below.
    const auto started = rt::Clock::now();
    auto answer = b.build(b.request());
    waited = rt::Clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().text();
    const auto* wait = std::get_if<hj::BrokerWireResponse::BuildAdmissionWaiting>(&answer->body);
    ASSERT_NE(wait, nullptr) << error_of(answer);
    waiting = wait->reason;
    operating = wait->operating_physical_mebibytes;
    // The phase is noted after each of the four steps and checked together at the end: none of
    // them may cost the compiler its READY state.
    phases.push_back(b.status().phase);
    *b.short_of_memory = false;

    // A cancel marker that appears while the memory profile is proved.
    *b.cancel_at_profile = true;
    auto r = b.request();
    r.cancel_file = marker;
    cancelled = outcome_of(b.build(r));
    phases.push_back(b.status().phase);

    // A cancel marker that appears after that proof, while the claim is re-taken. An attempt that
    // meets the registry still locked by the last one's worker answers "waiting" before it reads
    // the host, as it may on a loaded machine; the client then asks again, and so does the test.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // The step before, or the last attempt, may have left the marker, and a Build that starts
      // with it present would be cancelled too early. Removing a file that does not exist is no
      // error.
      fs::remove(marker);
      (void)b.records();  // waits for the registry's locks
      *b.cancel_at_registry = true;
      reacquisition_cancelled = error_of(b.build(r));
      if (!reacquisition_cancelled.starts_with("waiting: ")) break;
    }
    *b.cancel_at_registry = false;
    fs::remove(marker);
    phases.push_back(b.status().phase);

    // The registry's claim bound to another compiler generation: refused, the record kept.
    {
      const std::atomic<bool> stop{false};
      // Binds the claim to the controller, a real process of the same pair that is not the
      // compiler, so the record names a living process of the wrong generation.
      auto elsewhere =
          b.context.admission->bind_attested_compiler({2048, b.state.fence->snapshot()->controller.value()}, stop);
      ASSERT_TRUE(std::holds_alternative<hj::AttestedCompilerBound>(elsewhere));
      // The bind's worker hands its admission over still holding the registry's locks: the
      // registry is read, which waits for them, before the Build's one attempt.
      ASSERT_EQ(b.records().size(), 1u);
      other_generation = error_of(b.build(b.request()));
    }
    phases.push_back(b.status().phase);
  });
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_THAT(waiting, StartsWith("standalone JPS Build is waiting for memory capacity: live RAM: "));
  EXPECT_FALSE(operating);
  EXPECT_LT(waited, 2s);  // the proofs plus one attempt of 250 ms
  EXPECT_EQ(cancelled.kind, Outcome::Kind::Cancelled);
  EXPECT_EQ(cancelled.stdout_text, "JPS Build was cancelled during read-only memory-profile validation.");
  EXPECT_FALSE(cancelled.request_delivered);
  EXPECT_EQ(reacquisition_cancelled,
            "cannot reacquire READY JPS compiler memory admission: Build was cancelled while waiting for host memory "
            "capacity [delivered]");
  EXPECT_EQ(other_generation, std::string("cannot reacquire READY JPS compiler memory admission: ") +
                                  std::string(hj::kReservationOfAnotherGeneration) + " [delivered]");
  EXPECT_THAT(phases, ::testing::Each(hj::HeadlessJpsPhase::Ready));
  EXPECT_FALSE(b.source.has_frozen_batch());
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, ALostSourceIntervalRetiresTheCompilerBeforeAnyRequest) {
  BuildBroker b;
  const pid_t builder = b.state.ready->builder().pid;
  {
    // The journal is changed under its own lock and before the broker serves, so the Build is sure
    // to meet the gap when it looks at the source interval.
    std::lock_guard lock(b.source.journal()->lock);
    hj::mark_source_journal_with_reason(b.source.journal()->state, {"event_gap", std::nullopt, std::nullopt}, true);
  }
  std::string answer;
  std::thread client([&] { answer = error_of(b.build(b.request())); });
  // No Stop is sent in this test: the broker has to end by itself, with the error that the client
  // is also given.
  const Status served = hj::serve_broker(b.state, b.supervision, b.end);
  client.join();
  ASSERT_FALSE(served);
  EXPECT_THAT(served.error().text(), StartsWith("JPS source watcher lost a complete incremental interval"));
  EXPECT_EQ(answer,
            "JPS source watcher lost a complete incremental interval; the prepared generation was retired before "
            "request delivery [not delivered]");
  EXPECT_FALSE(b.source.has_frozen_batch());
  EXPECT_FALSE(velmora::testing::process_alive(builder));
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, AStopDuringTheBuildCancelsItsCompletionAndEndsTheBroker) {
  BuildBroker b;
  // Runs until it is told to stop and then still returns a clean completion, so a Cancelled answer
  // can only come from the broker's own decision.
  b.context.worker = delivering(completed(true), nullptr, true);
  Outcome done;
  std::thread client([&] {
    std::thread builder([&] { done = outcome_of(b.build(b.request())); });
    (void)b.await_phase(hj::HeadlessJpsPhase::Building);
    // Sent only after waiting for the Building phase, so that it meets a Build already handed
    // over; hence the answer is cancelled and yet counts as delivered.
    b.stop();
    builder.join();
  });
  const Status served = hj::serve_broker(b.state, b.supervision, b.end);
  client.join();
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(done.kind, Outcome::Kind::Cancelled);
  EXPECT_TRUE(done.request_delivered);
  EXPECT_FALSE(b.source.has_frozen_batch());
  EXPECT_EQ(b.replacement_preloads.load(), 0);
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, AnEditorThatKeepsSavingFailsTheCommitAndStopsTheBroker) {
  BuildBroker b;
  b.context.worker = delivering(completed(true));
  std::atomic<bool> saving{true};
  std::thread editor([&] {
    while (saving.load()) {
      {
        std::lock_guard lock(b.source.journal()->lock);
        // Each step moves the journal's revision as a saved file would. At one step every 100 ms
        // the journal never stays quiet for long.
        hj::advance_source_journal_revision(b.source.journal()->state);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  Outcome done;
  std::thread client([&] { done = outcome_of(b.build(b.request())); });
  const auto started = rt::Clock::now();
  const Status served = hj::serve_broker(b.state, b.supervision, b.end);
  client.join();
  // The editor goes on until the broker has returned, so no quiet spell can let the commit
  // through.
  saving = false;
  editor.join();
  const std::string text =
      "source snapshot could not commit the completed JPS request: JPS source watcher did not reach bounded "
      "post-build quiescence";
  // Shows that the broker really waited for quiet before giving up; in 3 s the editor makes about
  // 30 steps.
  EXPECT_GE(rt::Clock::now() - started, 3s);
  // The worker reported a clean completion, but the client is told that the Build failed, because
  // its result could not be committed to the source snapshot.
  EXPECT_EQ(done.kind, Outcome::Kind::Failed);
  EXPECT_EQ(done.reason, text);
  EXPECT_TRUE(done.request_delivered);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), text);
  EXPECT_FALSE(b.source.has_frozen_batch());
  EXPECT_EQ(b.replacement_preloads.load(), 0);
  b.expect_nothing_left();
}

TEST(BrokerBuildPath, ABuildThatIsNotADeliveredCompletionStopsTheBrokerWithItsReason) {
  Outcome compile_errors;
  compile_errors.kind = Outcome::Kind::Failed;
  compile_errors.reason = "JPS compilation completed with errors";
  compile_errors.request_delivered = true;
  const struct {
    std::string label;
    hj::BuildWorkerBody worker;
    std::string reason;
  } cases[] = {
      {"compile errors", delivering(compile_errors), "JPS compilation completed with errors"},
      {"a worker that panics",
       [](hj::BuildHandOver&) -> Outcome { throw std::runtime_error("lost the controller line channel"); },
       "JPS build worker failed after delivery: the build task panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BuildBroker b;
    const pid_t builder = b.state.ready->builder().pid;
    b.context.worker = c.worker;
    Outcome done;
    std::thread client([&] { done = outcome_of(b.build(b.request())); });
    const Status served = hj::serve_broker(b.state, b.supervision, b.end);
    client.join();
    EXPECT_EQ(done.kind, Outcome::Kind::Failed);
    // For the worker that throws, the reason is a fixed text: the message of the exception is not
    // part of it.
    EXPECT_EQ(done.reason, c.reason);
    EXPECT_TRUE(done.request_delivered);  // no fallback may run it again
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), c.reason);
    EXPECT_FALSE(b.source.has_frozen_batch());
    EXPECT_EQ(b.replacement_preloads.load(), 0);
    EXPECT_FALSE(velmora::testing::process_alive(builder));
    b.expect_nothing_left();
  }
}

TEST(BrokerBuildPath, ACompilerInDoubtBeforeTheRequestIsRetired) {
  const struct {
    std::string label;
    std::function<void(BuildBroker&)> arrange;
    hj::HeadlessJpsBuildScope scope;
    std::string reason;
  } cases[] = {
      {"a failed Build proof",
       [](BuildBroker& b) {
         // Replaces the whole factory, so for this case the fixture's own job neither runs nor
         // records the request.
         b.context.build_job = [](const hj::PreparedJpsBuild&, hj::HeadlessJpsBuildRequest) -> bv::ValidationJob {
           return [](const std::atomic<bool>&) -> bv::ValidationResult {
             return std::unexpected(std::string("selected Application Make scope changed after JPS preload"));
           };
         };
       },
       hj::HeadlessJpsBuildScope::Application,
       "cannot revalidate the request-free READY JPS compiler before Build admission: selected Application Make "
       "scope changed after JPS preload"},
      {"a Build proof past its deadline",
       [](BuildBroker& b) {
         // The proof sleeps for 1 s against a bound of 300 ms, so it is still running when the
         // deadline passes, yet ends by itself soon after.
         b.context.validation_bound = 300ms;
         b.during_build_proof = [] { std::this_thread::sleep_for(1s); };
       },
       hj::HeadlessJpsBuildScope::Application,
       "cannot revalidate the request-free READY JPS compiler before Build admission: broker read-only validation "
       "exceeded its bounded deadline"},
      // The proof hands back the compiler's own Make scope, which is no full rebuild.
      {"a rebuild whose scope cannot be bound", [](BuildBroker&) {}, hj::HeadlessJpsBuildScope::ProjectRebuild,
       "invalid full-build diagnostic rebind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BuildBroker b;
    const pid_t builder = b.state.ready->builder().pid;
    // Applied after the broker is built and before it serves, so the changed context is in force
    // when the Build arrives.
    c.arrange(b);
    bool ran = false;
    // Exists only to show that it is not called: a compiler in doubt must be retired before the
    // hand-over.
    b.context.worker = [&](hj::BuildHandOver&) -> Outcome {
      ran = true;
      return {};
    };
    std::string answer;
    std::thread client([&] {
      auto r = b.request();
      r.scope = c.scope;
      answer = error_of(b.build(r));
    });
    const Status served = hj::serve_broker(b.state, b.supervision, b.end);
    client.join();
    // "[not delivered]" is the counterpart of the delivered failures in the test before: here the
    // compiler was given no request, and the broker ends with the same reason as the client
    // receives.
    EXPECT_EQ(answer, c.reason + " [not delivered]");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), c.reason);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(b.source.has_frozen_batch());
    EXPECT_FALSE(velmora::testing::process_alive(builder));
    b.expect_nothing_left();
  }
}

}  // namespace
}  // namespace velmora::build_memory_admission
