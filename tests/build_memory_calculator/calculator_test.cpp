/*
 * Checks the arithmetic that decides whether a build or a preparation step may start on a host
 * with a given amount of memory. The admission tests fill an input struct, mostly from
 * worked_example, change a few fields and compare the computed headroom or the rejection. The two
 * reserves that the structural limits derive from total memory come back as terms in the admission
 * sums. Check order is pinned as well: malformed input is reported ahead of a headroom shortage,
 * and a pressure refusal leaves the physical headroom figure unset.
 */
#include "build_memory_calculator/calculator.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmora::build_memory_calculator {
namespace {

// Serves as unlimited headroom where a block must not run short, and pushes sums past 64 bits in
// the overflow test.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The rows fit three formulas, in MiB. The first limit is 5% of the total rounded up, at least
// 1024. The second adds to it 2% rounded up, at least 512. The third is the total less the larger
// of 2048 and 8% rounded up, capped at 131072. For 32768 that gives 1639, then 1639 + 656 = 2295,
// then 32768 - 2622 = 30146.
TEST(StructuralLimits, WorkedExamples) {
  struct Case {
    std::uint64_t total;
    StructuralMemoryLimits limits;
  };
  // Rows sit on both sides of each switch: 20480 is the last total whose 5% still equals the floor
  // of 1024, and 142470 is the first listed to reach the 131072 cap. A total of 0 must give a
  // ceiling of 0 instead of wrapping below zero, and kMax shows that rounding up does not
  // overflow.
  const Case cases[] = {
      {0, {1024, 1536, 0}},
      {16384, {1024, 1536, 14336}},
      {20000, {1024, 1536, 17952}},
      {20480, {1024, 1536, 18432}},
      {20481, {1025, 1537, 18433}},
      {32768, {1639, 2295, 30146}},
      {65536, {3277, 4588, 60293}},
      {131072, {6554, 9176, 120586}},
      {142469, {7124, 9974, 131071}},
      {142470, {7124, 9974, 131072}},
      {kMax, {kMax / 20 + 1, kMax / 20 + 1 + kMax / 50 + 1, 131072}},
  };
  for (const Case& c : cases) EXPECT_EQ(structural_memory_limits(c.total), c.limits) << c.total;
}

// Operating-only, T = 32768 (a = 1639, b = 2295), one existing claim of 4000 with 3000 resident.
BuildMemoryAdmissionInput worked_example(std::uint64_t available) {
  // Growth equal to the predicted claim means that nothing of the candidate is resident yet, so
  // its whole 6000 counts as new memory.
  BuildMemoryAdmissionInput in;
  in.candidate_heap_mebibytes = 4096;
  in.candidate_predicted_claim_mebibytes = 6000;
  in.candidate_operating_growth_mebibytes = 6000;
  in.existing_claims = {{4000, 3000}};
  in.total_physical_mebibytes = 32768;
  in.available_physical_mebibytes = available;
  in.pressure = HostMemoryPressure::Normal;
  return in;
}

// The existing claim can still grow by 4000 - 3000 = 1000. Physical headroom is 1639 + 1000 + 6000
// = 8639; full backing takes the larger reserve, 2295 + 1000 + 6000 = 9295.
TEST(BuildAdmission, OperatingOnlyWorkedExample) {
  const auto admitted = calculate_build_memory_admission(worked_example(12000));
  EXPECT_TRUE(admitted.admitted());
  EXPECT_EQ(admitted.existing_outstanding_growth_mebibytes, 1000u);
  EXPECT_EQ(admitted.required_physical_headroom_mebibytes, 8639u);
  EXPECT_EQ(admitted.required_full_backing_headroom_mebibytes, 9295u);

  // 9000 lies between the two requirements, so the physical check passes and the burst check is
  // the one that refuses.
  const auto refused = calculate_build_memory_admission(worked_example(9000));
  ASSERT_FALSE(refused.admitted());
  EXPECT_EQ(refused.rejection->text(),
            "InsufficientBurstBackingHeadroom { available_mebibytes: 9000, "
            "required_mebibytes: 9295 }");

  // Unknown pressure raises the physical reserve from 1639 to 2295. Both requirements become 9295,
  // and the physical check reports first.
  auto unknown = worked_example(9000);
  unknown.pressure = HostMemoryPressure::Unknown;
  const auto under_unknown = calculate_build_memory_admission(unknown);
  EXPECT_EQ(under_unknown.required_physical_headroom_mebibytes, 9295u);
  EXPECT_EQ(under_unknown.rejection->text(),
            "InsufficientPhysicalHeadroom { available_mebibytes: 9000, required_mebibytes: 9295 }");
}

TEST(BuildAdmission, PressureRefusesEveryCandidateWhenTelemetryIsAvailable) {
  for (const auto level : {HostMemoryPressure::Warning, HostMemoryPressure::Critical}) {
    auto in = worked_example(30000);
    in.pressure = level;
    // A candidate that needs no new memory is still refused, so the refusal comes from the
    // pressure level and not from a shortage.
    in.candidate_operating_growth_mebibytes = 0;
    const auto out = calculate_build_memory_admission(in);
    ASSERT_FALSE(out.admitted());
    EXPECT_EQ(out.rejection->kind, AdmissionRejectionKind::HostMemoryPressure);
    // The unset value shows that the pressure check ends the calculation before the physical
    // requirement is stored.
    EXPECT_FALSE(out.required_physical_headroom_mebibytes.has_value());
  }
  auto in = worked_example(30000);
  in.pressure = HostMemoryPressure::Critical;
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(), "HostMemoryPressure(Critical)");
}

