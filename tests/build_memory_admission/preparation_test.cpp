/*
 * Tests how a build asks whether the host has room for more memory, first for a managed
 * preparation that wants to grow its claim and then for a foreground build. A managed demand hands
 * out one probe slot at a time; the probe reads the host and answers available, unavailable or
 * busy, while revocation, cancellation and a passed deadline end it with an error. The foreground
 * attempt compares a request with the stored records and names projects whose memory could be
 * reclaimed. A hook in the telemetry lets tests change the registry or the demand in the middle of
 * a host reading, which makes the races repeatable.
 */
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/foreground.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/managed_preparation.hpp"
#include "rt/runtime.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Attempt = BuildMemoryForegroundCapacityAttempt;

constexpr std::uint32_t kSelf = 99999;

// Member order matters, because members are built top to bottom: the telemetry needs the scripted
// readings, and the admission needs store, telemetry and identity. Destruction runs in reverse, so
// the temporary home outlives the store.
struct PreparationFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> scripted = std::make_shared<ScriptedTelemetry>();
  std::function<void()> hook = [] {};
  // The lambda looks up the hook on each call, so a test can assign a new one after construction.
  std::shared_ptr<HookTelemetry> telemetry = std::make_shared<HookTelemetry>(*scripted, [this] { hook(); });
  std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
  BuildMemoryAdmission admission{store, telemetry, identity, kSelf, true};
  ReservationRecord current = claim_record(1, 2048, 3000);
  // Has the same id as the current record but claims 5000 MiB instead of 3000, so the demand asks
  // for 2000 MiB more.
  ReservationRecord target = claim_record(1, 2048, 5000);
  std::atomic<bool> cancelled{false};
  // Wraps the member above in a shared pointer whose deleter does nothing, since the fixture owns
  // the flag. Work still using it must finish before the fixture is destroyed.
  CancellationFlag cancel_flag{std::shared_ptr<const std::atomic<bool>>(&cancelled, [](auto*) {})};

  PreparationFixture() {
    // Both this process and the owner of the stored claim are scripted as running; a record whose
    // owner is not alive can be dropped by reconciliation.
    identity->live(binding(kSelf, kSelf));
    identity->live(current.owner);
    current.managed_families = managed_families::Families{};
    target.managed_families = managed_families::Families{};
    put({current});
  }
  // Replaces the entire record list under the registry lock, so callers must pass every record
  // they want to keep.
  void put(std::vector<ReservationRecord> records) {
    auto locked = LockedRegistry::begin_waiting(*store).value();
    locked.state().records = std::move(records);
    ASSERT_TRUE(locked.write()) << locked.write().error().text();
    ASSERT_TRUE(locked.finish());
  }
  ReservationRequest growth_request() const { return preparation_growth_request(current, target); }
  // Builds from the current and target records as they are at the call, so edits to them must come
  // first. The default deadline is worked out anew on each call.
  std::shared_ptr<ManagedPreparationDemand> demand(bool whole_claim = false,
                                                   rt::Clock::time_point deadline = rt::Clock::now() + 60s) {
    return ManagedPreparationDemand::create(current, target, growth_request(), admission, deadline, whole_claim)
        .value();
  }
};

TEST(ManagedPreparation, ProbesOneAtATimeAndAnswersFromTheHost) {
  PreparationFixture f;
  auto demand = f.demand();
  auto slot = demand->try_slot(f.cancelled).value();
  ASSERT_TRUE(slot);
  // An empty result means that another probe holds the slot; it is not an error.
  EXPECT_FALSE(demand->try_slot(f.cancelled).value());
  // While the slot is held, the pooled form answers nothing at once and starts no worker.
  EXPECT_FALSE(ManagedPreparationDemand::try_capacity_once_async(demand, f.cancel_flag, {}).value());
  EXPECT_EQ(f.scripted->host_calls, 0u);

  // Moving the slot into the probe ties it to the probe's run, which is why a new one can be taken
  // afterwards.
  EXPECT_EQ(demand->probe({}, f.cancelled, std::move(*slot)).value(), Attempt::available());
  EXPECT_GT(f.scripted->host_calls, 0u);
  // The slot taken here is a temporary that is released at the end of the statement, so the next
  // probe can start.
  ASSERT_TRUE(demand->try_slot(f.cancelled).value());  // freed by the probe

  f.scripted->readings = {host_reading(32768, 3000)};
  const auto refused = ManagedPreparationDemand::try_capacity_once_async(demand, f.cancel_flag, {}).value();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Attempt::Kind::Unavailable);
  // 6639 is the 5000 MiB target plus the 1639 MiB reserve.
  EXPECT_EQ(refused->capacity->reason, "live RAM: required at least 6639 MiB, available 3000 MiB");
  // The only stored record is the demand's own, so there is no other project to offer for
  // reclaiming.
  EXPECT_TRUE(refused->capacity->candidates.empty());
}

