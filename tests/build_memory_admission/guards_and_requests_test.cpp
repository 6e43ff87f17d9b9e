/*
 * Checks the rules a build-memory claim must meet before it is granted, mostly by comparing exact
 * error texts, so rewording a message breaks these tests. The cases follow a claim's path: a
 * compiler binding is validated, a template turns budget, target and workload claim into numbers,
 * the template yields requests, and a request yields the record to be stored. Between these come
 * the guards that can stop an admission: a cancel marker, a deadline, a retired attempt or a
 * supervised process group. Several tests change one object step by step, so their statements
 * depend on the order they stand in.
 */
#include <fmt/format.h>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/engine_preparation.hpp"
#include "build_memory_admission/family_lifetime.hpp"
#include "build_memory_admission/guards.hpp"
#include "build_memory_admission/request.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;

// Scripted observer that gives the same leader state for whatever PID is asked about. It counts
// group queries, so a test can prove that the group was not consulted; the counter is mutable
// because the interface method is const.
struct GroupIdentity final : ProcessIdentityObserver {
  ProcessIdentityState answer = ProcessIdentityState::absent();
  Result<bool> group_answer = false;
  mutable int group_calls = 0;
  ProcessIdentityState state(std::uint32_t) const override { return answer; }
  Result<bool> group_is_proved_absent(const SupervisedProcessGroupBinding&) const override {
    ++group_calls;
    return group_answer;
  }
};

TEST(CompilerBinding, Validation) {
  // An absent heap limit is accepted and kept as absent, whereas an explicit 0 is refused below.
  // The three inputs are the heap limit in MiB, the PID and the instance digest.
  EXPECT_EQ(ValidatedCompilerBinding::try_from({std::nullopt, 5, digest(5)}).value(),
            (ValidatedCompilerBinding{std::nullopt, binding(5, 5)}));
  EXPECT_EQ(ValidatedCompilerBinding::try_from({0, 5, digest(5)}).error().text(),
            "exact compiler maximum heap must be a non-zero MiB value");
  EXPECT_EQ(ValidatedCompilerBinding::try_from({4096, 0, digest(5)}).error().text(),
            "build-memory process binding requires a non-zero PID");
  std::string upper = digest(0xabc);
  // Each id breaks one rule only: this one keeps its length but ends in an uppercase digit, and
  // the other is a lowercase digest one character short.
  upper[63] = 'C';
  for (const std::string& id : {upper, digest(5).substr(1)}) {
    EXPECT_EQ(ValidatedCompilerBinding::try_from({4096, 5, id}).error().text(),
              "build-memory process instance id must be an exact lowercase SHA-256 digest");
  }
}

TEST(FamilyLifetime, SupervisedRecordsAreNeverAdopted) {
  ReservationRecord record = claim_record(1);
  EXPECT_TRUE(family_lifetime::require_no_supervised_group(record));
  // An empty family set is enough to cause the refusal: what counts is that the field is present,
  // not what it holds.
  record.managed_families = managed_families::Families{};
  EXPECT_EQ(family_lifetime::require_no_supervised_group(record).error().text(),
            "a directly supervised build-memory group cannot be adopted by ordinary compiler preparation; the claim "
            "was preserved");
}

TEST(FamilyLifetime, AbsenceFromIdentityAlone) {
  const SupervisedProcessGroupBinding group{binding(50, 50), 50, 50};
  GroupIdentity identity;
  // The group answers "absent" from the start, so the false result below can only come from the
  // leader check.
  identity.group_answer = true;

  identity.answer = ProcessIdentityState::live(digest(50));  // the leader still runs
  EXPECT_FALSE(family_lifetime::supervised_family_is_absent(group, identity).value());
  // A live leader with the bound digest settles the question, so the group is not queried at all.
  EXPECT_EQ(identity.group_calls, 0);

  // PID 50 is alive but carries digest 51 instead of 50, so it is a different process. The bound
  // leader counts as gone and the group's answer decides.
  identity.answer = ProcessIdentityState::live(digest(51));  // its pid was reused
  EXPECT_TRUE(family_lifetime::supervised_family_is_absent(group, identity).value());
  identity.answer = ProcessIdentityState::absent();
  // A missing leader does not prove that the family is gone: while the group is not proved absent
  // the result stays false, and a failed group query is passed on as an error.
  identity.group_answer = false;
  EXPECT_FALSE(family_lifetime::supervised_family_is_absent(group, identity).value());
  identity.group_answer = VelmoraError::message("group unreadable");
  EXPECT_EQ(family_lifetime::supervised_family_is_absent(group, identity).error().text(), "group unreadable");

  // An unverifiable leader gives an error and not a yes or no, because reporting absence would let
  // a claim be released while its process may still run.
  identity.answer = ProcessIdentityState::unverifiable();
  EXPECT_EQ(family_lifetime::supervised_family_is_absent(group, identity).error().text(),
            "supervised build-memory leader identity is unavailable; the claim was preserved");
  // The observer still answers "unverifiable" here, yet the shape error comes back, so the binding
  // is checked before any state is used. One id of 49 beside leader PID 50 is enough to fail.
  EXPECT_EQ(family_lifetime::supervised_family_is_absent({binding(50, 50), 50, 49}, identity).error().text(),
            "supervised build-memory identity must be one private session and process group led by the exact owner "
            "PID");
}