// Without telemetry the pressure and availability readings are ignored, and the decision rests on
// whether the candidate grows: 0 is admitted, 1 MiB is not.
TEST(BuildAdmission, TelemetryUnavailableAdmitsOnlyACandidateThatDoesNotGrow) {
  auto in = worked_example(0);
  in.host_telemetry_unavailable = true;
  in.pressure = HostMemoryPressure::Critical;
  in.available_physical_mebibytes = 99999;  // not even checked against the total
  in.candidate_operating_growth_mebibytes = 0;
  EXPECT_TRUE(calculate_build_memory_admission(in).admitted());
  in.candidate_operating_growth_mebibytes = 1;
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(), "HostTelemetryUnavailable");

  // With a commit block, refused either way.
  in.candidate_operating_growth_mebibytes = 0;
  // Commit available is kMax and the claim matches the candidate, so the block's mere presence
  // causes the refusal, even with zero growth.
  in.windows_commit = WindowsCommitClaims{{}, kMax, 6000};
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(), "HostTelemetryUnavailable");
}

// For a total of 32768 the ceiling is 30146, so a heap of exactly 30146 passes this rule and one
// MiB more fails it.
TEST(BuildAdmission, HeapCeilingAdmitsEquality) {
  auto in = worked_example(30000);
  in.candidate_heap_mebibytes = 30146;
  // The claim rises with the heap because a predicted claim smaller than the heap would be
  // rejected as invalid input before the ceiling matters.
  in.candidate_predicted_claim_mebibytes = 30146;
  in.candidate_operating_growth_mebibytes = 0;
  // Looks just at the ceiling rule: value_or supplies a default rejection when the candidate was
  // admitted and there is no kind to read.
  EXPECT_NE(calculate_build_memory_admission(in).rejection.value_or(AdmissionRejection{}).kind,
            AdmissionRejectionKind::CandidateExceedsStructuralHeapCeiling);
  in.candidate_heap_mebibytes = 30147;
  in.candidate_predicted_claim_mebibytes = 30147;
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "CandidateExceedsStructuralHeapCeiling { candidate_heap_mebibytes: 30147, hard_heap_ceiling_mebibytes: "
            "30146 }");
}

// Outstanding growth is clamped at zero for each claim. With 9000 resident against a claim of
// 4000, a plain unsigned subtraction would wrap to a huge number and refuse the build.
TEST(BuildAdmission, ResidentAboveClaimAddsNothingAndNoClaimsLeaveReservePlusGrowth) {
  auto in = worked_example(30000);
  in.existing_claims = {{4000, 9000}};
  auto out = calculate_build_memory_admission(in);
  EXPECT_EQ(out.existing_outstanding_growth_mebibytes, 0u);
  EXPECT_EQ(out.required_physical_headroom_mebibytes, 1639u + 6000u);
  EXPECT_EQ(out.required_full_backing_headroom_mebibytes, 6000u + 2295u);

  // An empty claim list adds nothing to the sum, so the requirement stays at 7639.
  in.existing_claims.clear();
  out = calculate_build_memory_admission(in);
  EXPECT_EQ(out.required_physical_headroom_mebibytes, 1639u + 6000u);
}

