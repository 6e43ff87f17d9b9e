/*
 * Tests the preload task: taking the gate, racing a pending reservation against a stop flag, and
 * running the whole sequence to its different endings. GateFixture opens a real gate over a
 * temporary project, and ScriptedPreload plugs it into PreloadSteps while scripting the other
 * answers. Reservations arrive from worker threads through one-shot channels and are watched by
 * weak pointers, so a leaked one shows up. Admission follows the gate, preparation follows
 * admission and binding comes last, so a failure at one step keeps the later ones from running.
 */
#include "jps_broker/preload_task.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "jps_state/broker_paths.hpp"
#include "jps_state/private_files.hpp"
#include "jps_records/stop_preparation.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The directories are created first because fs::canonical throws on a missing path, and the state
// directory is made before the gate is opened from the same paths. The gate is optional only
// because it can be built no earlier than the constructor body.
struct GateFixture {
  testing::TempDir dir;
  BrokerPaths paths;
  std::optional<ravuz_guard::Gate> gate;
  GateFixture() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    paths = *broker_paths(fs::canonical(dir / "project"), dir / "home");
    EXPECT_TRUE(ensure_private_directory(paths.state_directory));
    gate.emplace(*ravuz_guard::Gate::open(paths));
  }
};

TEST(HeadlessJpsPreloadTask, TheGateIsTakenSharedAndWaitedForWhileARavuzRunHoldsIt) {
  GateFixture g;
  std::atomic<bool> stop{false};
  {
    // Both permits end with this block, so the exclusive attempt below meets an untaken gate.
    auto first = take_preload_gate(*g.gate, stop);
    ASSERT_TRUE(std::holds_alternative<ravuz_guard::Permit>(first));
    // Shared: another preload's permit coexists.
    EXPECT_TRUE(std::holds_alternative<ravuz_guard::Permit>(take_preload_gate(*g.gate, stop)));
  }

  // The star unwraps a possible error; the inner optional then says whether the permit was
  // granted.
  auto ravuz = *g.gate->try_permit(/*exclusive=*/true);
  ASSERT_TRUE(ravuz);
  auto started = std::chrono::steady_clock::now();
  auto outcome = take_preload_gate(*g.gate, stop, 200ms);
  // The lower limit shows that the call kept trying for its full 200 ms instead of giving up at
  // the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(std::holds_alternative<PreloadFailed>(outcome));
  EXPECT_EQ(std::get<PreloadFailed>(outcome).reason,
            "JPS preload/RAvuz gate did not settle before the foreground build admission deadline");

  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.store(true);
  });
  started = std::chrono::steady_clock::now();
  // No bound is passed and the exclusive permit is still held, so the flag set after 100 ms is
  // what ends this wait within the second.
  outcome = take_preload_gate(*g.gate, stop);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(std::holds_alternative<PreloadStopped>(outcome));

  // Once the RAvuz run ends the gate is free again.
  stop.store(false);
  // Destroying the permit is what gives up the exclusive hold; there is no separate unlock call.
  ravuz.reset();
  EXPECT_TRUE(std::holds_alternative<ravuz_guard::Permit>(take_preload_gate(*g.gate, stop, 200ms)));
}

using Capacity = std::shared_ptr<int>;  // stands for a reservation: released when the last copy goes

TEST(HeadlessJpsPreloadTask, CapacityRacesTheStopFlagWithTheStopFirst) {
  std::atomic<bool> stop{false};
  {
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    // Sending consumes the sender, so it is moved into the thread and the lambda must be mutable.
    // The 50 ms delay lets the receiver be waiting when the value arrives.
    std::thread attempt([s = std::move(sender)]() mutable {
      std::this_thread::sleep_for(50ms);
      (void)std::move(s).send(std::make_shared<int>(7));
    });
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    attempt.join();
    ASSERT_TRUE(std::holds_alternative<Result<Capacity>>(got));
    // The first star unwraps the Result, the second the shared pointer.
    EXPECT_EQ(**std::get<Result<Capacity>>(got), 7);
  }
  {
    // Capacity ready and the stop set at the same moment: stopped, and the reservation released.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    auto reservation = std::make_shared<int>(1);
    std::weak_ptr<int> watch = reservation;
    // The only strong reference moves into the channel. Keeping a copy in the test would stop
    // `watch` from ever expiring and hide a leak.
    ASSERT_TRUE(std::move(sender).send(std::move(reservation)));
    stop.store(true);
    EXPECT_TRUE(std::holds_alternative<stop_preparation::CapacityStopped>(
        stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver))));
    EXPECT_TRUE(watch.expired());
    stop.store(false);
  }
  {
    // A stop while the attempt waits: the attempt is abandoned.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    // The sender stays alive in this block without sending, so the stop is the only thing that can
    // end the wait. Afterwards receiver_gone tells the attempt that nobody will take its result.
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(std::holds_alternative<stop_preparation::CapacityStopped>(got));
    EXPECT_TRUE(sender.receiver_gone());
    std::thread waiter([&] { wait_for_preload_stop(stop); });
    waiter.join();  // the flag is set: returns
  }
  {
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    stop.store(false);
    // A failed attempt is still a delivered Result, so its error text reaches the caller and is
    // not confused with a stop.
    ASSERT_TRUE(std::move(sender).send(Result<Capacity>(VelmoraError::message("host memory is exhausted"))));
    auto got = stop_preparation::await_capacity_or_stop<Capacity>(stop, std::move(receiver));
    EXPECT_EQ(std::get<Result<Capacity>>(got).error().text(), "host memory is exhausted");
  }
}

