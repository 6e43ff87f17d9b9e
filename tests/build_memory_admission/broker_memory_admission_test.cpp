// The build broker's claim over a real registry in a temporary home, a real fence file and a real
// child process as BuildMain; only the host's memory readings are scripted.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gmock/gmock.h>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/broker_memory_registry.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "jps_broker/headless_build_memory_admission.hpp"
#include "jps_state/private_files.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hj = velmora::headless_jps;
namespace broker_validation = hj::broker_validation;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// exec replaces the shell with the sleep, so the pid of the child is that of the sleep itself and
// a signal sent to it leaves no grandchild behind. A child that no test kills ends by itself after
// 30 seconds.
constexpr const char* kIdleChild = "exec sleep 30";

// Gives success and failure one string form, so a test compares a single value and a mismatch
// prints the actual refusal instead of a bare false.
std::string error_of(const Status& status) { return status ? std::string("<ok>") : status.error().text(); }
// The refusal text of an outcome, and a mark instead where it holds a value (and so no error).
template <typename T>
std::string refusal_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string("<value>") : outcome.error();
}
// Overload resolution prefers this non-template function to the template above for the same
// argument type. It is needed because both "acquired" and "not acquired" are values of the
// expected: the template would show "<value>" for either, and a test could not tell a waiting
// Build from one that holds its claim.
std::string refusal_of(const std::expected<headless_jps::AttestedClaimReacquisition, std::string>& outcome) {
  if (!outcome) return outcome.error();
  if (const auto* waiting = std::get_if<headless_jps::AttestedClaimNotAcquired>(&*outcome)) {
    return "<not acquired> " + waiting->waiting_message();
  }
  return "<acquired>";
}

// A READY pair of this project whose fence names this process as broker, a project that asks for
// 2048 MiB, a private tuning store, a 32 GiB host and the registry of a temporary home.
struct BrokerClaim : velmora::testing::PairFence {
  // Default member initializers run in declaration order, so the temporary home is in place before
  // the next line opens the app-local store. Moving this field below the store would open the
  // store of whatever home was set before.
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> telemetry = std::make_shared<ScriptedTelemetry>();
  build_memory_policy::PlanSeams seams;
  build_memory_tuning::BuildMemoryProfileKey key;
  // One registry object serves each admission that a test makes through opener(), so a setting or
  // record written through one admission is visible through the others and through records().
  std::shared_ptr<AdmissionBrokerMemoryRegistry> registry;

  BrokerClaim() {
    // The project's 2048 has to agree with the launch heap set further down. for_broker compares
    // the two and refuses with "plan changed before broker admission" when they differ, as the
    // first test shows with 1024.
    build_memory_policy::testing::make_project(root, "2048");
    velmora::testing::write_file_creating_parents(root / "modules" / "configuration" / "product.properties", "");
    make_ready();
    freeze_request();
    key = {root.string(), "Server", "i", "r"};
    seams.repository = build_memory_tuning::BuildMemoryTuningRepository(dir / "state" / "build-memory-tuning.json");
    // The reading is in bytes: 32768 MiB shifted left by 20 bits is 34359738368 bytes, the 32 GiB
    // host.
    seams.read_physical_memory = []() -> Result<std::uint64_t> { return std::uint64_t{32768} << 20; };
    launch.memory_profile_key = key;
    launch.build_process_heap_mebibytes = 2048;
    // Only the telemetry is scripted here. Process identities come from the system's observer, so
    // the records name this process and real children, and a test that wants BuildMain gone must
    // really end it.
    registry = std::make_shared<AdmissionBrokerMemoryRegistry>(
        BuildMemoryAdmission(store, telemetry, std::make_shared<SystemProcessIdentityObserver>(),
                             static_cast<std::uint32_t>(::getpid()), true, 10ms));
  }

