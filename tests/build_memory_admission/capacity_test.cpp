/*
 * Checks how a build-memory claim is weighed against a host and against the claims already
 * recorded. In most outcome tests the request passes through three steps: requested_claim_growth
 * finds what it adds to the records, capture_memory_observation_for_request reads the scripted
 * telemetry, and dynamic_capacity_outcome compares the two. A refusal is then turned into text and
 * compared with its figures. Some tests build the observation or the growth by hand to reach one
 * branch alone. Claims are in MiB while process readings are in bytes.
 */
#include "build_memory_admission/capacity.hpp"

#include <fmt/format.h>

#include <limits>

#include "build_memory_admission/admission_fixtures.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;

// A claim-aware request of its own project: heap H, predicted physical P, on a T MiB host.
ReservationRequest claim_request(std::uint64_t heap, std::uint64_t predicted, std::uint64_t total = 32768,
                                 std::string root = "/projects/new") {
  ReservationRequest r;
  // The number 900 keeps the request's id, digest and owner apart from those of records numbered 1
  // or 2. A record counts as the request's own only after a test copies the root and digest
  // across.
  r.id = uuid(900);
  r.heap_target_mebibytes = heap;
  r.predicted_physical_claim_mebibytes = predicted;
  r.host_total_epoch_mebibytes = total;
  r.profile_digest = digest(900);
  r.project_root = std::move(root);
  r.owner = binding(900, 900);
  // Owner and preparation owner are the same process, so a test can give a record the same
  // preparation owner and reach the merge of a full-budget request.
  r.preparation_owner = r.owner;
  r.target_mebibytes = heap;
  // The budget that belongs to a 32768 MiB host. It stays the same when a test passes another
  // total.
  r.admission_budget_mebibytes = 30146;
  return r;
}

std::string refusal(const Result<CapacityOutcome>& outcome) {
  // The streamed error() is evaluated only when the expectation fails, so it is not read from a
  // Result that holds a value. After such a failure the test has failed already, whatever string
  // is returned.
  EXPECT_TRUE(outcome) << outcome.error().text();
  if (!outcome || outcome->admitted()) return "admitted";
  return capacity_rejection_description(*outcome->rejection);
}

TEST(ClaimBudget, StructuralAndUnenforced) {
  // The part held back depends on the host: 20000 - 17952 = 2048 MiB here, and 131072 - 120586 =
  // 10486 MiB, about 8 percent, on the next line.
  EXPECT_EQ(claim_accounting_budget({20000, 1, 1, {}, {}}, true), 17952u);
  EXPECT_EQ(claim_accounting_budget({131072, 1, 1, {}, {}}, true), 120586u);
  // Without enforcement the host's total plays no part: a total of 1 MiB still gives 131072. That
  // bound on the heap itself remains, so 131073 is refused below and 131072 is accepted.
  EXPECT_EQ(claim_accounting_budget({1, 1, 1, {}, {}}, false), 131072u);
  EXPECT_EQ(validate_candidate_claim_with_capacity_enforcement({1, 131073, 131073, {}, {}}, false).error().text(),
            "build-memory heap exceeds the supported configured JVM heap bound");
  EXPECT_TRUE(validate_candidate_claim_with_capacity_enforcement({1, 131072, 131072, {}, {}}, false));
}