TEST(ManagedPreparation, NoGrowthNeedsNoObservation) {
  PreparationFixture f;
  // With equal records the growth is zero, and the probe answers without reading the host.
  f.target = f.current;
  auto demand = f.demand();
  auto slot = demand->try_slot(f.cancelled).value();
  ASSERT_TRUE(slot);
  EXPECT_EQ(demand->probe({}, f.cancelled, std::move(*slot)).value(), Attempt::available());
  EXPECT_EQ(f.scripted->host_calls, 0u);
}

TEST(ManagedPreparation, ActivityDeadlineAndScheduler) {
  PreparationFixture f;
  // The deadline is the moment of creation, so it has been reached by the time the check reads the
  // clock.
  EXPECT_EQ(f.demand(false, rt::Clock::now())->require_active(f.cancelled).error().text(),
            "build-memory admission deadline expired before compiler request forwarding");
  const auto deadline = rt::Clock::now() + 60s;
  auto demand = f.demand(false, deadline);
  // The trailing slash must not matter: the project path is matched by location, not by its exact
  // spelling.
  EXPECT_TRUE(demand->require_scheduler_binding(f.admission, f.current.project_root + "/", f.current.profile_digest,
                                                deadline, f.cancelled));
  // A second admission over the same store, telemetry and identity still counts as another
  // invocation, so sharing those parts is not enough.
  const BuildMemoryAdmission other(f.store, f.telemetry, f.identity, kSelf, false);
  EXPECT_EQ(
      demand->require_scheduler_binding(other, f.current.project_root, f.current.profile_digest, deadline, f.cancelled)
          .error()
          .text(),
      "preparation memory demand belongs to another scheduler invocation");
  EXPECT_TRUE(demand->try_require_current_for_scheduler(f.cancelled).value());
  {
    auto held = LockedRegistry::try_begin(*f.store).value();
    // The registry stays locked until the end of this block, and the join waits for the thread.
    // The check therefore has to answer false at once; if it waited for the lock, the test would
    // hang.
    std::thread([&] { EXPECT_FALSE(demand->try_require_current_for_scheduler(f.cancelled).value()); }).join();
  }
  f.cancelled = true;
  EXPECT_EQ(demand->require_active(f.cancelled).error().text(),
            "managed preparation memory demand revoked or cancelled");
  // Clearing the flag shows that revocation is kept in the demand itself, since the slot is still
  // refused with the flag down.
  f.cancelled = false;
  demand->revoke();
  EXPECT_EQ(demand->try_slot(f.cancelled).error().text(), "managed preparation memory demand revoked or cancelled");
}

TEST(ManagedPreparation, ADemandNeverLowersItsClaim) {
  PreparationFixture f;
  // The records are swapped, so the demand would go from 5000 down to 3000 MiB.
  EXPECT_EQ(ManagedPreparationDemand::create(f.target, f.current, f.growth_request(), f.admission,
                                             rt::Clock::now() + 60s, false)
                .error()
                .text(),
            "managed preparation memory demand cannot lower its claim from 5000 MiB to 3000 MiB");
}