  hj::BrokerMemoryRegistryOpener opener() {
    // The lambda holds its own shared_ptr, so the opener keeps the registry alive and hands out
    // the same object at each call.
    return [r = registry]() -> Result<std::shared_ptr<hj::BrokerMemoryRegistry>> { return r; };
  }
  hj::HeadlessBuildMemoryAdmission admission(bool block_build_on_low_memory = true) {
    auto made =
        hj::HeadlessBuildMemoryAdmission::for_broker(launch, fence.broker, block_build_on_low_memory, opener(), seams);
    // Throws because gtest's ASSERT macros work only in functions that return void; the exception
    // still fails the calling test, with the refusal text in its message.
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }
  // The admission of a broker whose plan pins `heap` while `launch` (what BuildMain gets) may
  // say otherwise.
  hj::HeadlessBuildMemoryAdmission admission_with_launch_heap(std::uint64_t heap) {
    // The launch is changed only while the plan is made. With launch at 4096 and heap at 2048, the
    // plan agrees with the project's 2048 and is accepted, and a later prepare() then sees 4096
    // again.
    const std::uint64_t launched = launch.build_process_heap_mebibytes;
    launch.build_process_heap_mebibytes = heap;
    hj::HeadlessBuildMemoryAdmission made = admission();
    launch.build_process_heap_mebibytes = launched;
    return made;
  }
  // Waits for the registry locks instead of failing when a worker holds them, so the result is the
  // state that worker left. The locked registry is a temporary, so the locks are free again once
  // the records are returned and the next step of the test can take them.
  std::vector<ReservationRecord> records() { return LockedRegistry::begin_waiting(*store).value().state().records; }
};

// Waits for the preload's first admission, as the preload task does.
hj::PreloadReservation admitted(const hj::HeadlessBuildMemoryAdmission& admission) {
  auto receiver = admission.start_supervisor_admission();
  auto delivered = receiver.wait(rt::Deadline::after(10s), rt::Interrupt::none());
  auto* value = std::get_if<Result<hj::PreloadReservation>>(&delivered);
  // A null pointer means the wait ended without a delivery, for instance at the 10 second
  // deadline. A delivered error is a separate case, tested on the next line, and keeps its own
  // text.
  if (!value) throw std::runtime_error("no first admission");
  if (!*value) throw std::runtime_error(value->error().text());
  // Moves the reservation out of the local variant. The caller then owns the handle, and its
  // lifetime decides when the claim's handle is dropped.
  return std::move(**value);
}

hj::PreloadReservation bound(const hj::HeadlessBuildMemoryAdmission& admission,
                             const hj::BuildMemoryCompilerBinding& binding) {
  // Never set, so a bind made through this helper cannot end because of a stop.
  const std::atomic<bool> stop{false};
  auto outcome = admission.bind_attested_compiler(binding, stop);
  if (auto* failed = std::get_if<std::string>(&outcome)) throw std::runtime_error(*failed);
  // std::get throws if the outcome holds neither the error string nor a bound compiler, so an
  // unexpected third answer fails the test instead of passing as a bind.
  return std::get<hj::AttestedCompilerBound>(std::move(outcome)).reservation;
}

ProcessBinding process_binding(const hj::DurableProcessIdentity& process) {
  // Keeps the process instance id along with the pid. A comparison on the pid alone would also
  // match a later process that was given the same number.
  return {process.pid, process.process_instance_id};
}

// The broker's admission with a prepared READY compiler whose claim the preload took and bound.
struct BoundClaim {
  // The order of these fields is the order of the steps: the admission makes the binding from the
  // prepared build, the first claim is taken, and only then is the compiler bound to it. Members
  // initialise in declaration order whatever the constructor's list says, so reordering them would
  // use a member before it exists.
  hj::HeadlessBuildMemoryAdmission admission;
  hj::PreparedJpsBuild prepared;
  hj::BuildMemoryCompilerBinding binding;
  hj::PreloadReservation first;
  hj::PreloadReservation second;

  explicit BoundClaim(BrokerClaim& f)
      : admission(f.admission()),
        prepared(f.prepare(kIdleChild, kIdleChild)),
        binding(*admission.attested_compiler_binding(prepared)),
        first(admitted(admission)),
        second(bound(admission, binding)) {}