TEST(ClaimBudget, CandidateClaimChecksInOrder) {
  struct Case {
    WorkloadClaim claim;
    std::string message;
  };
  // The values stand for host total, heap, complete physical claim, operating claim and commit
  // claim. An empty operating or commit claim is allowed, but a zero is not. The later cases go
  // just past a limit, such as 1023 against a heap of 1024 or 2049 against a claim of 2048.
  const Case cases[] = {
      {{0, 1024, 2048, {}, {}},
       "build-memory host total, heap, and predicted physical claim must be non-zero MiB values"},
      {{16384, 1024, 2048, {}, 0}, "build-memory predicted Windows commit claim must be a non-zero MiB value"},
      {{16384, 1024, 2048, 0, {}}, "build-memory operating physical claim must be a non-zero MiB value"},
      {{16384, 1024, 1023, {}, {}}, "build-memory predicted claims cannot be smaller than the largest JVM heap"},
      {{16384, 1024, 2048, {}, 1000}, "build-memory predicted claims cannot be smaller than the largest JVM heap"},
      {{16384, 1024, 2048, 2049, {}},
       "build-memory operating physical claim cannot exceed its complete physical claim"},
      {{16384, 14337, 20000, {}, {}},
       "build-memory heap of 14337 MiB exceeds the structural per-process ceiling of 14336 MiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_candidate_claim_with_capacity_enforcement(c.claim, true).error().text(), c.message);
  }
  // Values equal to a limit pass: the heap is exactly the ceiling of 14336 and the commit claim
  // equals the heap. The physical claim of 20000 exceeds the host's 16384 and is still valid,
  // because this check bounds the heap of one process and not the whole claim.
  EXPECT_TRUE(validate_candidate_claim_with_capacity_enforcement({16384, 14336, 20000, 15000, 14336}, true));
}

TEST(RequestedGrowth, NewAndExistingRecords) {
  ReservationRequest request = claim_request(2048, 3000);
  request.operating_physical_claim_mebibytes = 2500;
  std::vector<ReservationRecord> records = {claim_record(1)};
  auto growth = requested_claim_growth(records, request).value();
  // The record belongs to another project and gives no credit, so the growth equals the whole
  // claim: 3000 physical and 2500 operating.
  EXPECT_EQ(static_cast<ClaimFigures>(growth), (ClaimFigures{3000, 3000, 2500, 2500, false, 0}));
  EXPECT_EQ(growth.host_total_epoch_mebibytes, 32768u);

  // Against its exact record (3072 claimed): only the growth above it.
  ReservationRecord exact = claim_record(2, 2048, 2800);
  exact.project_root = request.project_root;
  exact.profile_digest = request.profile_digest;
  exact.preparation_owner = request.preparation_owner;
  records.push_back(exact);
  // The request now has a record of its own with 2800 claimed. The physical growth is 3000 - 2800
  // = 200, and the operating claim of 2500 lies below 2800, so its growth is 0 and not negative.
  growth = requested_claim_growth(records, request).value();
  EXPECT_EQ(static_cast<ClaimFigures>(growth), (ClaimFigures{3000, 200, 2500, 0, false, 0}));

  // A full-budget request of the record's own preparation owner merges: never below the record.
  request.full_budget_target = true;
  request.predicted_physical_claim_mebibytes = 2700;
  // The smaller claim of 2700 is raised to the record's 2800, and the operating claim goes from
  // 2500 to 2800. Taking 2700 instead would shrink a claim that is already held.
  growth = requested_claim_growth(records, request).value();
  EXPECT_EQ(static_cast<ClaimFigures>(growth), (ClaimFigures{2800, 0, 2800, 0, false, 0}));

  // The same request with a compiler named gives an error and no growth at all.
  request.compiler = binding(5, 5);
  EXPECT_FALSE(requested_claim_growth(records, request));
}

TEST(Observation, NoGrowthTakesNoReading) {
  ScriptedTelemetry telemetry;
  ReservationRequest request = claim_request(2048, 3000);
  AdmissionState state;
  // The record already claims the full 3000 of the request, so there is nothing to weigh and the
  // host is not read. An absent host here means that no reading was needed, while further below it
  // means that the readings could not be used.
  ReservationRecord exact = claim_record(1, 2048, 3000);
  exact.project_root = request.project_root;
  exact.profile_digest = request.profile_digest;
  state.records = {exact};
  const auto observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  EXPECT_FALSE(observation.host);
  EXPECT_TRUE(observation.process_memory.empty());
  EXPECT_EQ(telemetry.host_calls, 0u);
  EXPECT_EQ(observation.state, state);
}

TEST(Observation, ChangedHostTotalsFail) {
  ScriptedTelemetry telemetry;
  // The opening reading agrees with the prepared 16384 MiB and only the closing one differs, by a
  // single MiB. The totals must be exactly equal, since the claim was planned for that host size.
  telemetry.readings = {host_reading(16384, 12000), host_reading(16383, 12000)};
  const ReservationRequest request = claim_request(1024, 2048, 16384);
  EXPECT_EQ(capture_memory_observation_for_request({}, request, telemetry, std::nullopt).error().text(),
            "build-memory host-total epoch changed from 16384 MiB to 16383 MiB while telemetry was collected; the "
            "memory plan must be re-resolved");
  // Here the readings agree with each other but not with the total for which the request was
  // prepared, and the text says so.
  telemetry.readings = {host_reading(16000, 12000)};
  telemetry.host_calls = 0;
  EXPECT_EQ(capture_memory_observation_for_request({}, request, telemetry, std::nullopt).error().text(),
            "build-memory host-total epoch changed from the prepared 16384 MiB to the observed 16000 MiB; the memory "
            "plan must be re-resolved");
}

TEST(Observation, ReadingsThatDisagreeInKindLeaveNoHost) {
  ScriptedTelemetry telemetry;
  auto opening = host_reading(32768, 24000);
  // Only the opening reading has a commit figure. The pair cannot be combined, so the host is
  // dropped, and with it the process reading of pid 70 that did arrive.
  opening.available_commit_bytes = 100000 * kMiB;
  telemetry.readings = {opening, host_reading(32768, 24000)};
  ReservationRequest request = claim_request(1024, 2048);
  request.predicted_windows_commit_claim_mebibytes = 2048;
  AdmissionState state;
  state.records = {claim_record(1)};
  state.records[0].phase = ReservationPhase::Bound;
  state.records[0].compiler = binding(70, 70);
  state.records[0].preparation_owner.reset();
  telemetry.processes[70] = AdmissionProcessMemory{{std::nullopt, std::nullopt, 100 * kMiB}, false};
  const auto observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  EXPECT_FALSE(observation.host);
  EXPECT_TRUE(observation.process_memory.empty());
  const auto growth = requested_claim_growth(state.records, request).value();
  // An unusable observation is a refusal and not an error, so it reaches the caller like any other
  // lack of capacity.
  EXPECT_EQ(refusal(dynamic_capacity_outcome(state.records, request, observation, growth)),
            "a complete fresh host-memory observation is unavailable");
}

TEST(Observation, ProbesConfirmOnlyAnswersWithinTheClaim) {
  ScriptedTelemetry telemetry;
  // Reserve and candidate take 1639 + 1100 = 2739 of the 4000 MiB, which leaves 1261 for the
  // record. It claims 3072 with 100 resident, so at least 2972 may still grow.
  telemetry.readings = {host_reading(32768, 4000)};  // tight, so the preliminary outcome refuses
  AdmissionState state;
  ReservationRecord broker = claim_record(1, 2048, 3072);
  broker.phase = ReservationPhase::Bound;
  broker.compiler = binding(70, 70);
  broker.preparation_owner.reset();
  state.records = {broker};
  telemetry.processes[70] = AdmissionProcessMemory{{std::nullopt, std::nullopt, 100 * kMiB}, false};
  const ReservationRequest request = claim_request(1024, 1100);

  telemetry.probe_answer = 3073 * kMiB;  // one MiB above the record's full claim: ignored
  auto observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  EXPECT_EQ(telemetry.probe_calls, 1u);
  EXPECT_FALSE(observation.process_memory.at(broker.id).resident_from_dormant_probe);

  // Exactly the record's full claim is accepted. The answer replaces the 100 MiB of the ordinary
  // reading and is marked as coming from the probe.
  telemetry.probe_answer = 3072 * kMiB;
  observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  const AdmissionProcessMemory& memory = observation.process_memory.at(broker.id);
  EXPECT_TRUE(memory.resident_from_dormant_probe);
  EXPECT_EQ(memory.snapshot.physical_bytes, 3072 * kMiB);
  // Confirmed resident memory is credited: the broker's outstanding growth is 0 now.
  const auto growth = requested_claim_growth(state.records, request).value();
  // With 3072 of 3072 MiB resident nothing is outstanding, and 1639 + 0 + 1100 = 2739 fits in
  // 4000.
  EXPECT_EQ(refusal(dynamic_capacity_outcome(state.records, request, observation, growth)), "admitted");
}

TEST(Observation, ManagedFamiliesCountOnlyWhenEveryLiveFamilyAnswers) {
  ScriptedTelemetry telemetry;
  AdmissionState state;
  ReservationRecord managed = claim_record(1);
  const auto family = [](std::uint32_t pid, bool terminal) {
    return managed_families::Family{
        pid, {binding(pid, pid), static_cast<std::int32_t>(pid), static_cast<std::int32_t>(pid)}, terminal};
  };
  // The third family is terminal and has no reading in the script. It must not spoil the sum of
  // the two live ones.
  managed.managed_families = managed_families::Families{{family(1, false), family(2, false), family(3, true)}, 0, {}};
  state.records = {managed};
  telemetry.processes[1] = AdmissionProcessMemory{{std::nullopt, 10, 100}, false};
  telemetry.processes[2] = AdmissionProcessMemory{{std::nullopt, std::nullopt, 50}, false};
  const ReservationRequest request = claim_request(1024, 2048);
  auto observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  // 100 + 50 bytes from the two live families. The commit figure stays absent because they do not
  // both supply one, and a partial sum would look complete.
  EXPECT_EQ(observation.process_memory.at(managed.id).snapshot.physical_bytes, 150u);
  EXPECT_FALSE(observation.process_memory.at(managed.id).snapshot.private_commit_bytes);

  // A live family without an answer removes the whole entry. The 100 bytes of the other family are
  // not reported as if they were the total.
  telemetry.processes.erase(2);
  observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  EXPECT_FALSE(observation.process_memory.contains(managed.id));
}

TEST(CapacityOutcome, RefusesWithTheLiveRamFigures) {
  ScriptedTelemetry telemetry;
  telemetry.readings = {host_reading(32768, 12000)};
  AdmissionState state;
  ReservationRecord other = claim_record(1, 4096, 6000);
  state.records = {other};
  // 1639 reserve + 6000 outstanding + 5000 candidate = 12639 > 12000.
  const ReservationRequest request = claim_request(4096, 5000);
  const auto observation = capture_memory_observation_for_request(state, request, telemetry, std::nullopt).value();
  // The opening reading alone does not settle this case: 1639 + 5000 = 6639 fits in 12000, and
  // only the other record's outstanding 6000 tips it. The processes therefore have to be looked
  // at.
  EXPECT_FALSE(observation.opening_only);
  const auto growth = requested_claim_growth(state.records, request).value();
  EXPECT_EQ(refusal(dynamic_capacity_outcome(state.records, request, observation, growth)),
            "live RAM: required at least 12639 MiB, available 12000 MiB");
  // Without the other record it fits: 1639 + 5000 <= 12000 and 5000 + 2295 <= 12000.
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, growth)), "admitted");
}