TEST(ManagedPreparation, FrozenAfterTheFirstHelperAttempt) {
  PreparationFixture f;
  ReservationRecord frozen = f.current;
  // One closed family without a binding already counts as a helper attempt, and from then on the
  // claim may not grow.
  frozen.managed_families->closed_unbound = 1;
  EXPECT_EQ(managed_families::preparation::require_pre_exec(frozen).error().text(),
            "preparation memory is frozen after the first helper attempt");
  EXPECT_EQ(managed_families::preparation::require_pre_exec(claim_record(2)).error().text(),
            "preparation growth needs a managed claim");
  // The demand was built from the unfrozen record, so the stored copy no longer equals its handle.
  // A changed record and a missing one give different errors.
  f.put({frozen});
  EXPECT_EQ(f.demand()->try_require_current_for_scheduler(f.cancelled).error().text(),
            fmt::format("build-memory reservation `{}` no longer matches its exact handle; the durable record was "
                        "preserved",
                        f.current.id));
  f.put({});
  EXPECT_EQ(f.demand()->try_require_current_for_scheduler(f.cancelled).error().text(),
            "managed preparation memory claim disappeared");
}

TEST(ManagedPreparation, ARegistryChangedDuringTheObservationIsBusy) {
  PreparationFixture f;
  ReservationRecord other = claim_record(9);
  f.identity->live(other.owner);
  // The probe starts with one record in the registry and finds two after the reading. Its figures
  // no longer describe the registry, so it answers busy instead of giving a capacity.
  f.hook = [&] { f.put({f.current, other}); };
  auto demand = f.demand();
  auto slot = demand->try_slot(f.cancelled).value();
  ASSERT_TRUE(slot);
  EXPECT_EQ(demand->probe({}, f.cancelled, std::move(*slot)).value(), Attempt::busy());
}

TEST(ManagedPreparation, ARevocationDuringTheProbeWinsOverItsCapacity) {
  PreparationFixture f;
  auto demand = f.demand();
  // The default readings would allow the growth, so the error shows that the demand is checked
  // again after the host has been read.
  f.hook = [&] { demand->revoke(); };
  EXPECT_EQ(ManagedPreparationDemand::try_capacity_once_async(demand, f.cancel_flag, {}).error().text(),
            "managed preparation memory demand revoked or cancelled");
}

TEST(ManagedPreparation, APreloadStopWinsATieWithTheProbe) {
  PreparationFixture f;
  auto demand = f.demand();
  std::stop_source stop;
  f.hook = [&] { stop.request_stop(); };  // requested while the probe still runs
  // Both sides may be ready together here, because the stop is requested from inside the probe;
  // the stop must win.
  auto raced = ManagedPreparationDemand::race_capacity_probe(demand, f.cancel_flag, {}, stop.get_token());
  EXPECT_EQ(raced.winner, ManagedPreparationDemand::RaceWinner::StopRequested);
  // The losing probe is not cancelled and goes on using the fixture. Waiting for it keeps the slot
  // check below reliable and lets the hook be replaced without a race.
  rt::Runtime::current().wait_blocking_idle();
  EXPECT_TRUE(demand->try_slot(f.cancelled).value());  // the left-behind probe freed its slot

  std::stop_source quiet;
  f.hook = [] {};
  raced = ManagedPreparationDemand::race_capacity_probe(demand, f.cancel_flag, {}, quiet.get_token());
  EXPECT_EQ(raced.winner, ManagedPreparationDemand::RaceWinner::Probe);
}

TEST(ManagedPreparation, WholeClaimModeCountsTheWholeTarget) {
  PreparationFixture f;
  // 6500 MiB is 139 short of the 6639 needed, while the later reading of 9000 is enough.
  f.scripted->readings = {host_reading(32768, 6500)};
  auto demand = f.demand(/*whole_claim=*/true);
  // The whole 5000 MiB target plus the 1639 MiB reserve do not fit in 6500 MiB.
  const auto answer = ManagedPreparationDemand::try_capacity_once_async(demand, f.cancel_flag, {}).value();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Attempt::Kind::Unavailable);
  f.scripted->readings = {host_reading(32768, 9000)};
  EXPECT_EQ(ManagedPreparationDemand::try_capacity_once_async(demand, f.cancel_flag, {}).value(), Attempt::available());
}

