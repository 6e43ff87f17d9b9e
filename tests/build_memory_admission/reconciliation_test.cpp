/*
 * Checks which reservation records reconciliation keeps, drops, rewrites or refuses to judge, and
 * which projects are offered for reclaiming memory. A scripted observer answers for chosen pids
 * and process groups, so the outcome follows from the record's shape and those answers; one test
 * repeats the main cases with a real child. Reconciliation edits the state in place and returns
 * whether it changed anything, or an error that blocks admission. Several tests carry one state
 * and one observer through successive steps, so their order matters.
 */
#include "build_memory_admission/reconciliation.hpp"

#include <fmt/format.h>

#include "build_memory_admission/admission_fixtures.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;

enum class Who { alive, gone, reused, unverifiable };

// Turns a scripted case into what the observer would report for this binding. A reused pid is
// reported as live, but with an instance id that differs from the recorded one, so it is the id
// and not the pid that tells the two apart.
ProcessIdentityState answer(Who who, const ProcessBinding& b) {
  switch (who) {
    case Who::alive:
      return ProcessIdentityState::live(b.process_instance_id);
    case Who::gone:
      return ProcessIdentityState::absent();
    case Who::reused:
      return ProcessIdentityState::live(digest(999999));
    case Who::unverifiable:
      break;
  }
  return ProcessIdentityState::unverifiable();
}

const ProcessBinding kCompiler = binding(70, 70);
const ProcessBinding kPreparer = binding(80, 80);

// A bound broker record (claim 3072, heap 2048) pinned for a replacement.
ReservationRecord pinned_bound() {
  // The record's own figures, 3000 and 4000, differ from the fallback's 2048 and 3072, so a test
  // can tell which set survived.
  ReservationRecord r = claim_record(1, 3000, 4000);
  r.phase = ReservationPhase::Bound;
  r.compiler = kCompiler;
  r.preparation_owner = kPreparer;
  r.preparation_fallback_target_mebibytes = 2048;
  // In order, these are the admission budget, the heap target and the physical claim that a revert
  // copies back into the record.
  r.preparation_fallback_claim = ReservationClaimSnapshot{6000, 2048, 3072, {}, {}};
  return r;
}

struct Row {
  const char* name;
  ReservationRecord record;
  // The answers for pids 70 and 80. Both are scripted for each row, even when the record names no
  // such process.
  Who compiler;
  Who preparer;
  std::string expect;  // "keep", "drop", "revert", "unbind" or the blocking message
};