// With this block present, backing is judged on full peaks while the physical check keeps using
// operating figures. The heap of 4096 may then exceed the operating claim of 3000, as the full
// peak of 8000 holds it.
TEST(BuildAdmission, FullBackingBlock) {
  auto in = worked_example(20000);
  in.candidate_predicted_claim_mebibytes = 3000;  // below the heap: only the full peak must hold it
  in.candidate_operating_growth_mebibytes = 3000;
  // Fields in order: index of the claim being replaced, full peaks of the existing claims, backing
  // available, then the candidate's full peak and full growth. The peaks pair by position with
  // existing_claims, so 5000 belongs to the claim with 3000 resident.
  in.full_backing = FullPeakBacking{std::nullopt, {5000}, 15000, 8000, 2000};
  auto out = calculate_build_memory_admission(in);
  EXPECT_TRUE(out.admitted());
  // Additive: the candidate counts FP (not FG) in full, plus 5000 - 3000, plus b.
  EXPECT_EQ(out.required_full_backing_headroom_mebibytes, 8000u + 2000u + 2295u);
  // One MiB below 8000 + 2000 + 2295 = 12295, which fixes the boundary of the check.
  in.full_backing->backing_available_mebibytes = 12294;
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "InsufficientBurstBackingHeadroom { available_mebibytes: 12294, required_mebibytes: 12295 }");

  // Replacing the existing claim: it leaves the sums, its resident counts as held.
  in.full_backing = FullPeakBacking{0, {5000}, 15000, 8000, 2000};
  in.candidate_predicted_claim_mebibytes = 2500;  // below the replaced resident 3000
  in.candidate_operating_growth_mebibytes = 2500;
  out = calculate_build_memory_admission(in);
  EXPECT_TRUE(out.admitted());
  EXPECT_EQ(out.existing_outstanding_growth_mebibytes, 0u);
  EXPECT_EQ(out.required_physical_headroom_mebibytes, 1639u);
  EXPECT_EQ(out.required_full_backing_headroom_mebibytes, 5000u + 2295u);
}

// The rows follow the order in which the rules are checked. Some edits break a later rule too, and
// the earlier message must win: a total of 0 also makes the 12000 available exceed the total. A
// new rule belongs in this table at its place in that order.
TEST(BuildAdmission, InvalidInputsInCheckOrder) {
  struct Case {
    const char* message;
    void (*edit)(BuildMemoryAdmissionInput&);
  };
  const Case cases[] = {
      {"total physical memory must be non-zero", [](auto& in) { in.total_physical_mebibytes = 0; }},
      {"candidate heap must be non-zero", [](auto& in) { in.candidate_heap_mebibytes = 0; }},
      {"candidate predicted claim must be non-zero",
       [](auto& in) {
         in.candidate_predicted_claim_mebibytes = 0;
         in.candidate_operating_growth_mebibytes = 0;
       }},
      {"candidate operating growth must be no larger than its operating peak",
       [](auto& in) { in.candidate_operating_growth_mebibytes = 6001; }},
      {"existing predicted claims must be non-zero",
       [](auto& in) {
         in.existing_claims = {{0, 0}};
       }},
      {"candidate predicted claim must include its largest JVM heap",
       [](auto& in) {
         in.candidate_predicted_claim_mebibytes = 4095;
         // Zero growth keeps the earlier growth rule satisfied; the default 6000 would exceed the
         // claim of 4095 and hide the heap message.
         in.candidate_operating_growth_mebibytes = 0;
       }},
      {"full and operating existing-claim sets must have equal length",
       [](auto& in) {
         // One existing claim faces an empty list of full peaks. Backing available is just 1 here
         // and in the rows below, so these messages also show that validation runs before the
         // backing comparison.
         in.full_backing = FullPeakBacking{std::nullopt, {}, 1, 6000, 6000};
       }},
      {"replaced existing full backing claim index is out of bounds",
       [](auto& in) {
         // The single existing claim has index 0, so 1 is the first index out of range.
         in.full_backing = FullPeakBacking{1, {4000}, 1, 6000, 6000};
       }},
      {"existing full backing claims must be non-zero",
       [](auto& in) {
         in.full_backing = FullPeakBacking{std::nullopt, {0}, 1, 6000, 6000};
       }},
      {"existing operating peaks must not exceed their full peaks",
       [](auto& in) {
         in.full_backing = FullPeakBacking{std::nullopt, {3999}, 1, 6000, 6000};
       }},
      {"candidate full peak must include its largest JVM heap",
       [](auto& in) {
         // The operating claim drops to 3000 so that it stays below the full peak of 4095. The one
         // rule left to break is that the full peak must hold the 4096 heap.
         in.candidate_predicted_claim_mebibytes = 3000;
         in.candidate_operating_growth_mebibytes = 0;
         in.full_backing = FullPeakBacking{std::nullopt, {4000}, 1, 4095, 0};
       }},
      {"candidate operating peak must not exceed its full peak",
       [](auto& in) {
         in.full_backing = FullPeakBacking{std::nullopt, {4000}, 1, 5999, 0};
       }},
      {"candidate full growth must be no larger than its full peak",
       [](auto& in) {
         in.full_backing = FullPeakBacking{std::nullopt, {4000}, 1, 6000, 6001};
       }},
      {"Windows candidate commit claim must be non-zero",
       [](auto& in) {
         in.windows_commit = WindowsCommitClaims{{}, kMax, 0};
       }},
      {"existing Windows commit claims must be non-zero",
       [](auto& in) {
         in.windows_commit = WindowsCommitClaims{{{0, 0}}, kMax, 1};
       }},
      {"available physical memory exceeds total physical memory",
       [](auto& in) { in.available_physical_mebibytes = 32769; }},
  };
  for (const Case& c : cases) {
    auto in = worked_example(12000);
    c.edit(in);
    const auto out = calculate_build_memory_admission(in);
    ASSERT_FALSE(out.admitted()) << c.message;
    EXPECT_EQ(out.rejection->text(), fmt::format("InvalidInput(\"{}\")", c.message));
    // Limits are filled in even for rejected input, including a total of zero.
    EXPECT_EQ(out.structural_limits, structural_memory_limits(in.total_physical_mebibytes));
  }
}