  // after_boundary is run between the boundary checks and the suspension itself. A test uses it to
  // change something in that gap, such as raising the stop flag once the checks have passed.
  std::string suspend(const std::atomic<bool>& stop, const std::function<void()>& after_boundary = {}) {
    return error_of(admission.suspend_attested_compiler_claim_while_ready(prepared, binding, *prepared.fence(), stop,
                                                                          after_boundary));
  }
  // Suspended with the preload's handles dropped, as a READY preload leaves it.
  void suspend_as_ready() {
    const std::atomic<bool> stop{false};
    // The claim is suspended while both handles still live, and they are dropped afterwards, which
    // leaves the registry without a record. A refusal throws here, so no test goes on with a claim
    // it wrongly takes for suspended.
    if (const std::string failed = suspend(stop); failed != "<ok>") throw std::runtime_error(failed);
    first.reset();
    second.reset();
  }
  broker_validation::ValidatedMemoryProfile validated_profile() const {
    broker_validation::ValidatedMemoryProfile profile;
    // Assigns only the base part of the profile, so the figures are the admission's own and
    // whatever the derived type adds keeps its default. This is the matching profile from which
    // the tests make slightly different ones.
    static_cast<broker_validation::MemoryProfileFigures&>(profile) = admission.memory_profile_figures();
    return profile;
  }
};

TEST(BrokerMemoryAdmission, ForBrokerSetsTheSwitchFromTheBrokerAndTouchesNothing) {
  BrokerClaim f;
  ASSERT_TRUE(f.registry->capacity_enforcement());  // the registry's default
  EXPECT_FALSE(f.admission(false).capacity_enforcement());
  // Making an admission writes the switch into the shared registry object, so its default of true
  // is now false. The next admission, made with true, sets it back: the last one made decides.
  EXPECT_FALSE(f.registry->capacity_enforcement());
  EXPECT_TRUE(f.admission(true).capacity_enforcement());
  // Neither the plan nor the switch writes the admission state. In these tests records appear only
  // after start_supervisor_admission.
  EXPECT_FALSE(fs::exists(f.store->state_path));
  // This user's registry enforces capacity by default; the broker's setting decides.
  const auto app_local = hj::HeadlessBuildMemoryAdmission::for_broker(f.launch, f.fence.broker, false,
                                                                      open_app_local_broker_memory_registry, f.seams);
  ASSERT_TRUE(app_local) << app_local.error();
  EXPECT_FALSE(app_local->capacity_enforcement());
  EXPECT_FALSE(fs::exists(f.store->state_path));

  const hj::HeadlessBuildMemoryAdmission admission = f.admission();
  EXPECT_EQ(admission.plan().build_process_heap_mebibytes, 2048u);
  EXPECT_EQ(admission.plan().profile_digest, f.key.digest());
  EXPECT_EQ(admission.supervisor(), f.fence.broker);

  // The plan's and the registry's texts come back unchanged.
  f.launch.build_process_heap_mebibytes = 1024;
  // The project asks for 2048 MiB and the launch now says 1024. The plan is resolved again and
  // compared, so a launch made from an older plan is refused here, before any claim.
  EXPECT_EQ(
      refusal_of(hj::HeadlessBuildMemoryAdmission::for_broker(f.launch, f.fence.broker, true, f.opener(), f.seams)),
      "standalone JPS build-memory plan changed before broker admission");
  f.launch.build_process_heap_mebibytes = 2048;
  // The launch is valid again, so the opener is the only thing left that can fail, and its text
  // must pass through with no prefix.
  const hj::BrokerMemoryRegistryOpener failing = []() -> Result<std::shared_ptr<hj::BrokerMemoryRegistry>> {
    return VelmoraError::message("build-memory admission registry is not private");
  };
  EXPECT_EQ(refusal_of(hj::HeadlessBuildMemoryAdmission::for_broker(f.launch, f.fence.broker, true, failing, f.seams)),
            "build-memory admission registry is not private");
}

TEST(BrokerMemoryAdmission, OnlyABuildMainOfThePlanIsBound) {
  BrokerClaim f;
  const hj::HeadlessBuildMemoryAdmission admission = f.admission();
  hj::PreparedJpsBuild prepared = f.prepare(kIdleChild, kIdleChild);
  const auto binding = admission.attested_compiler_binding(prepared);
  ASSERT_TRUE(binding) << binding.error();
  // The binding carries the plan's heap and the identity of the BuildMain, not of the controller.
  // Each of the two refusals below changes one argument, the heap to 4096 or the root to another
  // directory, and both give the same text.
  EXPECT_EQ(*binding, (hj::BuildMemoryCompilerBinding{2048, prepared.builder_identity()}));
  EXPECT_EQ(refusal_of(admission.attested_compiler_binding(f.root, 4096, prepared.builder_identity())),
            hj::kAttestedCompilerMismatch);
  EXPECT_EQ(refusal_of(admission.attested_compiler_binding(f.dir / "other", 2048, prepared.builder_identity())),
            hj::kAttestedCompilerMismatch);
}