TEST(CapacityOutcome, OpeningOnlyObservations) {
  ScriptedTelemetry telemetry;
  telemetry.readings = {host_reading(32768, 3000)};
  const ReservationRequest request = claim_request(4096, 5000);
  auto observation = capture_memory_observation_for_request({}, request, telemetry, std::nullopt).value();
  // No process reading could help here. Reserve and candidate alone need 6639 MiB, more than the
  // 3000 available, so the refusal is certain from the host alone.
  EXPECT_TRUE(observation.opening_only);
  EXPECT_EQ(telemetry.host_calls, 2u);  // opening and closing, no process reading
  auto growth = requested_claim_growth({}, request).value();
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, growth)),
            "live RAM: required at least 6639 MiB, available 3000 MiB");

  // Critical pressure settles the matter in the same way, although 30000 MiB are available.
  telemetry.readings = {host_reading(32768, 30000, HostMemoryPressure::Critical)};
  observation = capture_memory_observation_for_request({}, request, telemetry, std::nullopt).value();
  EXPECT_TRUE(observation.opening_only);
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, growth)),
            "host memory pressure is Critical; new compiler work cannot be admitted");
}

TEST(CapacityOutcome, PressureComesBeforeTheNoGrowthAnswer) {
  // Critical pressure, only the commit grows, no commit telemetry: pressure, not "unavailable".
  AdmissionMemoryObservation observation;
  observation.host = host_reading(32768, 30000, HostMemoryPressure::Critical);
  const ReservationRequest request = claim_request(4096, 5000);
  // The growth figures are written by hand: no physical or operating growth, and a commit that
  // grows by 10 MiB. The host reading has no commit figure, so two refusals are possible and the
  // pressure has to win.
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, {5000, 0, 5000, 0, true, 10})),
            "host memory pressure is Critical; new compiler work cannot be admitted");
  observation.host->pressure = HostMemoryPressure::Normal;
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, {5000, 0, 5000, 0, true, 10})),
            "a complete fresh host-memory observation is unavailable");
  // The host still lacks a commit figure, but nothing grows any more, so the figure is not needed
  // and the request is admitted.
  EXPECT_EQ(refusal(dynamic_capacity_outcome({}, request, observation, {5000, 0, 5000, 0, false, 0})), "admitted");
}

