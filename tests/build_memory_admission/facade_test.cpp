/*
 * Runs the build-memory admission against a temporary registry with scripted host readings and
 * process states, so that no test depends on the machine's real memory or processes. A claim, a
 * profile digest and a project root go in; out comes a reservation handle, a refusal text or, from
 * the one-shot calls, a success that holds no reservation. The tests then read the registry under
 * its lock to see which records stayed. An owned handle removes its record when dropped, while a
 * borrowed one leaves it to be suspended or settled later. Readings and live processes are shared
 * state, so the order of changes within a test matters.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "rt/runtime.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The admission is told that it runs as this PID, which counts as live because the fixture scripts
// it so, not because such a process exists.
constexpr std::uint32_t kSelf = 4242;

// Members are initialised in declaration order: the temporary home must be in place before the
// store is opened, and it is destroyed after the store. The admission comes last because it is
// built from the store, telemetry and identity above it.
struct FacadeFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> telemetry = std::make_shared<ScriptedTelemetry>();
  std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
  fs::path root = home.path() / "project";
  // The admission shares the telemetry and identity objects with the fixture, so a test that edits
  // them between two calls changes what the next call sees.
  BuildMemoryAdmission admission{store, telemetry, identity, kSelf, true, 10ms};

  // The root has to exist because the admission records its canonical path, and the owner has to
  // be live because an acquisition for a dead owner is refused.
  FacadeFixture() {
    fs::create_directories(root);
    identity->live(self());
  }
  static ProcessBinding self() { return binding(kSelf, kSelf); }
  // Returns a copy taken under the registry lock. The lock handle is a temporary that ends with
  // the return statement, so the caller holds no lock while it compares.
  std::vector<ReservationRecord> records() { return LockedRegistry::begin_waiting(*store).value().state().records; }
};

// A heap of 1024 MiB inside a predicted physical claim of 2048 MiB, on a host of 32768 MiB. The
// capacity messages below count with the 2048, not with the heap.
const WorkloadClaim kClaim{32768, 1024, 2048, {}, {}};

TEST(AdmissionFacade, AdmitsAnOwnedReservationThatItsDropReleases) {
  // The inner block is the point of the test: the handle's destructor has to run before the final
  // look at the registry, which must then be empty.
  FacadeFixture f;
  {
    auto reservation = f.admission.acquire_with_optional_claim(kClaim, digest(1), f.root, std::nullopt, std::nullopt);
    ASSERT_TRUE(reservation) << reservation.error().text();
    EXPECT_FALSE(reservation->borrowed());
    const ReservationRecord& r = reservation->record();
    EXPECT_EQ(r.owner, FacadeFixture::self());
    EXPECT_EQ(r.preparation_owner, FacadeFixture::self());
    EXPECT_EQ(r.phase, ReservationPhase::Prepared);
    // The target is the claim's heap, whereas the budget on the next line follows from the 32768
    // MiB host total.
    EXPECT_EQ(r.target_mebibytes, 1024u);
    EXPECT_EQ(r.admission_budget_mebibytes, 30146u);
    // The record holds the canonical root, so a symbolic link in the temporary path would make a
    // comparison with the plain one fail.
    EXPECT_EQ(r.project_root, fs::canonical(f.root).string());
    EXPECT_EQ(f.records(), std::vector<ReservationRecord>{r});
  }
  EXPECT_TRUE(f.records().empty());
}

// Gives one bad input at a time and compares the whole refusal text. The cases that share the good
// claim, digest and root show which single change is refused.
TEST(AdmissionFacade, ValidatesBeforeAnythingStarts) {
  FacadeFixture f;
  // Folds both results into one string, so an unexpected admission shows up as "admitted" in the
  // failure output rather than as a missing error.
  const auto refusal = [&](const WorkloadClaim& claim, const std::string& digest_text, const fs::path& root,
                           const std::optional<fs::path>& marker) {
    auto result = f.admission.acquire_with_optional_claim(claim, digest_text, root, marker, std::nullopt);
    return result ? std::string("admitted") : result.error().text();
  };
  // The prediction of 1000 MiB is below the 1024 MiB heap, while both values are non-zero, so the
  // comparison of the two is what refuses.
  EXPECT_EQ(refusal({32768, 1024, 1000, {}, {}}, digest(1), f.root, std::nullopt),
            "build-memory predicted claims cannot be smaller than the largest JVM heap");
  EXPECT_EQ(refusal({0, 1024, 2048, {}, {}}, digest(1), f.root, std::nullopt),
            "build-memory host total, heap, and predicted physical claim must be non-zero MiB values");
  // A 3000 MiB heap fits its 4000 MiB prediction and so passes the earlier size check; on a 4096
  // MiB host it is the 2048 MiB ceiling that it breaks.
  EXPECT_EQ(refusal({4096, 3000, 4000, {}, {}}, digest(1), f.root, std::nullopt),
            "build-memory heap of 3000 MiB exceeds the structural per-process ceiling of 2048 MiB");
  EXPECT_EQ(refusal(kClaim, "ABC", f.root, std::nullopt),
            "build-memory profile digest must be an exact lowercase SHA-256 digest");
  EXPECT_EQ(refusal(kClaim, digest(1), "relative", std::nullopt),
            "build-memory admission project root must be absolute");
  // The bytes 0xff and 0xfe never occur in UTF-8. The directory is really created, since a path
  // that does not exist could fail to canonicalise before its encoding is looked at.
  const fs::path invalid = f.home.path() / std::string("\xff\xfe");
  fs::create_directory(invalid);
  EXPECT_EQ(refusal(kClaim, digest(1), invalid, std::nullopt),
            "build-memory admission requires a UTF-8 canonical project root");
  EXPECT_EQ(refusal(kClaim, digest(1), f.root, fs::path("cancel")),
            "build-memory admission cancellation marker must be an absolute path");
  // An empty file is enough: the existence of the marker is the signal, not its content.
  velmora::testing::write_file(f.home.path() / "cancel", "");
  EXPECT_EQ(refusal(kClaim, digest(1), f.root, f.home.path() / "cancel"),
            "Build was cancelled while waiting for host memory capacity");
  // Comes last because nothing makes the owner live again; a later case would be refused for the
  // dead owner instead of its own reason.
  f.identity->states.erase(kSelf);
  EXPECT_EQ(refusal(kClaim, digest(1), f.root, std::nullopt),
            "cannot prepare build-memory admission because owner PID 4242 is not live");
  // No refusal above got as far as writing the registry's state file.
  EXPECT_FALSE(fs::exists(f.store->state_path));
}

// A wait that runs out of time must say why it waited, so the refusal joins the deadline text with
// the last shortfall. The requirement of 3687 MiB is the 2048 MiB claim plus 1639 MiB that must
// stay available on this host.
TEST(AdmissionFacade, DeadlineCarriesTheLastCapacityObservation) {
  FacadeFixture f;
  f.telemetry->readings = {host_reading(32768, 1000)};
  const auto started = rt::Clock::now();
  // The deadline is an absolute time point, here 120 ms after the start; the bound of one second
  // below leaves room for a slow machine.
  auto refused = f.admission.acquire_with_optional_claim(kClaim, digest(1), f.root, std::nullopt, started + 120ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "build-memory admission deadline expired before compiler request forwarding; last capacity observation: "
            "live RAM: required at least 3687 MiB, available 1000 MiB");
  EXPECT_LT(rt::Clock::now() - started, 1s);
  EXPECT_TRUE(f.records().empty());

  // The one-shot form answers no admission with the observation.
  auto once = f.admission.try_acquire_with_claim_once_inner(kClaim, digest(1), f.root, std::nullopt);
  // Too little memory is an ordinary answer here, not an error: the result holds a value whose
  // reservation is empty, so callers have to check both levels.
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_FALSE(once->reservation);
  EXPECT_EQ(once->capacity_observation, "live RAM: required at least 3687 MiB, available 1000 MiB");
  // 20000 MiB is above the required 3687, so the same call now returns an owned handle.
  f.telemetry->readings = {host_reading(32768, 20000)};
  auto granted = f.admission.try_acquire_with_claim_once_inner(kClaim, digest(1), f.root, std::nullopt);
  ASSERT_TRUE(granted && granted->reservation);
  EXPECT_FALSE(granted->reservation->borrowed());
}

// Checks that cancelling does not wait for an attempt already under way, and that this attempt
// leaves no record behind once it ends.
TEST(AdmissionFacade, AMarkerEndsTheWaitPromptlyAndNothingStays) {
  FacadeFixture f;
  // The hook sleeps 300 ms on each hooked reading, which makes one attempt long enough for the
  // marker to appear in the middle of it.
  const BuildMemoryAdmission slow(f.store,
                                  std::make_shared<HookTelemetry>(
                                      *f.telemetry, [] { std::this_thread::sleep_for(300ms); }, true),
                                  f.identity, kSelf, true);
  const fs::path marker = f.home.path() / "cancel";
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    velmora::testing::write_file(marker, "");
  });
  const auto started = rt::Clock::now();
  auto cancelled = slow.acquire_with_optional_claim(kClaim, digest(1), f.root, marker, std::nullopt);
  // Taken before the join, so the helper thread's own time does not count towards the wait.
  const auto waited = rt::Clock::now() - started;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<VelmoraError::BuildCancelled>());
  EXPECT_EQ(cancelled.error().text(), "Build was cancelled while waiting for host memory capacity");
  EXPECT_LT(waited, 450ms);  // the marker came at 100 ms, the attempt needs 600 ms
  // The abandoned attempt may still be running when the caller gets its answer. Without this wait
  // the registry could be read before the attempt has finished, and a leftover record would go
  // unseen.
  rt::Runtime::current().wait_blocking_idle();
  EXPECT_TRUE(f.records().empty());
}

// In the supervised forms the record belongs to another process, the owner passed in, while the
// caller is noted as the preparation owner. A given compiler binding must carry exactly the
// requested heap: 4096 against 4095 is refused.
TEST(AdmissionFacade, SupervisedFormsAreBorrowedAndCheckTheirCompiler) {
  FacadeFixture f;
  const ProcessBinding owner = binding(5000, 5000);
  const ProcessBinding compiler = binding(5001, 5001);
  f.identity->live(owner);
  f.identity->live(compiler);
  auto mismatch = f.admission.acquire_or_reuse_for_supervisor_with_optional_claim(
      4095, 8192, owner, BuildMemoryCompilerBinding{4096, compiler.pid, compiler.process_instance_id}, f.root,
      digest(2), std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "exact compiler maximum heap of 4096 MiB does not match the requested build-memory target of 4095 MiB");

  {
    auto reservation = f.admission.acquire_or_reuse_for_supervisor_with_claim(kClaim, owner, std::nullopt, f.root,
                                                                              digest(2), std::nullopt, false);
    ASSERT_TRUE(reservation) << reservation.error().text();
    EXPECT_TRUE(reservation->borrowed());
    EXPECT_EQ(reservation->record().owner, owner);
    EXPECT_EQ(reservation->record().preparation_owner, FacadeFixture::self());
  }
  EXPECT_EQ(f.records().size(), 1u);  // a borrowed handle never releases
}

// The broker's resident reading of its dormant compiler, as the broker would hand it over.
struct FixedResidentProbe final : DormantCompilerResidentProbe {
  // The scripted answer for whichever PID is asked; empty means that there is no reading.
  std::optional<std::uint64_t> bytes;
  // Mutable because the probe's method is const, yet the test needs to know which PIDs were asked
  // and how often.
  mutable std::vector<std::uint32_t> asked;
  std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) const override {
    asked.push_back(pid);
    return bytes;
  }
};

// Follows a claim through suspension: it is first bound to a live compiler, then suspended, which
// removes its record, and then taken again by single attempts that either restore the bound record
// or write nothing.
TEST(AdmissionFacade, ABoundClaimIsRetakenInOneAttempt) {
  FacadeFixture f;
  const ProcessBinding broker = FacadeFixture::self();
  const ProcessBinding compiler = binding(5001, 5001);
  const BuildMemoryCompilerBinding bound{kClaim.heap_mebibytes, compiler.pid, compiler.process_instance_id};
  f.identity->live(compiler);
  AdmissionProcessMemory compiler_memory;
  compiler_memory.snapshot.physical_bytes = 900 * kMiB;
  f.telemetry->processes[compiler.pid] = compiler_memory;
  // The returned handle is dropped at once. The record outlives it, as supervised handles are
  // borrowed, and the suspension below finds it by digest, root, broker and compiler.
  ASSERT_TRUE(f.admission.acquire_or_reuse_for_supervisor_with_claim(kClaim, broker, bound, f.root, digest(4),
                                                                     std::nullopt, false));
  ASSERT_TRUE(
      f.admission.suspend_bound_supervisor_claim(digest(4), f.root, broker.pid, broker.process_instance_id, bound));
  ASSERT_TRUE(f.records().empty());
  // The deadline is computed at each call from the current time, so a negative duration gives one
  // that has already passed.
  const auto once = [&](rt::Clock::duration within, const DormantCompilerResidentProbe* probe = nullptr) {
    return f.admission.try_acquire_bound_claim_once(kClaim, broker, bound, f.root, digest(4), std::nullopt,
                                                    rt::Clock::now() + within, probe);
  };

  // Short capacity: no reservation, the refusal told, nothing written.
  f.telemetry->readings = {host_reading(32768, 1000)};
  auto short_of_memory = once(5s);
  ASSERT_TRUE(short_of_memory) << short_of_memory.error().text();
  EXPECT_FALSE(short_of_memory->reservation);
  EXPECT_THAT(short_of_memory->capacity_observation, ::testing::Optional(::testing::StartsWith("live RAM: ")));
  EXPECT_TRUE(f.records().empty());
  // A deadline already passed is no admission either, without an observation.
  auto late = once(-1ms);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->reservation || late->capacity_observation);

  f.telemetry->readings = {host_reading(32768, 24000)};
  FixedResidentProbe probe;
  // Differs from the 900 MiB in the scripted telemetry, so the two sources for the same compiler
  // are distinct.
  probe.bytes = 500 * kMiB;
  auto granted = once(5s, &probe);
  ASSERT_TRUE(granted && granted->reservation) << (granted ? "no admission" : granted.error().text());
  EXPECT_TRUE(granted->reservation->borrowed());
  const ReservationRecord& r = granted->reservation->record();
  EXPECT_EQ(r.owner, broker);
  EXPECT_EQ(r.phase, ReservationPhase::Bound);
  EXPECT_EQ(r.compiler, compiler);
  EXPECT_EQ(r.predicted_physical_claim_mebibytes, kClaim.predicted_physical_claim_mebibytes);
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{r});
  // The dormant compiler was measured by the broker's reading.
  EXPECT_EQ(probe.asked, std::vector<std::uint32_t>{compiler.pid});
}

// All three refusals come before the registry is written. The compiler is made live between the
// first two, because a dead compiler would otherwise hide the heap mismatch.
TEST(AdmissionFacade, ABoundClaimAttemptChecksItsBindingsFirst) {
  FacadeFixture f;
  const ProcessBinding broker = FacadeFixture::self();
  const ProcessBinding compiler = binding(5001, 5001);
  const auto refusal = [&](const BuildMemoryCompilerBinding& bound, const std::optional<fs::path>& marker) {
    auto result = f.admission.try_acquire_bound_claim_once(kClaim, broker, bound, f.root, digest(4), marker,
                                                           rt::Clock::now() + 250ms, nullptr);
    return result ? std::string("attempted") : result.error().text();
  };
  const BuildMemoryCompilerBinding bound{kClaim.heap_mebibytes, compiler.pid, compiler.process_instance_id};
  EXPECT_EQ(refusal(bound, std::nullopt), "PID 5001 exited before build-memory compiler binding");
  f.identity->live(compiler);
  EXPECT_EQ(refusal({4096, compiler.pid, compiler.process_instance_id}, std::nullopt),
            "exact compiler maximum heap of 4096 MiB does not match the requested build-memory target of 1024 MiB");
  velmora::testing::write_file(f.home.path() / "cancel", "");
  EXPECT_EQ(refusal(bound, f.home.path() / "cancel"), "Build was cancelled while waiting for host memory capacity");
  EXPECT_FALSE(fs::exists(f.store->state_path));
}

// A foreground request asks for the host's full budget: the target is 30146 MiB, not the claim's
// 4096 MiB heap. The operating claim of 5000 is carried separately from the complete claim of
// 6000, and the id has the 36 characters of a textual UUID.
TEST(AdmissionFacade, ForegroundCapacityRequest) {
  FacadeFixture f;
  const ReservationRequest request =
      f.admission.foreground_capacity_request({32768, 4096, 6000, 5000, {}}, digest(3), f.root, std::nullopt).value();
  EXPECT_EQ(request.target_mebibytes, 30146u);
  EXPECT_EQ(request.admission_budget_mebibytes, 30146u);
  EXPECT_EQ(request.owner, FacadeFixture::self());
  EXPECT_EQ(request.preparation_owner, FacadeFixture::self());
  EXPECT_TRUE(request.full_budget_target && request.borrowed && !request.fixed_compiler_target);
  EXPECT_EQ(request.operating_physical_claim_mebibytes, 5000u);
  EXPECT_EQ(request.host_total_epoch_mebibytes, 32768u);
  EXPECT_EQ(request.id.size(), 36u);
}

// Settling selects by profile, project and broker together. Both records share the project and the
// broker and differ in profile and compiler, so removing the wrong one would show.
TEST(AdmissionFacade, SettlementsByProjectProfileAndBindings) {
  FacadeFixture f;
  const ProcessBinding broker = FacadeFixture::self();
  const ProcessBinding compiler = binding(5001, 5001);
  const std::string root = fs::canonical(f.root).string();
  ReservationRecord bound = claim_record(1, 2048, 3000);
  bound.project_root = root;
  bound.owner = broker;
  bound.phase = ReservationPhase::Bound;
  bound.compiler = compiler;
  bound.preparation_owner.reset();
  // Copied only after the shared fields are set, so that id, profile and compiler are the sole
  // differences.
  ReservationRecord other_profile = bound;
  other_profile.id = uuid(2);
  other_profile.profile_digest = digest(2);
  other_profile.compiler = binding(5002, 5002);
  {
    // The lock handle lives in its own block, so it is gone before the admission calls below need
    // the registry.
    auto locked = LockedRegistry::begin_waiting(*f.store).value();
    locked.state().records = {bound, other_profile};
    ASSERT_TRUE(locked.write());
  }
  f.identity->live(compiler);
  f.identity->live(binding(5002, 5002));

  EXPECT_EQ(
      f.admission
          .settle_without_replacement(8192, 4096, bound.profile_digest, f.root, broker.pid, broker.process_instance_id,
                                      BuildMemoryCompilerBinding{4097, compiler.pid, compiler.process_instance_id})
          .error()
          .text(),
      "pre-forward compiler maximum heap of 4097 MiB exceeds the terminal project target of 4096 MiB");
  EXPECT_EQ(
      f.admission
          .settle_supervisor_after_children_terminal(bound.profile_digest, f.root, broker.pid,
                                                     broker.process_instance_id)
          .error()
          .text(),
      fmt::format("build-memory reservation `{}` remains bound to live compiler PID 5001; it was preserved", bound.id));
  // With compiler 5001 gone the same settlement succeeds. The other profile's record remains,
  // still bound to the live PID 5002.
  f.identity->states.erase(compiler.pid);
  ASSERT_TRUE(f.admission.settle_supervisor_after_children_terminal(bound.profile_digest, f.root, broker.pid,
                                                                    broker.process_instance_id));
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{other_profile});
}

}  // namespace
}  // namespace velmora::build_memory_admission
