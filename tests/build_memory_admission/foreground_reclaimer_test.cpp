/*
 * Tests the reclaimer that finds room for a foreground build, by probing capacity once and naming
 * other projects whose memory could be freed. A reclaimer is tied to one project by an operation
 * lease and holds one of two requests: a claim, which may be retargeted to a smaller operating
 * size, or a preparation demand, which may not. Probes go through the admission to the registry
 * and the scripted readings and return available, a shortfall or an error. The preparation tests
 * add a deadline that must match the demand's, a gate to pass before a yield is written, and a
 * stop flag that can overtake a running probe.
 */
#include "build_memory_admission/foreground_reclaimer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "build_memory_tuning/lock_holder.hpp"
#include "rt/runtime.hpp"
#include "support/build_project_fixture.hpp"

namespace velmora::headless_jps {
// No constructor makes a preparation request; the tests hand one to a claim's reclaimer.
struct ForegroundReclaimerTestAccess {
  // Replaces the private request and leaves the rest of the reclaimer as the claim built it,
  // including its deadline, which the preparation checks compare with the demand's.
  static void give(ForegroundBuildMemoryReclaimer& reclaimer,
                   foreground_preparation_memory::ForegroundCapacityRequest request) {
    reclaimer.request_ = std::move(request);
  }
};
}  // namespace velmora::headless_jps

namespace velmora::build_memory_admission {
namespace {

using namespace std::chrono_literals;

using namespace testing;
namespace fs = std::filesystem;
namespace fpm = headless_jps::foreground_preparation_memory;
using Outcome = fpm::ForegroundCapacityOutcome;

// Has neither description nor candidates, so comparing with it also proves that a free probe
// reports nothing else.
Outcome available() { return {Outcome::Kind::Available, {}, {}}; }

// A scripted owner PID, made live by the fixtures; reclaimers and their admission act under it.
constexpr std::uint32_t kReclaimerOwner = 4343;

// A foreground build of one project with its operation lease, over a temporary registry with
// scripted host readings.
struct ReclaimerFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> telemetry = std::make_shared<ScriptedTelemetry>();
  std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
  fs::path root = home.path() / "project";
  fs::path other = home.path() / "other";
  // Optional because the leases are taken in the constructor body, after the project trees are
  // written. The second one belongs to the other project and serves as the wrong lease.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> lease;
  std::optional<build_accelerator::BuildAcceleratorOperationLease> other_lease;