TEST(CapacityOutcome, InvalidClaimsAreErrors) {
  AdmissionMemoryObservation observation;
  observation.host = host_reading(32768, 30000);
  ReservationRequest request = claim_request(4096, 5000);
  request.heap_target_mebibytes = 31000;  // above the structural ceiling of 30146
  EXPECT_EQ(
      dynamic_capacity_outcome({}, request, observation, {31000, 31000, 31000, 31000, false, 0}).error().text(),
      "build-memory admission rejected an invalid or unrepresentable claim: CandidateExceedsStructuralHeapCeiling "
      "{ candidate_heap_mebibytes: 31000, hard_heap_ceiling_mebibytes: 30146 }");
  request.heap_target_mebibytes.reset();
  EXPECT_EQ(dynamic_capacity_outcome({}, request, observation, {5000, 5000, 5000, 5000, false, 0}).error().text(),
            "claim-aware build-memory admission lost its heap target");
  // The heap target is still missing as well, yet the message names the host total: that one is
  // checked first.
  request.host_total_epoch_mebibytes.reset();
  EXPECT_EQ(dynamic_capacity_outcome({}, request, observation, {5000, 5000, 5000, 5000, false, 0}).error().text(),
            "claim-aware build-memory admission lost its host-total epoch");
}

TEST(CapacityOutcome, DescriptionsOfEveryRejection) {
  using R = AdmissionRejection;
  EXPECT_EQ(capacity_rejection_description(R::host_memory_pressure(HostMemoryPressure::Warning)),
            "host memory pressure is Warning; new compiler work cannot be admitted");
  // The factories take the available amount first and the required one second, while the text
  // gives them the other way round. Swapped arguments would compile and read as a plausible but
  // wrong refusal.
  EXPECT_EQ(capacity_rejection_description(R::insufficient_burst_backing_headroom(9000, 9295)),
            "full-peak backing (RAM plus qualified unused swap): required 9295 MiB, available 9000 MiB");
  EXPECT_EQ(capacity_rejection_description(R::insufficient_windows_commit_headroom(1, 2)),
            "Windows commit: required at least 2 MiB, available 1 MiB");
  EXPECT_EQ(capacity_rejection_description(R::invalid_input("x")), "invalid memory claim: InvalidInput(\"x\")");
}

TEST(CapacityOutcome, TotalReservedCapacity) {
  std::vector<ReservationRecord> records = {claim_record(1), legacy_record(2)};
  // The claim record counts with its predicted 3072 and the legacy record with 1024, so both kinds
  // enter one total.
  EXPECT_EQ(total_reserved_capacity_mebibytes(records).value(), 3072u + 1024u);
  // Adding 1024 to the largest 64-bit value would wrap round to 1023, a small total that would
  // make a full host look almost empty. The sum has to fail instead.
  records[0].predicted_physical_claim_mebibytes = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(total_reserved_capacity_mebibytes(records).error().text(),
            "durable build-memory predicted reservation total overflowed");
}

}  // namespace
}  // namespace velmora::build_memory_admission