// The priority is the reverse of await_capacity_or_stop: with the stop set from the start, a value
// already delivered still wins, and the stop counts only while the channel is empty.
TEST(HeadlessJpsPreloadTask, ABindingIsLookedAtBeforeTheStop) {
  std::atomic<bool> stop{true};
  {
    // Bound at the wake-up at which the stop is seen: the binding is used.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    ASSERT_TRUE(std::move(sender).send(std::make_shared<int>(5)));
    auto got = await_bind_before_stop<Capacity>(stop, std::move(receiver));
    ASSERT_TRUE(std::holds_alternative<Result<Capacity>>(got));
    EXPECT_EQ(**std::get<Result<Capacity>>(got), 5);
  }
  {
    // Still pending: the stop wins and the binding is abandoned.
    auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
    EXPECT_TRUE(std::holds_alternative<BindStopped>(await_bind_before_stop<Capacity>(stop, std::move(receiver))));
    EXPECT_TRUE(sender.receiver_gone());
  }
  stop = false;
  auto [sender, receiver] = rt::OneShot<Result<Capacity>>::make();
  { auto gone = std::move(sender); }
  // The sender was destroyed without sending. The receiver has to notice this and return an error,
  // since no value can come any more and the stop flag is clear.
  EXPECT_EQ(std::get<Result<Capacity>>(await_bind_before_stop<Capacity>(stop, std::move(receiver))).error().text(),
            "build-memory binding attempt ended without a result");
}

// The test's own preload: a real gate, reservations whose release is watched, admissions that
// arrive from another thread, and knobs for each step's answer.
struct ScriptedPreload final : PreloadSteps<std::string, int> {
  GateFixture& g;
  std::atomic<bool>& stop;
  std::chrono::milliseconds gate_bound = 180s;
  Status lease = ok();
  bool stop_at_admission = false;
  bool stop_at_binding = false;
  std::string binding_failure;
  // Weak, so that watching does not keep a reservation alive. A step that never started leaves its
  // pointer empty, which also reads as expired.
  std::weak_ptr<void> first_reservation, second_reservation;
  int prepares = 0;
  std::vector<std::thread> workers;

  ScriptedPreload(GateFixture& fixture, std::atomic<bool>& flag) : g(fixture), stop(flag) {}
  // The workers use `this`, so they must end before the members go; destroying a joinable
  // std::thread would also terminate the program.
  ~ScriptedPreload() override {
    for (auto& worker : workers) worker.join();
  }
  PreloadGateOutcome take_gate(const std::atomic<bool>& flag) override {
    return take_preload_gate(*g.gate, flag, gate_bound);
  }
  Status check_lease_plan() override { return lease; }
  // Returns the receiver at once and sends later from a worker: after 20 ms normally, or 300 ms
  // after setting the stop. In the second case the attempt is abandoned first, and the late
  // reservation must still be released.
  rt::OneShot<Result<PreloadReservation>>::Receiver deliver(std::weak_ptr<void>& watch, bool stop_first) {
    auto [sender, receiver] = rt::OneShot<Result<PreloadReservation>>::make();
    auto reservation = std::make_shared<int>(1);
    watch = reservation;
    workers.emplace_back([this, s = std::move(sender), r = std::move(reservation), stop_first]() mutable {
      // A stop comes well before the reservation, while the attempt is still pending.
      if (stop_first) stop.store(true);
      std::this_thread::sleep_for(stop_first ? 300ms : 20ms);
      (void)std::move(s).send(PreloadReservation(std::move(r)));
    });
    return std::move(receiver);
  }
  rt::OneShot<Result<PreloadReservation>>::Receiver start_admission() override {
    return deliver(first_reservation, stop_at_admission);
  }
  Status require_claim_unchanged() override { return ok(); }
  std::expected<std::string, std::string> prepare(const std::atomic<bool>&) override {
    // Tells endings before preparation (0) from those after it (1).
    ++prepares;
    return std::string("prepared compiler");
  }
  // An empty `binding_failure` means success, with 2048 as the attested figure.
  std::expected<int, std::string> attested_binding(const std::string&) override {
    if (!binding_failure.empty()) return std::unexpected(binding_failure);
    return 2048;
  }
  rt::OneShot<Result<PreloadReservation>>::Receiver start_binding(const int&) override {
    return deliver(second_reservation, stop_at_binding);
  }
  Status suspend_claim_while_ready(std::string&, const int&, const std::atomic<bool>&) override { return ok(); }
};

// Reads the pending count as one 64-bit value. A failed read returns -1, which does not equal 8 in
// the comparison, so it counts as no notification.
std::uint64_t notifications(BrokerWakeNotifier& wake) {
  std::uint64_t count = 0;
  return ::read(wake.fd(), &count, sizeof count) == sizeof count ? count : 0;
}