TEST(StaleReconciliation, CompilerAndPreparationTable) {
  // The variants are made by taking parts away from a complete record, so each differs from its
  // source in just the fields under test.
  ReservationRecord bound_plain = pinned_bound();
  bound_plain.preparation_owner.reset();
  bound_plain.preparation_fallback_target_mebibytes.reset();
  bound_plain.preparation_fallback_claim.reset();
  // Keeps the preparation owner but has nothing to fall back to: harmless while that owner lives,
  // an error once it is gone.
  ReservationRecord bound_no_fallback = pinned_bound();
  bound_no_fallback.preparation_fallback_target_mebibytes.reset();
  bound_no_fallback.preparation_fallback_claim.reset();
  ReservationRecord bound_no_compiler = bound_plain;
  bound_no_compiler.compiler.reset();
  ReservationRecord prepared = claim_record(1);
  prepared.preparation_owner = kPreparer;
  ReservationRecord prepared_no_owner = prepared;
  prepared_no_owner.preparation_owner.reset();
  ReservationRecord prepared_with_compiler = prepared;
  prepared_with_compiler.compiler = kCompiler;

  // The records are all built from claim_record(1) and share its id, so one variable serves every
  // expected message.
  const std::string id = bound_plain.id;
  const std::string blocked = "; the reservation was preserved and admission is blocked";
  // The phase shape is judged first, then the compiler, then the preparation owner. The two
  // processes are not treated alike: a reused preparer counts as gone, while a reused compiler
  // blocks. An unverifiable process blocks wherever its answer is needed, since dropping the
  // record could free memory that is still in use.
  const std::vector<Row> rows = {
      {"bound without compiler", bound_no_compiler, Who::alive, Who::alive,
       fmt::format("build-memory reservation `{}` has an invalid phase shape; every record was preserved", id)},
      {"compiler alive, no preparer", bound_plain, Who::alive, Who::alive, "keep"},
      {"compiler alive, preparer alive", pinned_bound(), Who::alive, Who::alive, "keep"},
      {"preparer gone, no fallback", bound_no_fallback, Who::alive, Who::gone,
       fmt::format("build-memory reservation `{}` has a replacement preparation owner without a fallback target; it "
                   "was preserved",
                   id)},
      {"preparer gone, fallback", pinned_bound(), Who::alive, Who::gone, "revert"},
      {"preparer reused, fallback", pinned_bound(), Who::alive, Who::reused, "revert"},
      {"preparer unverifiable", pinned_bound(), Who::alive, Who::unverifiable,
       fmt::format("exact replacement preparation-owner identity for build-memory reservation `{}` (PID 80) is "
                   "unavailable{}",
                   id, blocked)},
      {"compiler gone, no preparer", bound_plain, Who::gone, Who::alive, "drop"},
      {"compiler gone, preparer alive", pinned_bound(), Who::gone, Who::alive, "unbind"},
      {"compiler gone, preparer gone", pinned_bound(), Who::gone, Who::reused, "drop"},
      {"compiler gone, preparer unverifiable", pinned_bound(), Who::gone, Who::unverifiable,
       fmt::format("exact replacement preparation-owner identity for build-memory reservation `{}` (PID 80) is "
                   "unavailable after the prior compiler exited{}",
                   id, blocked)},
      {"compiler reused", pinned_bound(), Who::reused, Who::alive,
       fmt::format("build-memory reservation `{}` observed compiler PID 70 reused by another process instance{}", id,
                   blocked)},
      {"compiler unverifiable", bound_plain, Who::unverifiable, Who::alive,
       fmt::format("exact compiler identity for build-memory reservation `{}` (PID 70) is unavailable{}", id, blocked)},
      {"prepared with compiler", prepared_with_compiler, Who::alive, Who::alive,
       fmt::format("build-memory reservation `{}` has an invalid phase shape; every record was preserved", id)},
      {"prepared without owner", prepared_no_owner, Who::alive, Who::alive, "drop"},
      {"prepared, owner alive", prepared, Who::alive, Who::alive, "keep"},
      {"prepared, owner gone", prepared, Who::alive, Who::gone, "drop"},
      {"prepared, owner reused", prepared, Who::alive, Who::reused, "drop"},
      {"prepared, owner unverifiable", prepared, Who::alive, Who::unverifiable,
       fmt::format("exact preparation-owner identity for build-memory reservation `{}` (PID 80) is unavailable{}", id,
                   blocked)},
  };
  for (const Row& row : rows) {
    ScriptedIdentity identity;
    identity.states[kCompiler.pid] = answer(row.compiler, kCompiler);
    identity.states[kPreparer.pid] = answer(row.preparer, kPreparer);
    // A second record with a live owner sits at index 0, to show that changing or dropping its
    // neighbour leaves it alone.
    ReservationRecord other = legacy_record(5);
    other.preparation_owner = other.owner;
    identity.live(other.owner);
    AdmissionState state;
    state.records = {other, row.record};
    const AdmissionState before = state;
    const auto changed = reconcile_stale_records(state, identity);
    // Text other than the four outcome words is the exact error message expected, and such a row
    // ends here.
    if (row.expect != "keep" && row.expect != "drop" && row.expect != "revert" && row.expect != "unbind") {
      ASSERT_FALSE(changed) << row.name;
      EXPECT_EQ(changed.error().text(), row.expect) << row.name;
      continue;
    }
    ASSERT_TRUE(changed) << row.name << ": " << changed.error().text();
    // Dropping, reverting and unbinding must all report a change, because the caller learns from
    // this flag that the state is different.
    EXPECT_EQ(*changed, row.expect != "keep") << row.name;
    EXPECT_EQ(state.records[0], before.records[0]) << row.name;  // the other record is untouched
    if (row.expect == "keep") {
      EXPECT_EQ(state, before) << row.name;
    } else if (row.expect == "drop") {
      // Index 0 was already found unchanged, so a size of 1 means that the row's own record is the
      // one removed.
      EXPECT_EQ(state.records.size(), 1u) << row.name;
    } else {
      ASSERT_EQ(state.records.size(), 2u) << row.name;
      const ReservationRecord& r = state.records[1];
      // Both rewrites clear the fallback, since no replacement is pending any longer.
      EXPECT_FALSE(r.preparation_fallback_target_mebibytes || r.preparation_fallback_claim) << row.name;
      // The replacement was abandoned while the old compiler runs on, so the record returns to
      // that compiler's figures: the target goes from 3000 to 2048 and the claim from 4000 to
      // 3072.
      if (row.expect == "revert") {
        EXPECT_EQ(r.phase, ReservationPhase::Bound);
        EXPECT_EQ(r.target_mebibytes, 2048u);
        EXPECT_EQ(r.admission_budget_mebibytes, 6000u);
        EXPECT_EQ(r.predicted_physical_claim_mebibytes, 3072u);
        EXPECT_EQ(r.heap_target_mebibytes, 2048u);
        EXPECT_FALSE(r.preparation_owner);
      } else {
        // Here the old compiler is gone and the replacement is still being prepared, so the record
        // goes back to Prepared under its preparer. It keeps 4000, not the fallback's 3072, which
        // described the exited compiler.
        EXPECT_EQ(r.phase, ReservationPhase::Prepared);
        EXPECT_FALSE(r.compiler);
        EXPECT_EQ(r.preparation_owner, kPreparer);
        EXPECT_EQ(r.predicted_physical_claim_mebibytes, 4000u);  // keeps its claims
      }
    }
  }
}

