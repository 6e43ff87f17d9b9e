/*
 * Checks the evidence item that carries a process instance id, from the function that builds it to
 * the one that reads it back, and the start time windows kept per pid. The reader is strict,
 * because an id that is doubtful in form, strength or number must count as no id.
 */
#include "process_scan/instance_evidence.hpp"

#include <limits>

#include "process_scan/instance_id.hpp"

namespace velmora::process_scan {
namespace {

// Made from the same pid and raw identity that the builder test passes in, so the two must agree.
const std::string kId = opaque_process_instance_id(1234, "linux:boot:42");

// Defaults to strong, the one strength the reader accepts here.
ProcessScanEvidence instance(std::string source, ProcessEvidenceStrength strength = ProcessEvidenceStrength::strong) {
  return {"process_instance_id", strength, std::move(source)};
}

TEST(ProcessEntryInstanceId, TakesOnlyOneStrongLowerCaseId) {
  // The first and the last of the 64 digits become upper case, so the refusal holds although the
  // characters are still valid hex digits.
  std::string upper = kId;
  upper[0] = 'A';
  upper[63] = 'F';
  const ProcessScanEvidence other{"project_root", ProcessEvidenceStrength::strong, "argv"};
  struct Case {
    const char* name;
    std::vector<ProcessScanEvidence> evidence;
    std::optional<std::string> expected;
  };
  // Blanks around the id are trimmed, but one inside is refused: 32 digits, a space and 31 digits
  // still make 64 characters, so the length alone would not catch it. Two items give nothing, even
  // if they are equal or the second is broken, so the reader does not pick the valid one.
  const std::vector<Case> cases = {
      {"none", {other}, std::nullopt},
      {"after other evidence", {other, instance(kId)}, kId},
      {"trimmed", {instance(" \t" + kId + "\n")}, kId},
      {"twice, even equal", {instance(kId), other, instance(kId)}, std::nullopt},
      {"twice, second broken", {instance(kId), instance("x")}, std::nullopt},
      {"medium strength", {instance(kId, ProcessEvidenceStrength::medium)}, std::nullopt},
      {"upper case", {instance(upper)}, std::nullopt},
      {"63 digits", {instance(kId.substr(1))}, std::nullopt},
      {"65 digits", {instance(kId + "0")}, std::nullopt},
      {"not hex", {instance(std::string(63, 'a') + "g")}, std::nullopt},
      {"inner space", {instance(kId.substr(0, 32) + " " + kId.substr(33))}, std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessScanEntry entry;
    entry.evidence = c.evidence;
    EXPECT_EQ(process_entry_instance_id(entry), c.expected) << c.name;
  }
}

// Studio and server entries need high confidence before an id is attached, while the two helper
// kinds get one from medium on. Low never yields an id in this table.
TEST(ProcessInstanceEvidence, FollowsKindConfidenceAndIdentity) {
  using K = ProcessScanKind;
  using C = ProcessScanConfidence;
  const std::optional<std::string> raw = "linux:boot:42";
  struct Case {
    K kind;
    C confidence;
    bool produced;
  };
  const std::vector<Case> cases = {
      {K::zedorizid_studio, C::high, true},    {K::zedorizid_studio, C::medium, false},
      {K::zedorizid_studio, C::low, false},    {K::zedorizid_server, C::high, true},
      {K::zedorizid_server, C::medium, false}, {K::ide_build_helper, C::high, true},
      {K::ide_build_helper, C::medium, true},  {K::ide_build_helper, C::low, false},
      {K::server_helper, C::medium, true},     {K::server_helper, C::low, false},
  };
  for (const auto& c : cases) {
    const auto evidence = process_instance_evidence(c.kind, c.confidence, 1234, raw);
    ASSERT_EQ(evidence.has_value(), c.produced) << to_text(c.kind) << " " << to_text(c.confidence);
    if (evidence) {
      // Compares name, strength and source together, so the id must also come out as strong.
      EXPECT_EQ(*evidence, instance(kId));
    }
  }
  // Without a raw identity there is nothing to digest, so even high confidence produces no
  // evidence.
  EXPECT_FALSE(process_instance_evidence(K::zedorizid_server, C::high, 1234, std::nullopt));

  // What the builder writes, the reader takes back.
  ProcessScanEntry entry;
  entry.evidence.push_back(*process_instance_evidence(K::server_helper, C::high, 1234, raw));
  EXPECT_EQ(process_entry_instance_id(entry), kId);
}

// A known start is widened by 1000 ms on each side: 5000 becomes 4000 to 6000. Both ends stop at
// the range of the type instead of wrapping, so 400 gives 0 to 1400, and max - 10 ends at max.
TEST(ProcessStartEvidence, WidensKnownStartsOrTakesOverrides) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Pid 4 is listed without a start and pid 5 is not listed at all; both must give no window.
  const std::map<std::uint32_t, std::optional<std::uint64_t>> starts = {
      {1, 5'000}, {2, 400}, {3, max - 10}, {4, std::nullopt}};
  EXPECT_EQ(process_start_evidence(1, starts), (ProcessStartWindow{4'000, 6'000}));
  EXPECT_EQ(process_start_evidence(2, starts), (ProcessStartWindow{0, 1'400}));
  EXPECT_EQ(process_start_evidence(3, starts), (ProcessStartWindow{max - 1'010, max}));
  EXPECT_FALSE(process_start_evidence(4, starts));
  EXPECT_FALSE(process_start_evidence(5, starts));

  // An override is returned as it stands, 10 to 20, without widening.
  const std::map<std::uint32_t, ProcessStartWindow> overrides = {{4, {10, 20}}};
  EXPECT_EQ(process_start_evidence(4, starts, &overrides), (ProcessStartWindow{10, 20}));
  EXPECT_FALSE(process_start_evidence(1, starts, &overrides));  // the override map alone decides
}

}  // namespace
}  // namespace velmora::process_scan
