/*
 * Exercises the operations that release, settle, suspend and observe build-memory reservations in
 * a registry kept on disk. Each test stores a list of records, scripts which processes are live,
 * runs an operation and then reads the registry back. Most cases are refusals, where the exact
 * error text matters as much as the record surviving. The scripted identity is part of the input:
 * a pid that was never scripted reads as exited, so a test must mark live each process whose
 * presence it relies on.
 */
#include "build_memory_admission/transactions.hpp"

#include <fmt/format.h>

#include <thread>

#include "build_memory_admission/admission_fixtures.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Members are constructed in the order they are declared, so the temporary home exists before the
// store is opened.
struct RegistryFixture {
  TemporaryHome home;
  std::shared_ptr<AdmissionStore> store = open_app_local_admission_store().value();
  ScriptedIdentity identity;

  // Replaces the whole record list instead of adding to it, so a second call in a test discards
  // what the first one left.
  void put(std::vector<ReservationRecord> records) {
    auto locked = LockedRegistry::begin_waiting(*store).value();
    locked.state().records = std::move(records);
    ASSERT_TRUE(locked.write()) << locked.write().error().text();
    ASSERT_TRUE(locked.finish());
  }
  // If the registry cannot be opened, this records a test failure and returns an empty list, so
  // the test goes on without touching a missing state.
  std::vector<ReservationRecord> records() {
    auto locked = LockedRegistry::begin_waiting(*store);
    EXPECT_TRUE(locked) << locked.error().text();
    return locked ? locked->state().records : std::vector<ReservationRecord>{};
  }
  // The raw file contents, for proving that an operation did not rewrite the file, which comparing
  // parsed records could not show.
  std::string bytes() { return velmora::testing::read_file(store->state_path); }
};

const ProcessBinding kBroker = binding(60, 60);
const ProcessBinding kCompiler = binding(70, 70);

// A bound record names its compiler and has no preparation owner; tests that need a preparation in
// progress set that owner again afterwards.
ReservationRecord bound_broker(std::uint64_t n) {
  ReservationRecord r = claim_record(n, 2048, 3000);
  r.owner = kBroker;
  r.phase = ReservationPhase::Bound;
  r.compiler = kCompiler;
  r.preparation_owner.reset();
  return r;
}

// The order of the refusals matters: each case changes one condition while the record stays in the
// registry for the next.
TEST(Release, RemovesOnlyAnExactRecordWhoseProcessesAreGone) {
  RegistryFixture f;
  // Nothing there: success, and nothing is written.
  EXPECT_TRUE(release(*f.store, claim_record(1), f.identity));
  // Releasing from an empty registry must not create the state file.
  EXPECT_FALSE(fs::exists(f.store->state_path));

  ReservationRecord bound = bound_broker(1);
  f.put({bound, legacy_record(2)});
  ReservationRecord stale_handle = bound;
  // One differing field, 2047 against the stored 2048, is enough to make the handle stale,
  // although the id still matches.
  stale_handle.target_mebibytes = 2047;
  EXPECT_EQ(release(*f.store, stale_handle, f.identity).error().text(),
            fmt::format("build-memory reservation `{}` no longer matches its exact handle; the durable record was "
                        "preserved",
                        bound.id));
  // Compiler pid 70 is live under another instance id. The original compiler may be gone, but a
  // reused pid still blocks the release.
  f.identity.states[kCompiler.pid] = ProcessIdentityState::live(digest(1234));
  EXPECT_EQ(release(*f.store, bound, f.identity).error().text(),
            fmt::format("build-memory reservation `{}` observed compiler PID 70 reused by another process instance; it "
                        "was preserved",
                        bound.id));
  f.identity.live(kCompiler);
  EXPECT_EQ(
      release(*f.store, bound, f.identity).error().text(),
      fmt::format("build-memory reservation `{}` remains bound to live compiler PID 70; it was preserved", bound.id));
  // The three refusals above left both records in place.
  EXPECT_EQ(f.records().size(), 2u);
  // Without a scripted state the compiler reads as exited. The broker was never scripted, so now
  // neither process holds the record back.
  f.identity.states.erase(kCompiler.pid);
  EXPECT_TRUE(release(*f.store, bound, f.identity));
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{legacy_record(2)});

  ReservationRecord supervised = claim_record(3);
  supervised.supervised_process_group = SupervisedProcessGroupBinding{supervised.owner, 1003, 1003};
  f.put({supervised});
  // The owner has no live state here, yet the claim stays, because the rest of its process group
  // has not been proved absent.
  f.identity.groups_absent[1003] = false;
  EXPECT_EQ(release(*f.store, supervised, f.identity).error().text(),
            fmt::format("supervised family for build-memory reservation `{}` is not proved absent; the claim was "
                        "preserved",
                        supervised.id));
  ReservationRecord managed = claim_record(4);
  // An empty set of families is enough: the presence of the field decides, not its contents.
  managed.managed_families = managed_families::Families{};
  f.put({managed});
  EXPECT_EQ(release(*f.store, managed, f.identity).error().text(),
            "managed build-memory families require their exact workload owner; the claim was preserved");
}