  ReclaimerFixture() {
    velmora::testing::write_build_project(root);
    velmora::testing::write_build_project(other);
    identity->live(binding(kReclaimerOwner, kReclaimerOwner));
    // The call returns an optional lease inside an expected value, hence the two steps of
    // unwrapping before the lease is moved into the fixture.
    lease = std::move(*build_accelerator::try_acquire_build_accelerator_operation_lease(root, home.path()).value());
    other_lease =
        std::move(*build_accelerator::try_acquire_build_accelerator_operation_lease(other, home.path()).value());
  }
  // Replaces the whole list of records rather than adding to it. The ASSERTs leave only this
  // function on failure, so a calling test goes on with whatever was stored.
  void put(std::vector<ReservationRecord> records) {
    auto locked = LockedRegistry::begin_waiting(*store).value();
    locked.state().records = std::move(records);
    ASSERT_TRUE(locked.write());
    ASSERT_TRUE(locked.finish());
  }
  // Builds a fresh admission per call over the shared store, telemetry and identity, so several
  // reclaimers of one test see the same registry and readings. The claim is a 2048 MiB heap with a
  // complete claim of 4000 MiB on a 32768 MiB host; a null lease argument means the project's own
  // lease.
  std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> reclaimer(
      const std::optional<fs::path>& cancel = std::nullopt, bool enforcement = true,
      const build_accelerator::BuildAcceleratorOperationLease* with = nullptr) {
    auto admission = std::make_shared<AdmissionForegroundCapacity>(
        BuildMemoryAdmission(store, telemetry, identity, kReclaimerOwner, enforcement));
    return headless_jps::ForegroundBuildMemoryReclaimer::for_claim_with_admission(
        admission, root, digest(40), {std::nullopt, std::nullopt, 32768, 2048, 4000}, cancel, with ? *with : *lease,
        std::nullopt, home.path());
  }
};

// A foreign lease is refused when the reclaimer is made, through both ways of making one. The
// second call passes an empty claim and still gets the lease refusal, so the lease is checked
// before the claim matters.
TEST(ForegroundReclaimer, ALeaseOfAnotherProjectIsRefused) {
  ReclaimerFixture f;
  const std::string refusal = "Build Accelerator foreground operation lease does not belong to the requested project";
  EXPECT_EQ(f.reclaimer(std::nullopt, true, &*f.other_lease).error(), refusal);
  EXPECT_EQ(
      foreground_reclaimer_for_claim(f.root, digest(40), {}, std::nullopt, *f.other_lease, std::nullopt, f.home.path())
          .error(),
      refusal);
  EXPECT_TRUE(f.reclaimer());
}

TEST(ForegroundReclaimer, TheProbeAnswersShortfallWithCandidatesOrAvailable) {
  ReclaimerFixture f;
  // This record stands for a broker of another project that has claimed 8000 MiB. Its root is just
  // a name to match against; no such directory is created.
  ReservationRecord broker = claim_record(5, 2048, 8000);
  broker.project_root = "/projects/broker";
  f.identity->live(broker.owner);
  f.put({broker});
  auto reclaimer = f.reclaimer();
  ASSERT_TRUE(reclaimer) << reclaimer.error();

  // The 12000 MiB available equal both claims together, 8000 and 4000, and still fall short: 1639
  // MiB must remain on top, which gives the 13639 in the message.
  f.telemetry->readings = {host_reading(32768, 12000)};
  auto outcome = reclaimer->try_capacity_once({});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, (Outcome{Outcome::Kind::Shortfall,
                               "live RAM: required at least 13639 MiB, available 12000 MiB",
                               {{"/projects/broker", 8000}}}));
  // An excluded project is no candidate; the probe changed nothing in the reclaimer.
  outcome = reclaimer->try_capacity_once({"/projects/broker"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Outcome::Kind::Shortfall);
  EXPECT_TRUE(outcome->candidates.empty());
  // The observation is left for the caller to set; a shortfall from the probe does not store it.
  EXPECT_FALSE(reclaimer->last_capacity_observation);

  // 20000 MiB cover the required 13639 although the broker's claim is still registered.
  f.telemetry->readings = {host_reading(32768, 20000)};
  EXPECT_EQ(reclaimer->try_capacity_once({}).value(), available());

  // Without capacity enforcement only the owner checks run: available.
  f.telemetry->readings = {host_reading(32768, 100)};
  EXPECT_EQ(f.reclaimer(std::nullopt, false)->try_capacity_once({}).value(), available());
}

// Once the marker exists, a probe must end as a cancelled build without reading the host, which
// the unchanged call counter proves.
TEST(ForegroundReclaimer, AnExistingCancelMarkerStartsNoWorker) {
  ReclaimerFixture f;
  const fs::path marker = f.home.path() / "cancel";
  auto reclaimer = f.reclaimer(marker);
  ASSERT_TRUE(reclaimer);
  // The marker path is set but the file does not exist yet, so this probe runs normally and shows
  // that the later refusal comes from the file.
  ASSERT_TRUE(reclaimer->try_capacity_once({}));
  velmora::testing::write_file(marker, "");
  const std::size_t calls = f.telemetry->host_calls;
  const auto cancelled = reclaimer->try_capacity_once({});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().as<VelmoraError::BuildCancelled>());
  EXPECT_EQ(cancelled.error().text(), "Build was cancelled while waiting for host memory capacity");
  EXPECT_EQ(f.telemetry->host_calls, calls);

  // A claim the admission refuses fails before anything else.
  ReclaimerFixture g;
  auto bad = headless_jps::ForegroundBuildMemoryReclaimer::for_claim_with_admission(
      std::make_shared<AdmissionForegroundCapacity>(
          BuildMemoryAdmission(g.store, g.telemetry, g.identity, kReclaimerOwner, true)),
      g.root, "not a digest", {std::nullopt, std::nullopt, 32768, 2048, 4000}, std::nullopt, *g.lease, std::nullopt,
      g.home.path());
  // A malformed digest does not stop the reclaimer from being made; it surfaces at the first
  // probe, and before any host reading.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->try_capacity_once({}));
  EXPECT_EQ(g.telemetry->host_calls, 0u);
}