TEST(BrokerMemoryAdmission, AClaimIsTakenBoundSuspendedRetakenAndSettled) {
  BrokerClaim f;
  const hj::HeadlessBuildMemoryAdmission admission = f.admission();
  hj::PreparedJpsBuild prepared = f.prepare(kIdleChild, kIdleChild);
  const hj::BuildMemoryCompilerBinding binding = *admission.attested_compiler_binding(prepared);
  const ProcessBinding supervisor = process_binding(f.fence.broker);
  const ProcessBinding build_main = process_binding(prepared.builder_identity());

  {
    // The inner scope keeps both handles alive through the suspension and drops them at its
    // closing brace, so the empty registry checked after it shows the effect of suspending and
    // then dropping.
    const hj::PreloadReservation first = admitted(admission);
    ASSERT_EQ(f.records().size(), 1u);
    EXPECT_EQ(f.records()[0].owner, supervisor);
    // The first admission claims for the broker alone; there is no BuildMain to name until the
    // bind.
    EXPECT_FALSE(f.records()[0].compiler);
    ASSERT_TRUE(admission.require_claim_unchanged());
    const hj::PreloadReservation second = bound(admission, binding);
    // The bind changes the existing record instead of adding one. A second record would count the
    // same memory twice.
    ASSERT_EQ(f.records().size(), 1u);
    const ReservationRecord record = f.records()[0];
    EXPECT_EQ(record.phase, ReservationPhase::Bound);
    EXPECT_EQ(record.compiler, build_main);
    EXPECT_EQ(record.predicted_physical_claim_mebibytes, 3328u);  // 2048 + 256 + 512 + 512
    const std::atomic<bool> stop{false};
    EXPECT_EQ(
        error_of(admission.suspend_attested_compiler_claim_while_ready(prepared, binding, *prepared.fence(), stop)),
        "<ok>");
  }
  // Suspended: the dropped handles leave nothing and nothing is counted while READY.
  EXPECT_TRUE(f.records().empty());

  broker_validation::ValidatedMemoryProfile profile;
  static_cast<broker_validation::MemoryProfileFigures&>(profile) = admission.memory_profile_figures();
  // 2900 is the observed operating peak and ends up as the record's operating claim. It lies below
  // the complete claim of 3328, as it must: an operating claim above the complete one is invalid.
  const hj::WarmBuildOperatingPeakPlan warm{{}, 2900};
  // One bounded attempt may miss its window on a loaded host (a slow fsync, a late thread); it then
  // answers "not acquired" and its worker rolls the admission back. The Build waits and tries again,
  // and so does this test, once the rollback has let go of the registry and left it suspended.
  const auto given_up = rt::Clock::now() + 20s;
  auto retaken = admission.try_reacquire_attested_compiler_claim(profile, binding, warm, std::nullopt);
  // The loop ends on an error, on an acquired claim or after 20 seconds, and the assertions after
  // it tell these apart.
  while (retaken && std::holds_alternative<hj::AttestedClaimNotAcquired>(*retaken) && rt::Clock::now() < given_up) {
    // Only the default message, that of an incomplete observation, is accepted as a reason to try
    // again. A refusal for lack of memory has another text and fails the test here, since this
    // host has enough.
    EXPECT_EQ(std::get<hj::AttestedClaimNotAcquired>(*retaken).waiting_message(),
              hj::AttestedClaimNotAcquired{}.waiting_message());
    // Reading the records waits for the registry locks, so the rollback of the missed attempt is
    // over before the next attempt starts.
    ASSERT_TRUE(f.records().empty());
    retaken = admission.try_reacquire_attested_compiler_claim(profile, binding, warm, std::nullopt);
  }
  ASSERT_TRUE(retaken) << retaken.error();
  ASSERT_TRUE(std::holds_alternative<hj::AttestedClaimAcquired>(*retaken));
  ASSERT_EQ(f.records().size(), 1u);
  EXPECT_EQ(f.records()[0].compiler, build_main);
  EXPECT_EQ(f.records()[0].operating_physical_claim_mebibytes, 2900u);

  // Settled only once BuildMain is gone.
  EXPECT_THAT(error_of(admission.settle_after_children_terminal()), HasSubstr("remains bound to live compiler PID"));
  ::kill(prepared.controller().pid, SIGKILL);
  ::kill(prepared.builder().pid, SIGKILL);
  prepared.settle_children_for_shutdown();
  EXPECT_EQ(error_of(admission.settle_after_children_terminal()), "<ok>");
  EXPECT_TRUE(f.records().empty());
}