TEST(StaleReconciliation, SupervisedAndManagedFamilies) {
  const ProcessBinding leader = binding(90, 90);
  ReservationRecord supervised = claim_record(1);
  supervised.owner = leader;
  supervised.preparation_owner = leader;
  // The leader's pid, 90, is also its session and group id, so the observer's group answer is
  // looked up under 90 as well.
  supervised.supervised_process_group = SupervisedProcessGroupBinding{leader, 90, 90};

  ScriptedIdentity identity;
  identity.live(leader);
  AdmissionState state{std::string(kAdmissionSchemaVersion), {supervised}};
  EXPECT_FALSE(reconcile_stale_records(state, identity).value());
  // A missing leader alone does not release the claim; the record goes only when its group is
  // reported absent too.
  identity.states[90] = ProcessIdentityState::absent();
  identity.groups_absent[90] = false;  // the leader left, a grandchild still runs
  EXPECT_FALSE(reconcile_stale_records(state, identity).value());
  identity.groups_absent[90] = true;
  EXPECT_TRUE(reconcile_stale_records(state, identity).value());
  EXPECT_TRUE(state.records.empty());

  ReservationRecord managed = claim_record(2);
  const auto family = [](std::uint32_t pid, bool terminal) {
    return managed_families::Family{
        pid, {binding(pid, pid), static_cast<std::int32_t>(pid), static_cast<std::int32_t>(pid)}, terminal};
  };
  // Family 31 is already terminal and 32 is not, so 32 alone can hold the claim once the creator
  // is gone.
  managed.managed_families = managed_families::Families{{family(31, true), family(32, false)}, 0, {}};
  identity = ScriptedIdentity{};
  // A live creator keeps the record without regard to the state of its families.
  identity.live(managed.owner);
  state.records = {managed};
  EXPECT_FALSE(reconcile_stale_records(state, identity).value());
  identity.states[managed.owner.pid] = ProcessIdentityState::unverifiable();
  EXPECT_EQ(reconcile_stale_records(state, identity).error().text(),
            "managed build-memory creator identity is unavailable; the claim was preserved");
  // With the creator's answer removed, it no longer counts as live or unverifiable, and the
  // families decide.
  identity.states.erase(managed.owner.pid);
  identity.groups_absent[31] = false;  // terminal: not consulted
  identity.groups_absent[32] = false;
  EXPECT_FALSE(reconcile_stale_records(state, identity).value());
  // Group 31 is still reported as present, yet the record is dropped, because a terminal family
  // has no say.
  identity.groups_absent[32] = true;
  EXPECT_TRUE(reconcile_stale_records(state, identity).value());
  EXPECT_TRUE(state.records.empty());
}