TEST(SettleWithoutReplacement, ReturnsABoundRecordToItsFallbackClaim) {
  RegistryFixture f;
  const ProcessBinding supervisor = binding(80, 80);
  // This record was raised from 2048 to 4096 MiB for a preparation and carries the earlier figures
  // as its fallback, to be restored if no replacement compiler comes.
  ReservationRecord pinned = bound_broker(1);
  pinned.target_mebibytes = 4096;
  pinned.admission_budget_mebibytes = 8192;
  pinned.heap_target_mebibytes = 4096;
  pinned.predicted_physical_claim_mebibytes = 6000;
  pinned.preparation_owner = supervisor;
  pinned.preparation_fallback_target_mebibytes = 2048;
  pinned.preparation_fallback_claim = ReservationClaimSnapshot{8192, 2048, 3000, 2500, {}};
  f.put({pinned});
  f.identity.live(kBroker);
  f.identity.live(kCompiler);
  f.identity.live(supervisor);

  // The host budget of 7000 MiB is below the fallback's 8192, so the settled budget must be capped
  // at 7000.
  ASSERT_TRUE(settle_without_replacement(*f.store, 7000, 4096, pinned.profile_digest, pinned.project_root, kBroker,
                                         supervisor, std::nullopt, f.identity));
  ReservationRecord settled = f.records().at(0);
  EXPECT_EQ(settled.phase, ReservationPhase::Bound);
  EXPECT_EQ(settled.compiler, kCompiler);
  // The target stays at 4096 while the heap target returns from 4096 to 2048 and the predicted
  // claim from 6000 to 3000, both taken from the fallback.
  EXPECT_EQ(settled.target_mebibytes, 4096u);
  EXPECT_EQ(settled.admission_budget_mebibytes, 7000u);  // lowered to the host budget
  EXPECT_EQ(settled.heap_target_mebibytes, 2048u);
  EXPECT_EQ(settled.predicted_physical_claim_mebibytes, 3000u);
  EXPECT_EQ(settled.operating_physical_claim_mebibytes, 2500u);
  // All three preparation fields must go together, since they describe a preparation that has
  // ended.
  EXPECT_FALSE(settled.preparation_owner || settled.preparation_fallback_target_mebibytes ||
               settled.preparation_fallback_claim);

  // Repeating the same call is refused and not treated as done: the first one cleared the
  // preparation owner, so the supervisor no longer matches the record.
  EXPECT_EQ(settle_without_replacement(*f.store, 7000, 4096, pinned.profile_digest, pinned.project_root, kBroker,
                                       supervisor, std::nullopt, f.identity)
                .error()
                .text(),
            fmt::format("build-memory reservation `{}` belongs to a different preparation request during terminal "
                        "settlement; it was preserved",
                        pinned.id));
}

// Both records share a broker and a supervisor, so the profile digest and project root passed in
// select which one is settled.
TEST(SettleWithoutReplacement, RemovesAPreparedRecordAndChecksTheCompilerGeneration) {
  RegistryFixture f;
  const ProcessBinding supervisor = binding(80, 80);
  ReservationRecord prepared = claim_record(1);
  prepared.owner = kBroker;
  prepared.preparation_owner = supervisor;
  ReservationRecord pinned = bound_broker(2);
  pinned.preparation_owner = supervisor;
  pinned.preparation_fallback_target_mebibytes = 2048;
  pinned.preparation_fallback_claim = ReservationClaimSnapshot{8192, 2048, 3000, {}, {}};
  f.put({prepared, pinned});
  f.identity.live(kBroker);
  f.identity.live(kCompiler);
  f.identity.live(supervisor);

  // The record is bound to pid 70, so a request naming pid 71 must not settle it.
  const ValidatedCompilerBinding other{4096, binding(71, 71)};
  EXPECT_EQ(settle_without_replacement(*f.store, 8192, 2048, pinned.profile_digest, pinned.project_root, kBroker,
                                       supervisor, other, f.identity)
                .error()
                .text(),
            fmt::format("build-memory reservation `{}` is bound to a different pre-forward compiler generation; it was "
                        "preserved",
                        pinned.id));
  // The compiler now matches, which leaves the size as the reason to refuse: settling may not
  // raise 2048 to 4096 MiB.
  EXPECT_EQ(
      settle_without_replacement(*f.store, 8192, 4096, pinned.profile_digest, pinned.project_root, kBroker, supervisor,
                                 ValidatedCompilerBinding{4096, kCompiler}, f.identity)
          .error()
          .text(),
      fmt::format("terminal no-compiler settlement cannot grow build-memory reservation `{}` from 2048 to 4096 MiB",
                  pinned.id));
  // Pid 61 was never scripted live, so the request fails on its broker.
  EXPECT_EQ(settle_without_replacement(*f.store, 8192, 2048, prepared.profile_digest, prepared.project_root,
                                       binding(61, 61), supervisor, std::nullopt, f.identity)
                .error()
                .text(),
            "PID 61 exited before build-memory compiler binding");
  // No compiler was ever bound to this record, so there is nothing to fall back to and settling
  // removes it.
  ASSERT_TRUE(settle_without_replacement(*f.store, 8192, 2048, prepared.profile_digest, prepared.project_root, kBroker,
                                         supervisor, std::nullopt, f.identity));
  EXPECT_EQ(f.records().size(), 1u);
}