TEST(BrokerMemoryAdmission, ABuildShortOfMemoryWaitsAfterOneShortAttempt) {
  BrokerClaim f;
  BoundClaim c(f);
  c.suspend_as_ready();
  const hj::HeadlessBuildMemoryAdmission& admission = c.admission;
  const hj::BuildMemoryCompilerBinding& binding = c.binding;
  const broker_validation::ValidatedMemoryProfile profile = c.validated_profile();

  // Only 1000 MiB are available. The live reserve of a 32768 MiB host is 1639 MiB, so the attempt
  // must be refused even before the Build's own claim is added.
  f.telemetry->readings = {host_reading(32768, 1000)};
  const auto started = rt::Clock::now();
  auto waiting = admission.try_reacquire_attested_compiler_claim(profile, binding, std::nullopt, std::nullopt);
  // The attempt answers at once and does not wait for memory to become free; repeating it is up to
  // the Build.
  EXPECT_LT(rt::Clock::now() - started, 1s);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(std::holds_alternative<hj::AttestedClaimNotAcquired>(*waiting));
  EXPECT_THAT(std::get<hj::AttestedClaimNotAcquired>(*waiting).waiting_message(),
              StartsWith("standalone JPS Build is waiting for memory capacity: live RAM: "));
  EXPECT_EQ(hj::AttestedClaimNotAcquired{}.waiting_message(),
            "standalone JPS Build is waiting for a complete memory-admission observation");
  EXPECT_TRUE(f.records().empty());  // still suspended

  // A profile the validation saw otherwise, and a cancelled Build.
  const auto reacquire = [&](const broker_validation::ValidatedMemoryProfile& p,
                             const std::optional<fs::path>& cancel = std::nullopt) {
    return refusal_of(admission.try_reacquire_attested_compiler_claim(p, binding, std::nullopt, cancel));
  };
  // With 24000 MiB available the claim would fit: 1639 reserve + 3328 claim = 4967. The refusals
  // that follow can therefore come only from the profile, the cancel file or the other generation.
  f.telemetry->readings = {host_reading(32768, 24000)};
  broker_validation::ValidatedMemoryProfile other = profile;
  other.enforce_capacity = false;
  EXPECT_EQ(reacquire(other), "read-only memory-profile validation does not match the exact compiler admission claim");
  other = profile;
  // One MiB of difference is enough. The figures must be equal, not merely close or on the
  // cautious side.
  other.safe_host_ceiling_mebibytes += 1;
  EXPECT_EQ(reacquire(other), "read-only memory-profile validation does not match the exact compiler admission claim");
  // An empty file is a full cancellation, so its presence counts and not its content. The profile
  // is the matching one here, which leaves the cancel file as the only reason to refuse.
  velmora::testing::write_file(f.dir / "cancel", "");
  EXPECT_EQ(reacquire(profile, f.dir / "cancel"), "Build was cancelled while waiting for host memory capacity");
  EXPECT_TRUE(f.records().empty());

  // The key's reservation bound to another compiler generation is kept and named. The bind's
  // worker hands its admission over while it still holds the registry locks, and an attempt
  // that finds them held is busy before it reads a record: the registry is read, which waits
  // for the locks, before the attempt.
  const hj::PreloadReservation elsewhere = bound(admission, {2048, c.prepared.controller_identity()});
  const auto bound_elsewhere = [&] {
    const auto records = f.records();
    return records.size() == 1 && records[0].compiler == process_binding(c.prepared.controller_identity());
  };
  ASSERT_TRUE(bound_elsewhere());
  EXPECT_EQ(reacquire(profile), hj::kReservationOfAnotherGeneration);
  // The refused attempt neither takes over the record nor removes it: it still names the
  // controller's identity, which stands in for the other compiler generation.
  EXPECT_TRUE(bound_elsewhere());
}