TEST(AdmissionWindow, MarkerBeforeDeadlineAndTheRetiredControl) {
  velmora::testing::TempDir dir;
  const std::filesystem::path marker = dir / "cancel";
  const auto now = rt::Clock::now();
  EXPECT_TRUE(require_active_admission_window(marker, now + std::chrono::seconds(1), now));
  // The window is already closed when the deadline equals the current time; a deadline one second
  // ahead passed above.
  EXPECT_EQ(require_active_admission_window(std::nullopt, now, now).error().text(),
            "build-memory admission deadline expired before compiler request forwarding");
  // The marker works by existing, so an empty file will do. The next call has both a marker and an
  // expired deadline, and cancellation must win.
  velmora::testing::write_file(marker, "");
  const Status both = require_active_admission_window(marker, now, now);
  EXPECT_TRUE(both.error().is<VelmoraError::BuildCancelled>());
  EXPECT_EQ(both.error().text(), "Build was cancelled while waiting for host memory capacity");
  // Only a deadline error gets the last capacity observation appended. A cancellation keeps its
  // text, and so does a deadline error with no observation to add.
  EXPECT_EQ(admission_error_with_last_capacity(both.error(), "live RAM").text(),
            "Build was cancelled while waiting for host memory capacity");
  EXPECT_EQ(admission_error_with_last_capacity(admission_deadline_error(), "live RAM: x").text(),
            "build-memory admission deadline expired before compiler request forwarding; last capacity observation: "
            "live RAM: x");
  EXPECT_EQ(admission_error_with_last_capacity(admission_deadline_error(), std::nullopt).text(),
            admission_deadline_error().text());
  // With an error as its argument, this overload tests whether that error is the deadline error
  // instead of creating one.
  EXPECT_TRUE(admission_deadline_error(admission_deadline_error()));
  EXPECT_FALSE(admission_deadline_error(VelmoraError::message("other")));
  // The marker has to go before the control is tested, or its cancellation would hide what the
  // control itself decides.
  std::filesystem::remove(marker);

  AdmissionAttemptControl control;
  EXPECT_TRUE(admit_guard(marker, std::nullopt, &control));
  // Retiring and acknowledging exclude each other, and whichever comes first holds. A retired
  // attempt is refused at the guard with a cancellation error, while an acknowledged one can no
  // longer be retired and still passes.
  EXPECT_TRUE(control.retire());
  EXPECT_FALSE(control.acknowledge());
  const Status retired = admit_guard(marker, std::nullopt, &control);
  EXPECT_TRUE(retired.error().is<VelmoraError::BuildCancelled>());
  EXPECT_EQ(retired.error().text(), "Build-memory admission attempt was permanently retired");
  AdmissionAttemptControl acknowledged;
  EXPECT_TRUE(acknowledged.acknowledge());
  EXPECT_FALSE(acknowledged.retire());
  EXPECT_TRUE(admit_guard(marker, std::nullopt, &acknowledged));
}

// Fixes the digest, project path and both owners (10 as owner, 11 as preparation owner) so that
// tests vary only the numbers. It unwraps the result, so it suits valid input only; refusals call
// the real function directly.
ReservationRequestTemplate make_template(std::uint64_t budget, std::uint64_t target,
                                         const std::optional<CompilerTarget>& compiler, TemplateFlags flags,
                                         const std::optional<WorkloadClaim>& claim) {
  return reservation_request_template(budget, target, digest(1), "/p", binding(10, 10), binding(11, 11), compiler,
                                      flags, claim)
      .value();
}