TEST(ForegroundCapacity, AnswersWithCandidatesAndPersistsReconciliation) {
  PreparationFixture f;
  ReservationRecord broker = claim_record(5, 2048, 8000);
  broker.project_root = "/projects/broker";
  // The owner of this record is never scripted as alive, so reconciliation should remove it.
  ReservationRecord stale = claim_record(6);
  f.identity->live(broker.owner);
  f.put({broker, stale});
  ReservationRequest request =
      f.admission.foreground_capacity_request({32768, 2048, 4000, {}, {}}, digest(40), f.home.path(), std::nullopt)
          .value();
  f.scripted->readings = {host_reading(32768, 12000)};
  auto answer = try_foreground_capacity_attempt(*f.store, request, std::nullopt, {}, *f.identity, *f.scripted).value();
  ASSERT_EQ(answer.kind, Attempt::Kind::Unavailable);
  // The requirement is the broker's 8000 plus the request's 4000 plus the 1639 reserve, which
  // makes 13639. The stale claim is not counted.
  EXPECT_EQ(answer.capacity->reason, "live RAM: required at least 13639 MiB, available 12000 MiB");
  EXPECT_EQ(answer.capacity->candidates, (std::vector<BuildMemoryReclamationCandidate>{{"/projects/broker", 8000}}));
  // The cleaned list is written back even though the request itself was refused.
  EXPECT_EQ(LockedRegistry::begin_waiting(*f.store).value().state().records, std::vector<ReservationRecord>{broker});

  // Naming a project here leaves it out of the candidates, but its claim still counts and the
  // answer stays unavailable.
  answer =
      try_foreground_capacity_attempt(*f.store, request, std::nullopt, {"/projects/broker"}, *f.identity, *f.scripted)
          .value();
  EXPECT_TRUE(answer.capacity->candidates.empty());
  f.scripted->readings = {host_reading(32768, 20000)};
  EXPECT_EQ(try_foreground_capacity_attempt(*f.store, request, std::nullopt, {}, *f.identity, *f.scripted).value(),
            Attempt::available());
}

TEST(ForegroundCapacity, RegistryChangedAndNoGrowth) {
  PreparationFixture f;
  ReservationRequest request =
      f.admission.foreground_capacity_request({32768, 2048, 4000, {}, {}}, digest(40), f.home.path(), std::nullopt)
          .value();
  ReservationRecord other = claim_record(9);
  f.identity->live(other.owner);
  // A registry that changes during the reading gets its own answer here, whereas the managed probe
  // reports busy.
  const HookTelemetry changing(*f.scripted, [&] { f.put({f.current, other}); });
  EXPECT_EQ(try_foreground_capacity_attempt(*f.store, request, std::nullopt, {}, *f.identity, changing).value(),
            Attempt::registry_changed());

  // A request whose exact record already holds its claim adds nothing.
  ReservationRecord own = f.current;
  // The request finds its own record by project root and profile digest. That record already
  // claims the requested 4000 MiB, so nothing is added and the host is not read.
  own.project_root = request.project_root;
  own.profile_digest = request.profile_digest;
  own.predicted_physical_claim_mebibytes = 4000;
  // The fixture gave this record a family set, which has to be cleared to make it an ordinary
  // claim like the request.
  own.managed_families.reset();
  f.put({own});
  const std::size_t calls = f.scripted->host_calls;
  EXPECT_EQ(try_foreground_capacity_attempt(*f.store, request, std::nullopt, {}, *f.identity, *f.scripted).value(),
            Attempt::available());
  EXPECT_EQ(f.scripted->host_calls, calls);
}

TEST(ForegroundCapacity, WithoutEnforcementTheMarkerStillCancels) {
  PreparationFixture f;
  ReservationRequest request =
      f.admission.foreground_capacity_request({32768, 2048, 4000, {}, {}}, digest(40), f.home.path(), std::nullopt)
          .value();
  // This form takes no telemetry, so memory cannot be the reason for a refusal, but a cancel
  // marker still ends it with a cancellation error.
  EXPECT_EQ(try_foreground_capacity_without_enforcement(*f.store, request, std::nullopt, *f.identity).value(),
            Attempt::available());
  const auto marker = f.home.path() / "cancel";
  velmora::testing::write_file(marker, "");
  const auto cancelled = try_foreground_capacity_without_enforcement(*f.store, request, marker, *f.identity);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<VelmoraError::BuildCancelled>());
}

}  // namespace
}  // namespace velmora::build_memory_admission