TEST(BrokerMemoryAdmission, SuspensionNeedsTheExactRequestFreeReadyFence) {
  // Each case below gives this one text, so the refusal does not say which field differed; the
  // trace names the case instead.
  const std::string lost =
      "standalone JPS preload lost its exact request-free READY boundary before memory-claim suspension";
  const struct {
    std::string name;
    std::function<void(hj::DurableBrokerFence&)> change;
  } cases[] = {
      {"attempted uncertain",
       [](hj::DurableBrokerFence& f) {
         // This case moves the phase and the request write state together; each of the others
         // changes a single field of a fence that otherwise matches.
         f.phase = hj::DurableBrokerPhase::Building;
         f.request_write_state = hj::JpsRequestWriteState::AttemptedUncertain;
       }},
      {"preloading", [](hj::DurableBrokerFence& f) { f.phase = hj::DurableBrokerPhase::Preloading; }},
      {"another session", [](hj::DurableBrokerFence& f) { f.session_id = "00000000-0000-4000-8000-000000000000"; }},
      {"another builder", [](hj::DurableBrokerFence& f) { f.builder->process_instance_id = std::string(64, 'd'); }},
      {"another request", [](hj::DurableBrokerFence& f) { f.request_fingerprint = std::string(64, 'd'); }},
      {"another application", [](hj::DurableBrokerFence& f) { f.application_name = "Other"; }},
      {"another broker", [](hj::DurableBrokerFence& f) { f.broker.process_instance_id = std::string(64, 'e'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fence, registry and children, so a fence changed by one case cannot
    // cause the refusal seen in the next.
    BrokerClaim f;
    BoundClaim claim(f);
    // The change goes through the fence's own update, and the refusal is then about the READY
    // boundary. A file replaced from outside gives a different text, as the next test shows.
    const Status changed = claim.prepared.fence()->update([&](hj::DurableBrokerFence& copy) -> Status {
      c.change(copy);
      return ok();
    });
    ASSERT_TRUE(changed) << changed.error().text();
    const std::atomic<bool> stop{false};
    EXPECT_EQ(claim.suspend(stop), lost);
    ASSERT_EQ(f.records().size(), 1u);  // the claim stays bound
    EXPECT_EQ(f.records()[0].phase, ReservationPhase::Bound);
  }
}

TEST(BrokerMemoryAdmission, SuspensionRefusesAChangedFenceFileAStopAndAHeldRequest) {
  BrokerClaim f;
  BoundClaim claim(f);
  hj::PreparedJpsBuild& prepared = claim.prepared;
  std::atomic<bool> stop{false};
  const auto suspend = [&](const std::function<void()>& after_boundary = {}) {
    return claim.suspend(stop, after_boundary);
  };
  // Reads the registry itself instead of relying on the returned text, so a refusal that had
  // already altered the claim would show.
  const auto still_bound = [&] {
    const auto records = f.records();
    return records.size() == 1 && records[0].phase == ReservationPhase::Bound;
  };

  // A stop before the boundary checks, and one that comes after them: the claim stays bound.
  stop = true;
  EXPECT_EQ(suspend(),
            "standalone JPS preload lost its exact request-free READY boundary before memory-claim suspension");
  stop = false;
  EXPECT_EQ(suspend([&] { stop = true; }), "standalone JPS preload was stopped before memory-claim suspension");
  EXPECT_TRUE(still_bound());
  stop = false;

  // The prepared build holds a request.
  prepared.set_request_write_state(hj::JpsRequestWriteState::AttemptedUncertain);
  EXPECT_EQ(suspend(),
            "standalone JPS preload lost its exact request-free READY boundary before memory-claim suspension");
  // Put back so that the refusals below can come only from the fence file.
  prepared.set_request_write_state(hj::JpsRequestWriteState::NotAttempted);

  // The same JSON under a new inode.
  const std::string bytes = velmora::testing::read_file(f.paths.fence_path);
  const fs::path copy = f.paths.fence_path.string() + ".copy";
  velmora::testing::write_file(copy, bytes, 0600);
  // The rename puts the copy in the fence's place in one step. The bytes are equal and only the
  // inode differs, so the refusal shows that the file's identity is checked as well as its
  // content.
  fs::rename(copy, f.paths.fence_path);
  EXPECT_EQ(suspend(), "durable broker fence content or identity changed before validation");
  fs::remove(f.paths.fence_path);
  EXPECT_EQ(suspend(), "durable broker fence disappeared before validation");
  EXPECT_TRUE(still_bound());
}

TEST(BrokerMemoryAdmission, AClearedFenceIsRefusedBeforeTheRegistry) {
  BrokerClaim f;
  BoundClaim claim(f);
  ASSERT_TRUE(claim.prepared.fence()->clear());
  const std::atomic<bool> stop{false};
  // A fence cleared by its owner has its own text, different from that of a file removed from
  // outside. The record below is still there because the refused suspension did not change it.
  EXPECT_EQ(claim.suspend(stop), "durable broker fence is already cleared");
  EXPECT_EQ(f.records().size(), 1u);
}

TEST(BrokerMemoryAdmission, APreloadEndsReadyWithItsClaimSuspendedAndItsGateFree) {
  BrokerClaim f;
  ASSERT_TRUE(hj::ensure_private_directory(f.paths.state_directory));
  // The test and the preload steps share one gate, which lets the test probe it both during the
  // preparation and after the task. The private state directory is made first because the gate is
  // opened from the same paths.
  auto gate = std::make_shared<const hj::ravuz_guard::Gate>(*hj::ravuz_guard::Gate::open(f.paths));
  std::optional<hj::DurableProcessIdentity> build_main;
  hj::AdmissionPreloadSteps steps(
      f.admission(), gate,
      [&](const std::atomic<bool>&) -> std::expected<hj::PreparedJpsBuild, std::string> {
        // The gate is held shared while the compiler is prepared, and the supervisor's claim taken.
        EXPECT_FALSE(*gate->try_permit(true));
        EXPECT_EQ(f.records().size(), 1u);
        hj::PreparedJpsBuild prepared = f.prepare(kIdleChild, kIdleChild);
        // The identity is copied before the prepared build is returned, so the result can be
        // checked to be this very build.
        build_main = prepared.builder_identity();
        return prepared;
      },
      f.dir / "home");
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  {
    // The result owns the prepared build, and the braces end it before the second preload prepares
    // its own.
    auto result = hj::run_preload_task(steps, stop, done, nullptr);
    ASSERT_TRUE(std::holds_alternative<hj::PreparedJpsBuild>(result))
        << (std::holds_alternative<hj::PreloadFailed>(result) ? std::get<hj::PreloadFailed>(result).reason : "stopped");
    EXPECT_EQ(std::get<hj::PreparedJpsBuild>(result).builder_identity(), build_main);
    EXPECT_TRUE(f.records().empty());  // suspended while READY
    EXPECT_TRUE(*gate->try_permit(true));
    EXPECT_TRUE(done.load());
  }

  // A BuildMain launched with another heap is refused and its prepared build discarded.
  f.launch.build_process_heap_mebibytes = 4096;
  hj::AdmissionPreloadSteps mismatched(
      f.admission_with_launch_heap(2048), gate,
      [&](const std::atomic<bool>&) -> std::expected<hj::PreparedJpsBuild, std::string> {
        fs::remove(f.paths.fence_path);  // the first preload's broker is gone
        return f.prepare(kIdleChild, kIdleChild);
      },
      f.dir / "home");
  // The first task left this flag true, so it is cleared before the second one. The stop flag was
  // never raised and needs no reset.
  done = false;
  auto refused = hj::run_preload_task(mismatched, stop, done, nullptr);
  ASSERT_TRUE(std::holds_alternative<hj::PreloadFailed>(refused));
  EXPECT_EQ(std::get<hj::PreloadFailed>(refused).reason, hj::kAttestedCompilerMismatch);
}

}  // namespace
}  // namespace velmora::build_memory_admission
