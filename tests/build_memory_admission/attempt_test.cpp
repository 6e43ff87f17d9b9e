/*
 * Drives build-memory admission against a real registry in a temporary HOME, with scripted
 * telemetry and process identities. Some tests go through BuildMemoryAdmission, which runs the
 * attempt on a worker. Others call try_admission_attempt on the test's own thread, to control the
 * acknowledgement, the deadline or the moment of observation. After an attempt they typically read
 * the registry back, because a refused or abandoned attempt must leave the stored records as they
 * were. The registry lock is shared by the worker, the fixture helpers and a child process, so a
 * test has to wait for it or expect a Busy answer.
 */
#include "build_memory_admission/attempt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "rt/runtime.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The largest fixture pid is 5094, from record 4094 in RecordBound, so this one cannot collide.
constexpr std::uint32_t kSelf = 99999;  // the scripted engine process (above every fixture pid)

// Member order matters: home comes first because opening the store and building root both depend
// on it. Destruction runs in reverse, so the temporary directory outlives the store reference held
// here.
struct AttemptFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  std::shared_ptr<ScriptedTelemetry> telemetry = std::make_shared<ScriptedTelemetry>();
  std::shared_ptr<ScriptedIdentity> identity = std::make_shared<ScriptedIdentity>();
  fs::path root = home.path() / "project";

  AttemptFixture() {
    fs::create_directories(root);
    // The scripted observer answers absent for any pid it was not told about, so the engine's own
    // process has to be registered.
    identity->live(self());
  }
  ProcessBinding self() const { return binding(kSelf, kSelf); }
  BuildMemoryAdmission admission(bool enforcement = true) const {
    return BuildMemoryAdmission(store, telemetry, identity, kSelf, enforcement, 10ms);
  }
  std::string canonical_root() const { return fs::canonical(root).string(); }
  // Replaces the complete record list under the registry lock. It waits for that lock, so it must
  // not be called while the same test still holds it.
  void put(std::vector<ReservationRecord> records) {
    auto locked = LockedRegistry::begin_waiting(*store).value();
    locked.state().records = std::move(records);
    ASSERT_TRUE(locked.write()) << locked.write().error().text();
    ASSERT_TRUE(locked.finish());
  }
  // Takes the lock and reads the stored state afresh, so it shows what was written and not what an
  // attempt merely returned.
  std::vector<ReservationRecord> records() { return LockedRegistry::begin_waiting(*store).value().state().records; }
  // A target-only template of this project from `owner` (no claim).
  ReservationRequestTemplate target_only(std::uint64_t target, std::uint64_t budget, ProcessBinding owner,
                                         TemplateFlags flags = {}) const {
    return reservation_request_template(budget, target, digest(7), canonical_root(), owner, owner, std::nullopt, flags,
                                        std::nullopt)
        .value();
  }
  ReservationRequestTemplate claimed(std::uint64_t heap, std::uint64_t predicted) const {
    // Carries a workload claim, unlike target_only. Its 32768 equals the total of the default
    // scripted host reading.
    return reservation_request_template(30146, heap, digest(7), canonical_root(), self(), self(), std::nullopt, {},
                                        WorkloadClaim{32768, heap, predicted, {}, {}})
        .value();
  }
};

// Runs one attempt on this thread with a pre-acknowledged control (the admission stands),
// or with the waiter gone before it could acknowledge.
AttemptResult run_attempt(AttemptFixture& f, const ReservationRequest& request, bool acknowledged,
                          AttemptSwitches switches = {}) {
  auto control = std::make_shared<AdmissionAttemptControl>();
  auto wake = std::make_shared<WakeChannel>(0);
  // The attempt runs on this thread, so nobody could acknowledge while it is in progress; the
  // acknowledgement has to be in place beforehand.
  if (acknowledged) {
    EXPECT_TRUE(control->acknowledge());
  }
  auto [sender, receiver] = rt::OneShot<AttemptResult>::make();
  if (!acknowledged) {
    // Moving the receiver into a local of this block destroys it at the closing brace, before the
    // attempt starts. In the acknowledged case it lives until the function returns.
    auto gone = std::move(receiver);
  }
  AdmissionResultHandoff handoff(std::move(sender), wake, control);
  return try_admission_attempt(*f.store, request, switches, std::nullopt, std::nullopt, *f.identity, *f.telemetry,
                               handoff);
}