TEST(RequestTemplate, ConservativeGrowthOfAnElasticCompilerTarget) {
  // The claim holds, in order, the host total, the heap target, and the physical, operating and
  // commit predictions, all in MiB.
  const WorkloadClaim claim{32768, 2048, 3000, 2500, 3100};
  // Without a fixed heap limit the compiler may grow to the whole budget, so the passed target of
  // 1 is replaced by 4096. The heap goes from the claimed 2048 to 4096, and that growth of 2048 is
  // added to all three predictions, for example 3000 + 2048 = 5048 physical.
  const CompilerTarget elastic{binding(12, 12), std::nullopt};
  auto t = make_template(4096, 1, elastic, {}, claim);
  EXPECT_EQ(t.target_mebibytes, 4096u);
  EXPECT_EQ(t.predicted_physical_claim_mebibytes, 3000u + 2048u);
  EXPECT_EQ(t.operating_physical_claim_mebibytes, 2500u + 2048u);
  EXPECT_EQ(t.predicted_windows_commit_claim_mebibytes, 3100u + 2048u);
  EXPECT_EQ(t.heap_target_mebibytes, 2048u);
  EXPECT_EQ(t.host_total_epoch_mebibytes, 32768u);
  EXPECT_FALSE(t.fixed_compiler_target);
  EXPECT_FALSE(t.full_budget_target);

  t = make_template(8192, 1, elastic, {true, true}, claim);
  // The growth is more than the plain difference here: 8192 - 2048 is 6144, but 6656 is added.
  // Code that predicts the claim must not assume one MiB of claim per MiB of heap.
  EXPECT_EQ(t.predicted_physical_claim_mebibytes, 3000u + 6656u);
  EXPECT_FALSE(t.full_budget_target);  // only without a compiler target
  EXPECT_TRUE(t.borrowed);

  // A fixed heap limit of 4000 becomes the target and switches the growth off, so the claim stays
  // at 3000 although 4000 is above the claimed heap of 2048.
  t = make_template(8192, 1, CompilerTarget{binding(12, 12), 4000}, {}, claim);
  EXPECT_EQ(t.target_mebibytes, 4000u);
  EXPECT_EQ(t.predicted_physical_claim_mebibytes, 3000u);
  EXPECT_TRUE(t.fixed_compiler_target);

  // With no compiler target the full-budget flag takes effect and raises the target from 2048 to
  // 8192.
  t = make_template(8192, 2048, std::nullopt, {true, false}, claim);
  EXPECT_EQ(t.target_mebibytes, 8192u);
  EXPECT_TRUE(t.full_budget_target);
}

TEST(RequestTemplate, Refusals) {
  const auto refusal = [](std::uint64_t budget, std::uint64_t target, std::optional<CompilerTarget> compiler,
                          std::optional<WorkloadClaim> claim = std::nullopt) {
    return reservation_request_template(budget, target, digest(1), "/p", binding(10, 10), binding(10, 10), compiler, {},
                                        claim)
        .error()
        .text();
  };
  EXPECT_EQ(refusal(0, 10, CompilerTarget{binding(12, 12), 10}),
            "build-memory budget and target must both be non-zero MiB values");
  // The compiler's fixed limit is what gets compared with the budget: the target argument of 10
  // would fit in 4096, but 6000 does not.
  EXPECT_EQ(refusal(4096, 10, CompilerTarget{binding(12, 12), 6000}),
            "build-memory target of 6000 MiB exceeds the caller-supplied host budget of 4096 MiB");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Each case puts the largest 64-bit value in one prediction. The elastic target must add growth
  // to it, and the sum has to be refused, since wrapping round would turn a huge claim into a tiny
  // one.
  EXPECT_EQ(refusal(8192, 1, CompilerTarget{binding(12, 12), std::nullopt}, WorkloadClaim{1, 2048, max, {}, {}}),
            "build-memory conservative physical claim overflowed");
  EXPECT_EQ(refusal(8192, 1, CompilerTarget{binding(12, 12), std::nullopt}, WorkloadClaim{1, 2048, 2048, max, {}}),
            "build-memory conservative operating claim overflowed");
  EXPECT_EQ(refusal(8192, 1, CompilerTarget{binding(12, 12), std::nullopt}, WorkloadClaim{1, 2048, 2048, {}, max}),
            "build-memory conservative Windows commit claim overflowed");
}