// Retargeting sets the operating part of a claim, from 1 MiB up to the complete 4000 MiB, or
// clears it. A refusal must change nothing, while a success also drops the last observation, since
// that described the previous demand.
TEST(ForegroundReclaimer, RetargetingToTheOperatingClaim) {
  ReclaimerFixture f;
  auto reclaimer = std::move(f.reclaimer().value());
  struct Case {
    std::optional<std::uint64_t> operating;
    std::optional<std::string> refusal;
  };
  // The values sit on the edges: 0 and 4001 are just outside the range, 4000 is the largest
  // accepted. All cases run on one reclaimer, so the refused ones come first and must leave it
  // usable for the rest.
  const Case cases[] = {
      {0, "READY-broker memory wait returned a zero operating physical claim"},
      {4001, "READY-broker memory wait returned an operating physical claim larger than its complete 4000 MiB claim"},
      {4000, {}},
      {1024, {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Set again in every round, because a successful round clears it and the check after a refusal
    // needs something to lose.
    reclaimer.last_capacity_observation = "live RAM: short";
    const auto before = reclaimer.request();
    const auto result = reclaimer.retarget_operating_physical_mebibytes(c.operating);
    if (c.refusal) {
      EXPECT_EQ(result.error(), *c.refusal);
      EXPECT_EQ(reclaimer.request(), before);
      EXPECT_TRUE(reclaimer.last_capacity_observation);
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(std::get<fpm::ForegroundCapacityClaim>(reclaimer.request()).operating_physical_claim_mebibytes,
                c.operating);
      EXPECT_FALSE(reclaimer.last_capacity_observation);
    }
  }
}

// The wrapper takes the reclaimer over by move and passes its refusals on as errors with the same
// text. The limits of the claim therefore hold for the broker loop too.
TEST(ForegroundReclaimer, TheBrokerLoopStepsOverTheReclaimer) {
  ReclaimerFixture f;
  auto reclamation = headless_jps::reclamation_over(std::move(f.reclaimer().value()));
  EXPECT_EQ(reclamation->retarget_operating_physical_mebibytes(0).error().text(),
            "READY-broker memory wait returned a zero operating physical claim");
  EXPECT_EQ(reclamation->retarget_operating_physical_mebibytes(4001).error().text(),
            "READY-broker memory wait returned an operating physical claim larger than its complete 4000 MiB claim");
  EXPECT_TRUE(reclamation->retarget_operating_physical_mebibytes(1024));
  // Capacity is free: the step asks for admission again at once, with nothing to report.
  f.telemetry->readings = {host_reading(32768, 20000)};
  auto step = reclamation->reclaim_one_request_free_broker(std::nullopt, std::nullopt);
  ASSERT_TRUE(step) << step.error();
  EXPECT_TRUE(step->retry_at_once);
  EXPECT_FALSE(step->diagnostic);

  // Where no admission can be had, the stand-in proves the lease and refuses to retarget a
  // preparation's demand.
  EXPECT_EQ(headless_jps::stand_in_reclamation_for_claim(f.root, *f.other_lease, f.home.path()).error(),
            "Build Accelerator foreground operation lease does not belong to the requested project");
  auto preparation = headless_jps::stand_in_reclamation_for_claim(f.root, *f.lease, f.home.path());
  ASSERT_TRUE(preparation) << preparation.error();
  EXPECT_EQ((*preparation)->retarget_operating_physical_mebibytes(1024).error().text(),
            "preparation demand cannot be retargeted as an operating claim");
  auto step_of_stand_in = (*preparation)->reclaim_one_request_free_broker(std::nullopt, std::nullopt);
  ASSERT_TRUE(step_of_stand_in);
  EXPECT_FALSE(step_of_stand_in->retry_at_once);
}

// Derives the claim from a planned launch instead of taking it ready-made. With a 2048 MiB heap on
// a 16384 MiB host the plan yields a claim of 3328 MiB, and the reclaimer takes its digest from
// the launch's profile key.
TEST(ForegroundReclaimer, ALaunchClaimsItsPlan) {
  ReclaimerFixture f;
  velmora::testing::TempDir tmp;
  const fs::path project =
      build_memory_policy::testing::make_project(velmora::testing::write_build_project(tmp / "p"), "2048");
  // The launch is for a project of its own, so the fixture's leases would be refused as belonging
  // to another project.
  auto lease = build_accelerator::try_acquire_build_accelerator_operation_lease(project, f.home.path());
  ASSERT_TRUE(lease && *lease);
  build_memory_policy::PlanSeams seams;
  seams.repository = build_memory_tuning::BuildMemoryTuningRepository(tmp / "state" / "build-memory-tuning.json");
  // The seam returns bytes: 16384 MiB shifted by 20 bits. The 64-bit type is needed because the
  // result, 2 to the power of 34, does not fit into 32 bits.
  seams.read_physical_memory = []() -> Result<std::uint64_t> { return std::uint64_t{16384} << 20; };
  const build_memory_tuning::BuildMemoryProfileKey key{project.string(), "Server", "i", "r"};
  headless_jps::BuildMainHeapLaunch launch{project, {"-Xmx2048m"}, key, 2048};

  auto reclaimer = foreground_reclaimer_for_launch(launch, std::nullopt, **lease, std::nullopt, seams, f.home.path());
  ASSERT_TRUE(reclaimer) << reclaimer.error();
  EXPECT_EQ(reclaimer->request(),
            fpm::ForegroundCapacityRequest(fpm::ForegroundCapacityClaim{std::nullopt, 3328, 16384, 2048, 3328}));
  EXPECT_EQ(reclaimer->profile_digest(), key.digest());

  // Without an exact profile nothing is opened.
  fs::remove_all(f.home.registry_directory());
  launch.profile.reset();
  EXPECT_EQ(foreground_reclaimer_for_launch(launch, std::nullopt, **lease, std::nullopt, seams, f.home.path()).error(),
            "standalone JPS broker has no exact build-memory profile");
  EXPECT_FALSE(fs::exists(f.home.registry_directory()));
}

// A foreground build of one project whose reclaimer holds a preparation request: a managed
// preparation demand of that project over the same temporary registry and observers, and the
// preload's stop flag.
struct PreparationReclaimerFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> scripted = std::make_shared<ScriptedTelemetry>();
  // Starts as an empty lambda, not an empty std::function, because calling the latter throws.
  std::function<void()> hook = [] {};
  // Captures the fixture and looks up the hook at each call, so a test can swap it after the
  // telemetry is built. The captured pointer also means that the fixture must stay where it was
  // constructed.
  std::shared_ptr<HookTelemetry> telemetry = std::make_shared<HookTelemetry>(
      *scripted, [this] { hook(); }, /*every=*/true);
  std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
  BuildMemoryAdmission admission{store, telemetry, identity, kReclaimerOwner, true};
  fs::path root = home.path() / "project";
  std::optional<build_accelerator::BuildAcceleratorOperationLease> lease;
  // Both records are built from the same number and describe one reservation before and after its
  // growth from 3000 to 5000 MiB.
  ReservationRecord current = claim_record(1, 2048, 3000);
  ReservationRecord target = claim_record(1, 2048, 5000);
  // Kept as a single value because the demand and the reclaimer must carry the same time point;
  // calling now() twice would give two that differ.
  rt::Clock::time_point deadline = rt::Clock::now() + 60s;
  // Shared with the request that the reclaimer holds, so a test can raise or clear the flag after
  // the reclaimer is made.
  std::shared_ptr<std::atomic<bool>> preload_stop = std::make_shared<std::atomic<bool>>(false);

  PreparationReclaimerFixture() {
    velmora::testing::write_build_project(root);
    lease = std::move(*build_accelerator::try_acquire_build_accelerator_operation_lease(root, home.path()).value());
    identity->live(binding(kReclaimerOwner, kReclaimerOwner));
    identity->live(current.owner);
    // The same project and digest go into both records, and they match those the reclaimer is made
    // with.
    for (ReservationRecord* r : {&current, &target}) {
      r->project_root = root.native();
      r->profile_digest = digest(40);
      r->managed_families = managed_families::Families{};
    }
    auto locked = LockedRegistry::begin_waiting(*store).value();
    // The registry gets the current record only; the target exists just inside the demand that
    // asks for it.
    locked.state().records = {current};
    // EXPECT rather than ASSERT, since ASSERT returns from the function in a way that a
    // constructor does not allow.
    EXPECT_TRUE(locked.write());
    EXPECT_TRUE(locked.finish());
  }
  // The time passed in becomes the demand's deadline, against which the reclaimer's own is
  // compared later.
  std::shared_ptr<ManagedPreparationDemand> demand(rt::Clock::time_point at) const {
    return ManagedPreparationDemand::create(current, target, preparation_growth_request(current, target), admission,
                                            at, false)
        .value();
  }
  // The reclaimer's own deadline may differ from the one the demand was made for.
  headless_jps::ForegroundBuildMemoryReclaimer reclaimer(std::optional<rt::Clock::time_point> reclaimer_deadline,
                                                         std::shared_ptr<ManagedPreparationDemand> made) const {
    auto reclaimer =
        headless_jps::ForegroundBuildMemoryReclaimer::for_claim_with_admission(
            std::make_shared<AdmissionForegroundCapacity>(admission), root, digest(40),
            {std::nullopt, std::nullopt, 32768, 2048, 4000}, std::nullopt, *lease, reclaimer_deadline, home.path())
            .value();
    headless_jps::ForegroundReclaimerTestAccess::give(
        reclaimer,
        fpm::ForegroundPreparationRequest{std::make_shared<AdmissionPreparationDemand>(std::move(made)), preload_stop});
    return reclaimer;
  }
  // The regular case, in which demand and reclaimer share one deadline.
  headless_jps::ForegroundBuildMemoryReclaimer reclaimer() const { return reclaimer(deadline, demand(deadline)); }
};

// The gate answers whether a broker yield may be written now. It never waits for the registry: a
// lock held elsewhere is reported as busy at once. The checks run from a missing deadline over a
// foreign and a revoked demand to the two kinds of lock, and end with a record that has vanished.
TEST(ForegroundReclaimerPreparation, ThePreWriteGate) {
  {
    // A claim passes whatever the registry's state.
    ReclaimerFixture claim;
    // Held until the block ends, so a claim that touched the registry lock here would meet it
    // taken.
    auto held = LockedRegistry::try_begin(*claim.store).value();
    EXPECT_TRUE(claim.reclaimer()->require_preparation_before_yield_write());
  }
  PreparationReclaimerFixture f;
  const std::string busy = "preparation memory owner is busy; no broker yield was written";
  EXPECT_EQ(f.reclaimer(std::nullopt, f.demand(f.deadline)).require_preparation_before_yield_write().error(),
            "preparation deadline is missing");
  EXPECT_EQ(f.reclaimer(f.deadline + 1s, f.demand(f.deadline)).require_preparation_before_yield_write().error(),
            "preparation memory demand belongs to another scheduler invocation");
  // The deadlines match in this case, so the revocation alone is what refuses.
  auto revoked = f.demand(f.deadline);
  revoked->revoke();
  EXPECT_EQ(f.reclaimer(f.deadline, revoked).require_preparation_before_yield_write().error(),
            "managed preparation memory demand revoked or cancelled");

  // One reclaimer serves the rest of the test, which shows that a busy answer is not remembered:
  // the gate opens again once the lock is free.
  const auto reclaimer = f.reclaimer();
  EXPECT_TRUE(reclaimer.require_preparation_before_yield_write());
  {
    // The registry's process-local lock, held by another thread of this process.
    auto held = LockedRegistry::try_begin(*f.store).value();
    ASSERT_TRUE(held);
    std::expected<void, std::string> answer;
    // The holder is this thread, so the question is put from another one. Joining at once makes
    // the answer readable without further synchronisation.
    std::thread([&] { answer = reclaimer.require_preparation_before_yield_write(); }).join();
    EXPECT_EQ(answer.error(), busy);
  }
  {
    // The registry's file lock, held by a child process; in its own session, so that killing it
    // also ends the `sleep` that inherited the lock.
    const fs::path lock = f.home.registry_directory() / "reservations.lock";
    velmora::testing::ScopedChild child({"flock", "-x", lock.string(), "sleep", "30"}, /*new_session=*/true);
    // A started child does not hold the lock yet. Asking the gate before this point could find the
    // lock free and pass.
    ASSERT_TRUE(velmora::testing::eventually([&] { return build_memory_tuning::testing::held_elsewhere(lock); }));
    EXPECT_EQ(reclaimer.require_preparation_before_yield_write().error(), busy);
    // The session ends before its `sleep` has let go of the lock.
    child.kill_all();
    ASSERT_TRUE(child.reap());
    // Without this wait the next call could still meet the old lock and answer busy.
    ASSERT_TRUE(velmora::testing::eventually([&] { return !build_memory_tuning::testing::held_elsewhere(lock); }));
  }
  const auto released = reclaimer.require_preparation_before_yield_write();
  EXPECT_TRUE(released) << released.error();

  // A record that is no longer the demand's is reported as the admission says.
  auto locked = LockedRegistry::begin_waiting(*f.store).value();
  locked.state().records = {};
  ASSERT_TRUE(locked.write());
  // Finishing lets go of the registry although the handle lives on to the end of the test;
  // otherwise the gate would report busy instead of the missing claim.
  ASSERT_TRUE(locked.finish());
  EXPECT_EQ(reclaimer.require_preparation_before_yield_write().error(), "managed preparation memory claim disappeared");
}

// The probe runs the demand's attempt and watches the preload's stop flag meanwhile; whichever
// comes first decides the answer.
TEST(ForegroundReclaimerPreparation, TheProbeRacesThePreloadStop) {
  PreparationReclaimerFixture f;
  auto reclaimer = f.reclaimer();
  // The demand's answer passes through: available, then a shortfall with its description.
  EXPECT_EQ(reclaimer.try_capacity_once({}).value(), available());
  // The requirement of 6639 MiB is the target's 5000 plus the same 1639 as for claims. Counting
  // with the reclaimer's original 4000 MiB claim would have given 5639.
  f.scripted->readings = {host_reading(32768, 3000)};
  EXPECT_EQ(reclaimer.try_capacity_once({}).value(),
            (Outcome{Outcome::Kind::Shortfall, "live RAM: required at least 6639 MiB, available 3000 MiB", {}}));

  // A stop raised while the demand's attempt runs wins over the attempt's answer; the attempt
  // left behind still frees the demand's probe slot.
  f.hook = [&] { f.preload_stop->store(true, std::memory_order_release); };
  const auto stopped = reclaimer.try_capacity_once({});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().as<VelmoraError::Message>());
  EXPECT_EQ(stopped.error().text(), "preparation memory arbitration cancelled");
  // The abandoned attempt may still call the hook. It has to end before the hook is replaced and
  // the flag cleared below, or it could race with the assignment or raise the flag again.
  rt::Runtime::current().wait_blocking_idle();

  // The binding is checked before anything runs.
  f.hook = [] {};
  f.preload_stop->store(false);
  f.scripted->readings = {host_reading(32768, 24000)};
  const std::size_t calls = f.scripted->host_calls;
  // A deadline one second earlier is refused just like a later one: the two must be equal. The
  // unchanged counter shows that no attempt was started.
  EXPECT_EQ(f.reclaimer(f.deadline - 1s, f.demand(f.deadline)).try_capacity_once({}).error().text(),
            "preparation memory demand belongs to another scheduler invocation");
  EXPECT_EQ(f.scripted->host_calls, calls);
  // Succeeds on the reclaimer whose probe was stopped, so the abandoned attempt has given the
  // probe slot back.
  EXPECT_EQ(reclaimer.try_capacity_once({}).value(), available());
}