TEST(AdmissionAttempt, NewRecordThenRetargetOfTheSameOwner) {
  AttemptFixture f;
  const auto admission = f.admission();
  // target_only uses one fixed profile digest and project root, so a later request from the same
  // owner meets this record instead of adding another.
  auto first =
      admission.try_admission_from_template(f.target_only(1024, 8192, f.self()), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->kind, TryAdmission::Kind::Admitted);
  EXPECT_FALSE(first->borrowed);
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{first->record});

  rt::Runtime::current().wait_blocking_idle();  // the admitting worker still held the locks briefly
  // An attempt that meets a busy lock answers Busy and its caller tries again, as every caller
  // does; on a loaded machine the first worker can still be letting go of the locks.
  auto second =
      admission.try_admission_from_template(f.target_only(2048, 8192, f.self()), std::nullopt, std::nullopt, false);
  // Repeats only while the answer is Busy, for at most ten seconds. An error or any other answer
  // leaves the loop at once and is judged by the assertions below.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       second && second->kind == TryAdmission::Kind::Busy && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    second =
        admission.try_admission_from_template(f.target_only(2048, 8192, f.self()), std::nullopt, std::nullopt, false);
  }
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->kind, TryAdmission::Kind::Admitted);
  // Borrowed means the existing reservation was reused: the id stays and only the target moves,
  // from 1024 to 2048.
  EXPECT_TRUE(second->borrowed);
  EXPECT_EQ(second->record.id, first->record.id);
  EXPECT_EQ(second->record.target_mebibytes, 2048u);

  // The same project and profile from another owner instance is refused.
  const ProcessBinding other = binding(99998, 99998);
  // Registered as live, so the refusal rests on who holds the reservation and not on a vanished
  // requester.
  f.identity->live(other);
  rt::Runtime::current().wait_blocking_idle();
  auto refused =
      admission.try_admission_from_template(f.target_only(1024, 8192, other), std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      fmt::format("build-memory reservation `{}` for this exact project/profile belongs to a different supervisor "
                  "process instance; it was preserved and admission is blocked",
                  first->record.id));
}

TEST(AdmissionAttempt, LegacyBudgetAccounting) {
  AttemptFixture f;
  std::vector<ReservationRecord> records;
  for (std::uint64_t n : {1, 2}) {
    ReservationRecord r = legacy_record(n);
    r.target_mebibytes = 3000;
    // The smallest budget decides. Required is 3000 + 3000 + 2000 = 8000 MiB. The request's own
    // 8192 and the second record's 9000 would both cover that, but the first record allows only
    // 7000.
    r.admission_budget_mebibytes = n == 1 ? 7000 : 9000;
    r.preparation_owner = r.owner;
    f.identity->live(r.owner);
    records.push_back(r);
  }
  // Passes a copy, so the original list remains for the comparison that shows the refusal changed
  // nothing.
  f.put(records);
  auto answer =
      f.admission().try_admission_from_template(f.target_only(2000, 8192, f.self()), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->kind, TryAdmission::Kind::CapacityUnavailable);
  EXPECT_EQ(answer->reason, "legacy reservation budget: required 8000 MiB, available 7000 MiB");
  EXPECT_EQ(f.records(), records);
}

TEST(AdmissionAttempt, RecordBound) {
  AttemptFixture f;
  std::vector<ReservationRecord> records;
  // 4095 records leave room for one more, so the next admission brings the registry to 4096 and
  // the one after it is refused.
  for (std::uint64_t n = 0; n < 4095; ++n) {
    ReservationRecord r = legacy_record(n);
    r.preparation_owner = r.owner;
    f.identity->live(r.owner);
    records.push_back(r);
  }
  f.put(records);
  // Enforcement is off because the stored targets alone add up to 4095 × 1024 MiB, far above the
  // 8192 budget. With it on, capacity could refuse the request before the record bound is reached.
  const auto admission = f.admission(false);
  auto last =
      admission.try_admission_from_template(f.target_only(1, 8192, f.self()), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->kind, TryAdmission::Kind::Admitted);
  // A different profile digest makes this a new record. With digest(7) it would match the
  // reservation just admitted and need no extra slot.
  auto beyond = reservation_request_template(8192, 1, digest(8), f.canonical_root(), f.self(), f.self(), std::nullopt,
                                             {}, std::nullopt)
                    .value();
  rt::Runtime::current().wait_blocking_idle();  // the admitting worker still held the locks briefly
  EXPECT_EQ(admission.try_admission_from_template(beyond, std::nullopt, std::nullopt, false).error().text(),
            "build-memory reservation registry reached its safety bound");
}