TEST(StaleReconciliation, RealProcesses) {
  velmora::testing::ScopedChild compiler({"sleep", "30"});
  const ProcessBinding live{static_cast<std::uint32_t>(compiler.pid()),
                            process_scan::current_process_instance_id(compiler.pid()).value()};
  ReservationRecord bound = claim_record(1);
  bound.phase = ReservationPhase::Bound;
  bound.compiler = live;
  bound.preparation_owner.reset();
  // Pairs the child's live pid with an instance id that is not its own, which looks like a reused
  // pid without having to provoke one.
  ReservationRecord fabricated = claim_record(2);
  fabricated.phase = ReservationPhase::Bound;
  fabricated.compiler = ProcessBinding{live.pid, digest(12345)};
  fabricated.preparation_owner.reset();
  const SystemProcessIdentityObserver identity;

  AdmissionState state{std::string(kAdmissionSchemaVersion), {bound}};
  EXPECT_FALSE(reconcile_stale_records(state, identity).value());
  // The first record is valid, but one blocking record makes the whole call fail, and the message
  // names the offending one.
  state.records = {bound, fabricated};
  EXPECT_EQ(reconcile_stale_records(state, identity).error().text(),
            fmt::format("build-memory reservation `{}` observed compiler PID {} reused by another process instance; "
                        "the reservation was preserved and admission is blocked",
                        fabricated.id, live.pid));
  // The child must be reaped as well as killed, so that its pid is truly absent when the record is
  // judged again.
  compiler.kill_all();
  ASSERT_TRUE(compiler.reap());
  state.records = {bound};
  EXPECT_TRUE(reconcile_stale_records(state, identity).value());
  EXPECT_TRUE(state.records.empty());
}

// Candidates: records of other projects with the given claims on a 32768 MiB host.
struct CandidateCase {
  AdmissionState state;
  ReservationRequest request;
  AdmissionMemoryObservation observation;
  ClaimFigures figures{4000, 4000, 4000, 4000, false, 0};

  // Record ids count up from 1 while the request uses 500, so the request cannot be mistaken for
  // one of the records.
  CandidateCase(std::vector<std::pair<std::string, std::uint64_t>> projects, std::uint64_t available) {
    std::uint64_t n = 1;
    for (const auto& [root, claim] : projects) {
      ReservationRecord r = claim_record(n++, 2048, claim);
      r.project_root = root;
      state.records.push_back(r);
    }
    request.id = uuid(500);
    request.heap_target_mebibytes = 2048;
    request.predicted_physical_claim_mebibytes = 4000;
    request.host_total_epoch_mebibytes = 32768;
    request.project_root = "/own";
    request.profile_digest = digest(500);
    observation.host = host_reading(32768, available);
  }
  // Returns the roots in the order the candidates came back, since that order is part of what is
  // tested. An error also gives an empty list but fails the test, so an expected empty result
  // means success without candidates.
  std::vector<std::string> roots(const std::vector<std::string>& exclusions = {}) {
    const auto found = reclamation_candidates(state, request, observation, exclusions, figures);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> out;
    if (found) {
      for (const auto& c : *found) out.push_back(c.project_root);
    }
    return out;
  }
};

TEST(ReclamationCandidates, AloneInClaimThenPathOrder) {
  CandidateCase both({{"/a", 8192}, {"/a2", 4096}}, 15000);
  EXPECT_EQ(both.roots(), (std::vector<std::string>{"/a", "/a2"}));

  // The records go in as /b, /a, /a2. The largest claim, 8192, comes out first; of the two 4096
  // claims /a2 precedes /b by path, and /b is left out.
  CandidateCase together({{"/b", 4096}, {"/a", 8192}, {"/a2", 4096}}, 10500);
  EXPECT_EQ(together.roots(), (std::vector<std::string>{"/a", "/a2"}));

  // With 3000 available, even this project's 8192 does not make room, so nothing is offered
  // instead of a partial gain.
  CandidateCase never({{"/a", 8192}}, 3000);
  EXPECT_TRUE(never.roots().empty());
}

TEST(ReclamationCandidates, OwnAndExcludedProjectsNeverYield) {
  CandidateCase excluded({{"/own", 8192}, {"/x", 8192}, {"/y", 4096}}, 23000);
  // /own is the requesting project and is passed over although its claim ties for the largest. The
  // exclusion `/x/` also covers `/x`, so a trailing slash makes no difference.
  EXPECT_EQ(excluded.roots({"/x/"}), (std::vector<std::string>{"/y"}));
  excluded.observation.opening_only = true;
  EXPECT_TRUE(excluded.roots().empty());
  // Reset so that the missing host reading is the sole reason for the last empty result, which is
  // an empty list and not an error.
  excluded.observation.opening_only = false;
  excluded.observation.host.reset();
  EXPECT_TRUE(excluded.roots().empty());
}

}  // namespace
}  // namespace velmora::build_memory_admission