TEST(RequestTemplate, RequestsAndTheRecordsTheyCreate) {
  const auto t = make_template(8192, 2048, std::nullopt, {}, std::nullopt);
  const ReservationRequest first = t.to_request().value();
  const ReservationRequest second = t.to_request().value();
  // A template can be used repeatedly, and every request made here gets its own id, which the
  // record then keeps together with the creation time.
  EXPECT_NE(first.id, second.id);
  const ReservationRecord record = first.to_record();
  // With no workload claim the record counts as legacy. With no compiler it starts as Prepared and
  // is held by the preparation owner, 11.
  EXPECT_TRUE(record.is_legacy());
  EXPECT_EQ(record.phase, ReservationPhase::Prepared);
  EXPECT_EQ(record.preparation_owner, binding(11, 11));
  EXPECT_FALSE(record.compiler);
  EXPECT_EQ(record.id, first.id);
  EXPECT_EQ(record.created_at_unix_ms, first.created_at_unix_ms);

  ReservationRequest bound =
      make_template(8192, 1, CompilerTarget{binding(12, 12), 4096}, {}, WorkloadClaim{32768, 4096, 5000, {}, {}})
          .to_request()
          .value();
  ReservationRecord bound_record = bound.to_record();
  // A known compiler makes the record start as Bound, and then no preparation owner is kept.
  EXPECT_EQ(bound_record.phase, ReservationPhase::Bound);
  EXPECT_EQ(bound_record.compiler, binding(12, 12));
  EXPECT_FALSE(bound_record.preparation_owner);

  // The same request as a broker replacement also names its owner as preparation owner and stores
  // a fallback target and claim, here the request's own figures.
  bound.kind = RequestKind::BrokerReplacement;
  bound_record = bound.to_record();
  EXPECT_EQ(bound_record.preparation_owner, bound.owner);
  EXPECT_EQ(bound_record.preparation_fallback_target_mebibytes, 4096u);
  EXPECT_EQ(bound_record.preparation_fallback_claim, (ReservationClaimSnapshot{8192, 4096, 5000, {}, {}}));

  ReservationRecord existing = claim_record(3, 1024, 1500);
  // Arming an existing record pins that record's own target and claim, 1024 and 1500, and not the
  // request's 4096 and 5000. For an ordinary request the call leaves the record unchanged.
  bound.arm_broker_replacement_pin(existing);
  EXPECT_EQ(existing.preparation_owner, bound.owner);
  EXPECT_EQ(existing.preparation_fallback_target_mebibytes, 1024u);
  EXPECT_EQ(existing.preparation_fallback_claim, (ReservationClaimSnapshot{8192, 1024, 1500, {}, {}}));
  ReservationRecord untouched = claim_record(3);
  bound.kind = RequestKind::Ordinary;
  bound.arm_broker_replacement_pin(untouched);
  EXPECT_EQ(untouched, claim_record(3));
}

TEST(EnginePreparation, OnlyOneExactShapePasses) {
  // A 32768 MiB host has the structural budget 30146 MiB.
  ReservationRequest request = make_template(30146, 3000, std::nullopt, {}, std::nullopt).to_request().value();
  request.kind = RequestKind::EnginePreparation;
  // The accepted shape needs every field set from here on; each refusal below copies this valid
  // request and changes one value.
  request.preparation_owner = request.owner;
  request.predicted_physical_claim_mebibytes = 3000;
  request.predicted_windows_commit_claim_mebibytes = 3000;
  request.host_total_epoch_mebibytes = 32768;
  EXPECT_TRUE(engine_preparation::validate_request(request));
  EXPECT_TRUE(request.to_record().is_legacy());

  const std::string shape = "Engine preparation must retain one exact, full physical, compiler-free claim";
  ReservationRequest with_operating = request;
  with_operating.operating_physical_claim_mebibytes = 3000;
  EXPECT_EQ(engine_preparation::validate_request(with_operating).error().text(), shape);
  ReservationRequest low_budget = request;
  // The budget must match exactly: one MiB below the structural value fails just as a wrong shape
  // does.
  low_budget.admission_budget_mebibytes = 30145;
  EXPECT_EQ(engine_preparation::validate_request(low_budget).error().text(), shape);
  ReservationRequest over = request;
  // A target above the budget is reported with the general budget message, not the shape message.
  over.target_mebibytes = 30147;
  EXPECT_EQ(engine_preparation::validate_request(over).error().text(),
            "build-memory target of 30147 MiB exceeds the caller-supplied host budget of 30146 MiB");
  // The same operating claim passes once the kind is ordinary, so the shape rule binds engine
  // preparation only.
  ReservationRequest ordinary = with_operating;
  ordinary.kind = RequestKind::Ordinary;
  EXPECT_TRUE(engine_preparation::validate_request(ordinary));
}

}  // namespace
}  // namespace velmora::build_memory_admission