// The commit requirement sums the growth left in existing commit claims, the larger reserve and
// the candidate's commit claim in full.
TEST(BuildAdmission, CommitBlock) {
  auto in = worked_example(12000);
  // The second claim has 900 in use against 500 and adds 0, so the need is 2000 + 0 + 2295 + 3706
  // = 8001. That equals what is available and is admitted.
  in.windows_commit = WindowsCommitClaims{{{3000, 1000}, {500, 900}}, 8001, 3706};
  auto out = calculate_build_memory_admission(in);
  EXPECT_TRUE(out.admitted());
  EXPECT_EQ(out.required_windows_commit_headroom_mebibytes, 2000u + 2295u + 3706u);
  in.windows_commit->commit_available_mebibytes = 7998;
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "InsufficientWindowsCommitHeadroom { available_mebibytes: 7998, required_mebibytes: 8001 }");
}

// A sum that would wrap is reported by name; a wrapped total would look small and let an
// impossible build in.
TEST(BuildAdmission, OverflowsNameTheSum) {
  auto in = worked_example(12000);
  in.existing_claims = {{kMax, 0}, {1, 0}};
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "ArithmeticOverflow(\"existing physical-memory outstanding growth\")");

  in = worked_example(12000);
  // The growth sum fits here, but adding 6000 passes the 64-bit limit. The physical sum would
  // overflow as well (1639 + 6000 is more than 3000), so the message shows that full backing is
  // summed first.
  in.existing_claims = {{kMax - 3000, 0}};
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "ArithmeticOverflow(\"required full backing headroom\")");

  in = worked_example(12000);
  in.windows_commit = WindowsCommitClaims{{{kMax, 0}, {5, 0}}, kMax, 1};
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "ArithmeticOverflow(\"existing Windows commit outstanding growth\")");
  // One claim cannot overflow the growth sum; the reserve of 2295 on top of kMax - 100 does.
  in.windows_commit = WindowsCommitClaims{{{kMax - 100, 0}}, kMax, 1};
  EXPECT_EQ(calculate_build_memory_admission(in).rejection->text(),
            "ArithmeticOverflow(\"required Windows commit headroom\")");
}

// A preparation step counts its whole demand as new memory. For a total of 16384 the reserve is
// 1024, so a demand of 2000 needs 3024, and 3023 is refused.
TEST(PreparationAdmission, IsNeverDiscountedAndChecksItsBlocks) {
  PreparationMemoryAdmissionInput in;
  in.complete_physical_demand_mebibytes = 2000;
  in.total_physical_mebibytes = 16384;
  in.available_physical_mebibytes = 4000;
  in.pressure = HostMemoryPressure::Normal;
  auto out = calculate_preparation_memory_admission(in);
  EXPECT_TRUE(out.admitted());
  EXPECT_EQ(out.required_physical_headroom_mebibytes, 1024u + 2000u);
  in.available_physical_mebibytes = 3023;
  EXPECT_EQ(calculate_preparation_memory_admission(in).rejection->kind,
            AdmissionRejectionKind::InsufficientPhysicalHeadroom);

  // Available memory is still 3023, yet the answer is InvalidInput, so the match between commit
  // and demand is checked before headroom.
  in.windows_commit = WindowsCommitClaims{{}, kMax, 1999};
  EXPECT_EQ(calculate_preparation_memory_admission(in).rejection->text(),
            "InvalidInput(\"preparation commit must match its complete physical demand\")");
  in.windows_commit.reset();
  in.existing_claims = {{100, 0}};
  // Peak and growth both equal the demand of 2000, but the block names claim 0 as replaced, and
  // that is refused.
  in.full_backing = FullPeakBacking{0, {100}, kMax, 2000, 2000};
  EXPECT_EQ(calculate_preparation_memory_admission(in).rejection->text(),
            "InvalidInput(\"preparation backing must match its complete physical demand\")");
}

}  // namespace
}  // namespace velmora::build_memory_calculator