TEST(HeadlessJpsPreloadTask, EveryEndingReleasesWhatItHeldAndWakesTheBrokerOnce) {
  // The same stop flag ends differently by step: during admission the task reports a plain stop
  // with nothing prepared, while during binding it reports a failure, because a compiler was
  // already prepared once.
  const struct {
    std::string name;
    std::function<void(ScriptedPreload&)> arrange;
    std::string expected;  // "prepared", "stopped" or the failure
    int prepares;
  } cases[] = {
      {"ready", [](ScriptedPreload&) {}, "prepared", 1},
      {"stopped at admission", [](ScriptedPreload& p) { p.stop_at_admission = true; }, "stopped", 0},
      {"fenced",
       [](ScriptedPreload& p) { p.lease = VelmoraError::message("JPS preload is fenced by external execution: x"); },
       "JPS preload is fenced by external execution: x", 0},
      {"binding refused",
       [](ScriptedPreload& p) {
         p.binding_failure = "attested standalone BuildMain does not match its build-memory admission plan";
       },
       "attested standalone BuildMain does not match its build-memory admission plan", 1},
      {"stopped at binding", [](ScriptedPreload& p) { p.stop_at_binding = true; },
       "standalone JPS preload was stopped before its attested compiler could be bound to build-memory admission", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture g;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    auto wake = *BrokerWakeNotifier::create();
    // Declared after the fixture and the flags, so it is destroyed first and its references stay
    // valid.
    ScriptedPreload steps(g, stop);
    c.arrange(steps);
    auto result = run_preload_task(steps, stop, done, wake.get());
    // Flattens the three kinds of result into one string, so the table can name each ending by its
    // text.
    std::string outcome;
    if (auto* prepared = std::get_if<std::string>(&result))
      outcome = *prepared == "prepared compiler" ? "prepared" : *prepared;
    if (std::holds_alternative<PreloadStopped>(result)) outcome = "stopped";
    if (auto* failed = std::get_if<PreloadFailed>(&result)) outcome = failed->reason;
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(steps.prepares, c.prepares);
    EXPECT_TRUE(done.load());
    // Exactly one: a missed wake would leave the broker asleep, and a second one would show a path
    // that notifies twice.
    EXPECT_EQ(notifications(*wake), 1u);
    // A worker from a stopped case may still be sleeping with its reservation, so the expiry
    // checks would be premature before the join. Clearing the vector keeps the destructor from
    // joining the same threads again.
    for (auto& worker : steps.workers) worker.join();
    steps.workers.clear();
    EXPECT_TRUE(steps.first_reservation.expired());
    EXPECT_TRUE(steps.second_reservation.expired());
    // The gate is free again: a RAvuz run could take it exclusively.
    EXPECT_TRUE(*g.gate->try_permit(true));
  }
}

TEST(HeadlessJpsPreloadTask, ASpawnedPreloadDeliversItsResultAndWakesTheBroker) {
  GateFixture g;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto wake = *BrokerWakeNotifier::create();
  // The task takes ownership of the steps, which refer to `g` and `*stop`; both locals outlive it
  // because the test joins it at the end.
  auto preload = spawn_preload_task<std::string, int>(std::make_unique<ScriptedPreload>(g, *stop), stop, done, wake);
  ASSERT_TRUE(preload);
  pollfd woke{wake->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&woke, 1, 10'000), 1);
  // The flag must already be set when the wake arrives, since a broker may look at it straight
  // after waking.
  EXPECT_TRUE(done->load(std::memory_order_acquire));
  auto result = preload->result.wait(rt::Deadline::after(10s), rt::Interrupt::none());
  ASSERT_TRUE(std::holds_alternative<PreloadResult<std::string>>(result));
  EXPECT_EQ(std::get<std::string>(std::get<PreloadResult<std::string>>(result)), "prepared compiler");
  // A delivered result does not yet mean that the thread has ended, so the join is checked
  // separately.
  EXPECT_EQ(preload->task.join(rt::Deadline::after(10s)), rt::Joined::completed);
}

TEST(HeadlessJpsPreloadTask, ARavuzRunPastTheGateDeadlineFailsThePreloadBeforeAnyAdmission) {
  GateFixture g;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  ScriptedPreload steps(g, stop);
  // Replaces the 180 s default, so the held gate makes the task fail after 100 ms.
  steps.gate_bound = 100ms;
  auto ravuz = *g.gate->try_permit(true);
  // With no notifier passed, the task must still finish and set `done`.
  auto result = run_preload_task(steps, stop, done, nullptr);
  ASSERT_TRUE(std::holds_alternative<PreloadFailed>(result));
  EXPECT_EQ(std::get<PreloadFailed>(result).reason,
            "JPS preload/RAvuz gate did not settle before the foreground build admission deadline");
  // Only `deliver` adds workers, so an empty list also rules out a binding attempt.
  EXPECT_TRUE(steps.workers.empty());  // no admission was attempted
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace velmora::headless_jps