// The size of a preparation is fixed by its demand. Zero, a plausible value and no value at all
// get the same refusal, and both the request and the last observation stay as they were.
TEST(ForegroundReclaimerPreparation, APreparationIsNeverRetargeted) {
  PreparationReclaimerFixture f;
  auto reclaimer = f.reclaimer();
  reclaimer.last_capacity_observation = "live RAM: short";
  const std::string refusal = "preparation demand cannot be retargeted as an operating claim";
  for (const std::optional<std::uint64_t> operating :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(1024), std::optional<std::uint64_t>()}) {
    EXPECT_EQ(reclaimer.retarget_operating_physical_mebibytes(operating).error(), refusal);
  }
  EXPECT_TRUE(std::holds_alternative<fpm::ForegroundPreparationRequest>(reclaimer.request()));
  EXPECT_EQ(reclaimer.last_capacity_observation, "live RAM: short");
  // The broker loop's form refuses first too, even a zero claim.
  auto reclamation = headless_jps::reclamation_over(f.reclaimer());
  // For a claim, zero has a refusal text of its own. Getting the preparation text here shows that
  // the kind of request is checked before the value.
  EXPECT_EQ(reclamation->retarget_operating_physical_mebibytes(0).error().text(), refusal);
}

}  // namespace
}  // namespace velmora::build_memory_admission