TEST(SuspendBoundSupervisorClaim, RemovesOnlyTheExactGeneration) {
  RegistryFixture f;
  ReservationRecord mine = bound_broker(1);
  ReservationRecord elsewhere = bound_broker(2);
  // Only the broker is shared with the request, since this compiler is pid 72 and not 70. That one
  // match under another project or profile is enough to refuse, and `mine` is kept as well.
  elsewhere.compiler = binding(72, 72);
  f.put({mine, elsewhere});
  f.identity.live(kBroker);
  f.identity.live(kCompiler);
  const ValidatedCompilerBinding compiler{std::nullopt, kCompiler};
  EXPECT_EQ(
      suspend_bound_supervisor_claim(*f.store, mine.profile_digest, mine.project_root, kBroker, compiler, f.identity)
          .error()
          .text(),
      fmt::format("exact dormant broker/compiler is already associated with build-memory reservation `{}` under a "
                  "different project/profile; it was preserved",
                  elsewhere.id));
  EXPECT_EQ(f.records().size(), 2u);

  // With its own owner this record shares neither broker nor compiler with the request, so `mine`
  // can be removed.
  elsewhere.owner = binding(61, 61);
  f.put({mine, elsewhere});
  ASSERT_TRUE(
      suspend_bound_supervisor_claim(*f.store, mine.profile_digest, mine.project_root, kBroker, compiler, f.identity));
  // The other record survives although neither pid 61 nor pid 72 is live: suspending does not
  // clear out unrelated stale records.
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{elsewhere});
  // The profile and project now match the remaining record, but it is owned by pid 61 and the
  // request names pid 60.
  EXPECT_EQ(suspend_bound_supervisor_claim(*f.store, elsewhere.profile_digest, elsewhere.project_root, kBroker,
                                           ValidatedCompilerBinding{std::nullopt, binding(72, 72)}, f.identity)
                .error()
                .text(),
            fmt::format("build-memory reservation `{}` belongs to a different supervisor during idle-claim suspension; "
                        "it was preserved",
                        elsewhere.id));
}

TEST(ObservationPlan, PersistsReconciliationAndAnswersBusy) {
  RegistryFixture f;
  ReservationRecord live = claim_record(1);
  ReservationRecord stale = claim_record(2);
  // Only the first owner is live, so the second record counts as stale.
  f.identity.live(live.owner);
  f.put({live, stale});
  auto plan = try_memory_observation_plan(*f.store, f.identity).value();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->records, std::vector<ReservationRecord>{live});
  // The stale record must be gone from the stored registry too, not just from the returned plan.
  EXPECT_EQ(f.records(), std::vector<ReservationRecord>{live});

  // The lock is released only after the join, so a call that waited for it would hang the test.
  // Each call must return at once with an empty value, which means busy and is not an error.
  auto held = LockedRegistry::try_begin(*f.store).value();
  std::thread([&] {
    EXPECT_FALSE(try_memory_observation_plan(*f.store, f.identity).value());
    const auto busy =
        try_transaction(*f.store, [](const AdmissionState& s) -> Result<std::size_t> { return s.records.size(); });
    EXPECT_FALSE(busy.value());
  }).join();
  held.reset();
  const std::string before = f.bytes();
  EXPECT_EQ(try_transaction(*f.store, [](const AdmissionState& s) -> Result<std::size_t> { return s.records.size(); })
                .value(),
            1u);
  // A transaction that only reads must leave the file the same byte for byte.
  EXPECT_EQ(f.bytes(), before);
}

}  // namespace
}  // namespace velmora::build_memory_admission