TEST(AdmissionAttempt, AnUnacknowledgedAdmissionIsRolledBack) {
  AttemptFixture f;
  // A new record disappears again.
  const ReservationRequest fresh = f.target_only(1024, 8192, f.self()).to_request().value();
  auto answer = run_attempt(f, fresh, /*acknowledged=*/false);
  ASSERT_TRUE(answer) << answer.error().text();
  // The attempt still answers Admitted; the rollback shows only in the registry.
  EXPECT_EQ(answer->kind, TryAdmission::Kind::Admitted);
  EXPECT_TRUE(f.records().empty());

  // An updated record gets its previous content back.
  ASSERT_TRUE(run_attempt(f, fresh, true));
  const std::vector<ReservationRecord> before = f.records();
  ASSERT_EQ(before.size(), 1u);
  const ReservationRequest grow = f.target_only(4096, 8192, f.self()).to_request().value();
  answer = run_attempt(f, grow, false);
  ASSERT_TRUE(answer);
  // The answer describes the enlarged reservation of 4096 MiB while the registry is back at 1024,
  // so the returned record alone does not prove that an admission stands.
  EXPECT_EQ(answer->record.target_mebibytes, 4096u);
  EXPECT_EQ(f.records(), before);
}

TEST(AdmissionAttempt, BusyWhileAnotherProcessHoldsTheLock) {
  AttemptFixture f;
  { ASSERT_TRUE(LockedRegistry::try_begin(*f.store)); }
  const fs::path go = f.home.path() / "go";
  // flock runs the shell as its own child: the test ends both as one process group, or the
  // shell would outlive it, waiting for a marker in a folder that is gone.
  velmora::testing::ScopedChild holder({"flock", f.store->lock_path.string(), "sh", "-c",
                                        fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done", go.string())},
                                       /*new_session=*/true);
  // The child takes the lock some time after it is started. This polls until an attempt succeeds
  // as a call but yields no registry, which is how a held lock is reported. A probe that does get
  // the lock gives it up when the lambda returns.
  ASSERT_TRUE(velmora::testing::eventually([&] {
    auto attempt = LockedRegistry::try_begin(*f.store);
    return attempt && !attempt->has_value();
  }));
  // Requests with and without a workload claim are both tried, since each has to report a held
  // lock as Busy and not as an error.
  for (const auto& request_template : {f.target_only(1024, 8192, f.self()), f.claimed(1024, 2048)}) {
    auto answer = f.admission().try_admission_from_template(request_template, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->kind, TryAdmission::Kind::Busy);
  }
  // The missing state file shows that neither request wrote anything while the lock was held
  // elsewhere.
  EXPECT_FALSE(fs::exists(f.store->state_path));
  // Ends the shell's loop, which lets flock exit and release the lock.
  velmora::testing::write_file(go, "");
}

TEST(AdmissionAttempt, ARegistryThatMovedOnOutdatesTheObservation) {
  AttemptFixture f;
  ReservationRecord other = claim_record(3);
  f.identity->live(other.owner);
  // The hook stores another record in the middle of the host reading. It waits for the registry
  // lock to do so, so the attempt must not hold that lock while it observes; otherwise the two
  // would block each other.
  const HookTelemetry telemetry(*f.telemetry, [&] { f.put({other}); });
  auto control = std::make_shared<AdmissionAttemptControl>();
  auto [sender, receiver] = rt::OneShot<AttemptResult>::make();
  AdmissionResultHandoff handoff(std::move(sender), std::make_shared<WakeChannel>(0), control);
  const ReservationRequest request = f.claimed(1024, 2048).to_request().value();
  auto answer = try_admission_attempt(*f.store, request, {true, false, true}, std::nullopt, std::nullopt, *f.identity,
                                      telemetry, handoff);
  ASSERT_TRUE(answer) << answer.error().text();
  // The reading was taken for a registry that has since changed, so no decision is based on it.
  // The caller gets a distinct answer, and only the other record is stored.
  EXPECT_EQ(answer->kind, TryAdmission::Kind::ObservationOutdated);
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{other});
}

TEST(AdmissionAttempt, TheWindowIsTestedBeforeAndAfterTheObservation) {
  AttemptFixture f;
  const fs::path marker = f.home.path() / "cancel";
  const ReservationRequest request = f.claimed(1024, 2048).to_request().value();
  // The marker path is passed every time, but the file is created only before the last call. The
  // first two calls can therefore end only through their deadline.
  const auto attempt = [&](const MemoryTelemetryObserver& telemetry, std::optional<rt::Clock::time_point> deadline) {
    auto control = std::make_shared<AdmissionAttemptControl>();
    auto [sender, receiver] = rt::OneShot<AttemptResult>::make();
    AdmissionResultHandoff handoff(std::move(sender), std::make_shared<WakeChannel>(0), control);
    return try_admission_attempt(*f.store, request, {true, false, true}, marker, deadline, *f.identity, telemetry,
                                 handoff);
  };
  // A deadline that passes while the host is observed ends the attempt after the observation.
  const HookTelemetry slow(*f.telemetry, [] { std::this_thread::sleep_for(60ms); });
  EXPECT_EQ(attempt(slow, rt::Clock::now() + 30ms).error().text(),
            "build-memory admission deadline expired before compiler request forwarding");
  // A deadline equal to now has passed; an existing marker wins over a passed deadline.
  EXPECT_EQ(attempt(*f.telemetry, rt::Clock::now()).error().text(),
            "build-memory admission deadline expired before compiler request forwarding");
  velmora::testing::write_file(marker, "");
  EXPECT_EQ(attempt(*f.telemetry, rt::Clock::now()).error().text(),
            "Build was cancelled while waiting for host memory capacity");
  // Accepts either no state file or an empty registry. The existence test comes first, so the
  // registry is read only when there is something to read.
  EXPECT_FALSE(fs::exists(f.store->state_path) && !f.records().empty());
}

TEST(AdmissionAttempt, CleanDormantReacquireShape) {
  ReservationRequest request;
  request.id = uuid(1);
  request.project_root = "/p";
  request.profile_digest = digest(1);
  request.owner = binding(60, 60);
  request.preparation_owner = request.owner;
  request.compiler = binding(70, 70);
  request.target_mebibytes = 2048;
  request.admission_budget_mebibytes = 8192;
  // The accepted shape: same project, profile, owner and compiler as the request, phase Bound, and
  // no preparation owner. The records below each depart from it in one respect.
  ReservationRecord ready = claim_record(1);
  ready.project_root = "/p";
  ready.profile_digest = digest(1);
  ready.owner = request.owner;
  ready.phase = ReservationPhase::Bound;
  ready.compiler = request.compiler;
  ready.preparation_owner.reset();
  EXPECT_TRUE(require_clean_dormant_reacquire_shape(std::vector<ReservationRecord>{ready}, request));

  // Same broker and compiler but another project. The exact processes are already tied to a
  // reservation, so the request may not claim them for "/p".
  ReservationRecord elsewhere = ready;
  elsewhere.id = uuid(2);
  elsewhere.project_root = "/q";
  EXPECT_EQ(require_clean_dormant_reacquire_shape(std::vector<ReservationRecord>{elsewhere}, request).error().text(),
            fmt::format("exact dormant broker/compiler is already associated with build-memory reservation `{}` under "
                        "a different project/profile; it was preserved",
                        elsewhere.id));
  ReservationRecord preparing = ready;
  // A preparation owner means that work on the reservation is still under way, so it does not
  // count as clean even though everything else matches.
  preparing.preparation_owner = binding(61, 61);
  EXPECT_EQ(require_clean_dormant_reacquire_shape(std::vector<ReservationRecord>{preparing}, request).error().text(),
            fmt::format("build-memory reservation `{}` is not the clean exact READY broker/compiler claim required for "
                        "one-shot reuse; it was preserved",
                        ready.id));
  // From here on the request has no compiler. The list is empty, so the error can only come from
  // the request itself.
  request.compiler.reset();
  EXPECT_EQ(require_clean_dormant_reacquire_shape({}, request).error().text(),
            "exact dormant-compiler admission lost its compiler binding");
  // The compiler is still missing; only the kind differs. It selects the message, so a replacement
  // is told that it lost its broker-owned claim.
  request.kind = RequestKind::BrokerReplacement;
  EXPECT_EQ(require_clean_dormant_reacquire_shape({}, request).error().text(),
            "replacement-pinned admission lost its exact broker-owned claim");
}

}  // namespace
}  // namespace velmora::build_memory_admission
