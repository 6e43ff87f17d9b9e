/*
 * Checks the path from registry text to accepted state: read_admission_state parses JSON,
 * validate_state applies the rules between fields and records, and decode_state runs both. The
 * reader tests splice changes into one complete record text and compare the parser's error. The
 * validation tests start from records that pass, make one edit and compare the exact refusal, so a
 * new rule or a changed order of checks can shift which message appears. The remaining tests cover
 * managed families, summed disk claims, the compiler target document and path checks.
 */
#include <fmt/format.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_admission/validation.hpp"
#include "json/decode.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;

// A record document with every key, the optional ones null, and `extra` spliced in.
std::string full_record_json(std::string_view extra = "", bool with_owner = true) {
  // Doubled braces are literal JSON braces. With with_owner false the owner key goes together with
  // its comma, so the text stays valid JSON and only the missing field can be at fault. The extra
  // text lands directly after the number 5 and so has to bring its own leading comma.
  return fmt::format(R"({{
  "id": "{}", "target_mebibytes": 1024, "admission_budget_mebibytes": 8192,
  "heap_target_mebibytes": null, "predicted_physical_claim_mebibytes": null,
  "operating_physical_claim_mebibytes": null, "predicted_windows_commit_claim_mebibytes": null,
  "profile_digest": "{}", "project_root": "/p", {}
  "preparation_owner": null, "preparation_fallback_target_mebibytes": null,
  "preparation_fallback_claim": null, "supervised_process_group": null, "managed_families": null,
  "phase": "prepared", "compiler": null, "created_at_unix_ms": 5{}
}})",
                     uuid(1), digest(1),
                     with_owner ? fmt::format(R"("owner": {{"pid": 7, "process_instance_id": "{}"}},)", digest(2)) : "",
                     extra);
}

// The records text goes between the brackets as it is: several records are joined by a comma, and
// passing "[]" puts an array where a record belongs.
std::string document(std::string_view records) {
  return fmt::format(R"({{"schema_version": "build_memory_admission.v1", "records": [{}]}})", records);
}

// EXPECT_FALSE does not stop the helper, so text that reads after all yields an empty string,
// which then also fails the caller's prefix match. The result is the inner JSON error's own text.
std::string reader_error(std::string_view text) {
  auto read = read_admission_state(text);
  EXPECT_FALSE(read);
  return read ? std::string() : read.error().as<VelmoraError::Json>()->error.text();
}

TEST(RegistryReader, ReadsEveryKeyWithNullOptionalsAndNamesAMissingOne) {
  auto state = read_admission_state(document(full_record_json()));
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->records.size(), 1u);
  const ReservationRecord& r = state->records[0];
  EXPECT_EQ(r.owner, (ProcessBinding{7, digest(2)}));
  // The four optionals are joined by "or", so a single one holding a value fails the check. An
  // explicit null has to read as no value.
  EXPECT_FALSE(r.preparation_owner || r.heap_target_mebibytes || r.managed_families || r.compiler);
  EXPECT_EQ(r.phase, ReservationPhase::Prepared);
  EXPECT_EQ(r.created_at_unix_ms, 5u);

  // Only the start is compared because the message goes on with the position in the text.
  EXPECT_THAT(reader_error(document(full_record_json("", false))),
              ::testing::StartsWith("missing field `owner` at line"));
}

TEST(RegistryReader, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // The unknown-field message lists the accepted keys in this order, so adding, renaming or moving
  // a record key in the reader means changing this list too.
  const std::string record_keys =
      "one of `id`, `target_mebibytes`, `admission_budget_mebibytes`, `heap_target_mebibytes`, "
      "`predicted_physical_claim_mebibytes`, `operating_physical_claim_mebibytes`, "
      "`predicted_windows_commit_claim_mebibytes`, `profile_digest`, `project_root`, `owner`, `preparation_owner`, "
      "`preparation_fallback_target_mebibytes`, `preparation_fallback_claim`, `supervised_process_group`, "
      "`managed_families`, `phase`, `compiler`, `created_at_unix_ms`";
  // Replaces the first match only. The searched text must occur in the document exactly, spaces
  // included, because replace throws std::out_of_range when find returns npos.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = document(full_record_json());
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each text departs from the valid document in one place. The pid 4294967296 is 2^32, one above
  // the largest u32, and must be reported rather than wrapped to 0. In the last case the
  // replacement closes a first id and opens a second, giving "id": "U", "id": "U": a repeated key
  // is refused even when both values agree.
  const Case cases[] = {
      {document(full_record_json(R"(, "later_key": 1)")), "unknown field `later_key`, expected " + record_keys + " at"},
      {with(R"("phase": "prepared")", R"("phase": "Prepared")"),
       "unknown variant `Prepared`, expected `prepared` or `bound` at"},
      {with(R"("pid": 7)", R"("pid": 4294967296)"), "invalid value: integer `4294967296`, expected u32 at"},
      {with(R"("pid": 7)", R"("pid": -7)"), "invalid value: integer `-7`, expected u32 at"},
      {with(R"("created_at_unix_ms": 5)", R"("created_at_unix_ms": 1.5)"),
       "invalid type: floating point `1.5`, expected u64 at"},
      {with(R"("owner": {"pid": 7,)", R"("owner": {"pid": 7, "extra": 1,)"),
       "unknown field `extra`, expected `pid` or `process_instance_id` at"},
      {document("[]"), "invalid type: sequence, expected struct ReservationRecord at"},
      {R"({"schema_version": "build_memory_admission.v1"})", "missing field `records` at"},
      {with(R"("id": ")", R"("id": ")" + uuid(1) + R"(", "id": ")"), "duplicate field `id` at"},
  };
  // The document is printed on failure, since the cases share one assertion and the prefix alone
  // may not tell which text was read.
  for (const Case& c : cases) EXPECT_THAT(reader_error(c.text), ::testing::StartsWith(c.error_prefix)) << c.text;
}

TEST(RegistryReader, NestedRecordsAndTheirTypes) {
  // The session id is inserted as raw JSON text, so a caller can pass a negative number.
  const auto group = [](std::string_view session) {
    return fmt::format(
        R"({{"leader": {{"pid": 9, "process_instance_id": "x"}}, "session_id": {}, "process_group_id": 9}})", session);
  };
  auto state = read_admission_state(
      document(full_record_json(fmt::format(R"(, "ignored_by_position": null)"))));  // unknown even when null
  EXPECT_FALSE(state);

  // session id -1 reads (validation refuses it later); pid 4294967295 reads.
  std::string text = document(full_record_json());
  // 32 is the length of the searched text, from the opening quote of the key through null. A
  // different key or spacing needs a new count, or the replacement leaves a broken document.
  text.replace(text.find(R"("supervised_process_group": null)"), 32,
               std::string(R"("supervised_process_group": )") + group("-1"));
  // The first match is the owner's pid, because the group's leader has pid 9. The value 4294967295
  // is 2^32 - 1, the largest that u32 can hold.
  text.replace(text.find(R"("pid": 7)"), 8, R"("pid": 4294967295)");
  state = read_admission_state(text);
  ASSERT_TRUE(state) << state.error().text();
  // The reader checks only that the number fits its type; whether it makes sense as a session is
  // left to validation.
  EXPECT_EQ(state->records[0].supervised_process_group->session_id, -1);
  EXPECT_EQ(state->records[0].owner.pid, 4294967295u);

  // Builds a document with one managed family and a disk claim. Both arguments are raw JSON text,
  // so wrong lengths and wrong types can be put in. The format arguments follow the order of the
  // placeholders, which puts filesystem_id last.
  const auto families = [&](std::string_view filesystem_id, std::string_view terminal) {
    std::string t = document(full_record_json());
    const std::string value = fmt::format(
        R"({{"entries": [{{"attempt": 0, "group": {}, "terminal": {}}}], "closed_unbound": 0,
            "disk": {{"volume": {{"device": 1, "filesystem_id": {}, "block_bytes": 4096}}, "bytes": 1}}}})",
        group("9"), terminal, filesystem_id);
    // 24 is the length of the searched text, key and null together.
    t.replace(t.find(R"("managed_families": null)"), 24, std::string(R"("managed_families": )") + value);
    return t;
  };
  state = read_admission_state(families("[0, 5]", "true"));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->records[0].managed_families->disk->volume.filesystem_id, (std::array<std::int32_t, 2>{0, 5}));
  // The filesystem id is a fixed pair. A shorter or longer array is refused with its actual
  // length, neither padded nor cut.
  EXPECT_THAT(reader_error(families("[1]", "true")), ::testing::StartsWith("invalid length 1, expected"));
  EXPECT_THAT(reader_error(families("[1, 2, 3]", "true")), ::testing::StartsWith("invalid length 3, expected"));
  // Nothing is converted to a boolean: the number 0 and the string "false" are both refused.
  EXPECT_THAT(reader_error(families("[1, 2]", "0")),
              ::testing::StartsWith("invalid type: integer `0`, expected a boolean"));
  EXPECT_THAT(reader_error(families("[1, 2]", "\"false\"")), ::testing::StartsWith("invalid type: string \"false\""));
}

TEST(RegistryReader, DuplicateIdsReadAndAreRefusedByValidation) {
  // The same record twice gives equal ids. The reader looks at each record by itself and returns
  // both; only decode_state, which validates after reading, sees the clash.
  const std::string text = document(full_record_json() + "," + full_record_json());
  auto state = read_admission_state(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->records.size(), 2u);
  EXPECT_EQ(decode_state(text).error().text(),
            "build-memory admission registry contains an invalid or duplicate reservation id and was preserved");
}

TEST(RegistryReader, WriterAndReaderAgreeAndTheEmptyRegistryHasItsExactForm) {
  // Compared byte for byte: two-space indentation, an empty array on one line and a final newline.
  // A change in any of these changes the file on disk.
  EXPECT_EQ(encode_admission_state(AdmissionState{}),
            "{\n  \"schema_version\": \"build_memory_admission.v1\",\n  \"records\": []\n}\n");
  AdmissionState state;
  state.records.push_back(claim_record(1));
  ReservationRecord full = claim_record(2);
  full.operating_physical_claim_mebibytes = 3072;
  // Attempt 3 has a family that is not terminal, while 0b101 marks attempts 0 and 2 as closed
  // without one. The attempts do not overlap, which validation demands. The -2 shows that a
  // negative filesystem id part survives the round trip.
  full.managed_families = managed_families::Families{
      {{3, {binding(77, 3), 77, 77}, false}}, 0b101, managed_disk::Claim{{{1, -2}, 9, 4096}, 10}};
  state.records.push_back(full);
  const std::string text = encode_admission_state(state);
  // Pretty printing also breaks up the inner array, so its first number starts on a new line.
  EXPECT_NE(text.find("\"filesystem_id\": [\n"), std::string::npos);
  // An optional without a value leaves its key out of the text, while the reader also accepts the
  // key with null. The comparison below shows that leaving it out loses nothing.
  EXPECT_EQ(text.find("null"), std::string::npos);
  auto back = read_admission_state(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, state);
  EXPECT_TRUE(validate_state(state)) << validate_state(state).error().text();
}

TEST(RegistryReader, EmptyFileIsInvalidAndAbsenceIsTheEmptyRegistry) {
  // No text at all stands for a registry not yet written and gives the default state. An empty
  // string is a file that exists without valid JSON, and is an error.
  EXPECT_EQ(decode_state(std::nullopt).value(), AdmissionState{});
  EXPECT_THAT(decode_state(std::string()).error().text(),
              ::testing::StartsWith("build-memory admission registry is invalid and was preserved: "));
  // The whole text has to be one document. After the closing brace a further character such as x
  // is refused, while spaces, tabs and newlines are accepted.
  EXPECT_THAT(decode_state(encode_admission_state({}) + "x").error().text(),
              ::testing::StartsWith("build-memory admission registry is invalid and was preserved: "));
  EXPECT_TRUE(decode_state(encode_admission_state({}) + " \n\t"));
}

TEST(ActiveCompilerTarget, RoundTripsAndRefusesUnknownKeys) {
  // The values follow the order of the struct's fields, which is also the key order of the
  // expected text below: each pid is followed by its instance digest.
  ActiveCompilerMemoryTarget target{"/p", digest(1), 10, digest(2), 11, digest(3), 6000, 4096};
  const auto json = active_compiler_memory_target_json(target);
  const std::string text = fmt::format(
      R"({{"project_root":"/p","profile_digest":"{}","broker_pid":10,"broker_instance":"{}","compiler_pid":11,)"
      R"("compiler_instance":"{}","full_claim_mebibytes":6000,"largest_heap_mebibytes":4096}})",
      digest(1), digest(2), digest(3));
  // The comparison covers key order as well. A plain nlohmann::json object would sort its keys and
  // put broker_instance first, so the writer has to keep insertion order.
  EXPECT_EQ(json.dump(), text);
  auto back = json::read_document(text, read_active_compiler_memory_target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, target);
  // Dropping the last character removes the closing brace, so that one more key can be added
  // before it is closed again.
  auto extra = json::read_document(text.substr(0, text.size() - 1) + R"(,"x":1})", read_active_compiler_memory_target);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().text(), ::testing::HasSubstr("unknown field `x`, expected one of `project_root`"));
}

// Validation: a valid registry with one edit, and the refusal it must give.
struct RuleCase {
  // Compared as the whole text, not as a prefix.
  std::string message;
  // Changes a fresh copy of the valid registry in place, so no edit sees the effect of another.
  std::function<void(AdmissionState&)> edit;
};

// The edits below rely on this order: index 0 is the claim-aware record with a heap and a
// predicted claim, index 1 the legacy record without them. Removing the heap from the first or
// adding a claim to the second makes either one incomplete.
AdmissionState two_records() {
  AdmissionState state;
  state.records = {claim_record(1), legacy_record(2)};
  return state;
}

TEST(RegistryValidation, EachRuleRefusesWithItsMessage) {
  const std::string preserved = " and was preserved";
  // An edit has to get past the checks that run before the one it aims at. Swapping id characters
  // 8 and 9 moves the first hyphen of the UUID, so its length and characters stay right while the
  // form is wrong. The long project root has 16385 characters, counting the slash.
  const std::vector<RuleCase> cases = {
      {"build-memory admission registry has an unsupported schema and was preserved",
       [](auto& s) { s.schema_version = "build_memory_admission.v2"; }},
      {"build-memory admission registry contains an invalid or duplicate reservation id and was preserved",
       [](auto& s) { s.records[0].id[0] = 'A'; }},
      {"build-memory admission registry contains an invalid or duplicate reservation id and was preserved",
       [](auto& s) { std::swap(s.records[0].id[8], s.records[0].id[9]); }},
      {"build-memory budget and target must both be non-zero MiB values",
       [](auto& s) { s.records[1].target_mebibytes = 0; }},
      {"build-memory target of 9000 MiB exceeds the caller-supplied host budget of 8192 MiB",
       [](auto& s) { s.records[1].target_mebibytes = 9000; }},
      {"build-memory admission registry contains a predicted claim smaller than its JVM heap and was preserved",
       [](auto& s) { s.records[0].predicted_windows_commit_claim_mebibytes = 2047; }},
      {"build-memory admission registry contains a zero predicted resource claim and was preserved",
       [](auto& s) { s.records[0].operating_physical_claim_mebibytes = 0; }},
      {"build-memory admission registry contains an incomplete claim-aware record and was preserved",
       [](auto& s) { s.records[1].predicted_windows_commit_claim_mebibytes = 2048; }},
      {"build-memory admission registry contains an incomplete claim-aware record and was preserved",
       [](auto& s) { s.records[0].heap_target_mebibytes.reset(); }},
      {"build-memory admission registry contains an operating physical claim larger than its complete physical "
       "claim and was preserved",
       [](auto& s) { s.records[0].operating_physical_claim_mebibytes = 3073; }},
      {"durable build-memory profile digest must be an exact lowercase SHA-256 digest",
       [](auto& s) { s.records[0].profile_digest[63] = 'F'; }},
      {"build-memory admission registry contains an invalid canonical project root and was preserved",
       [](auto& s) { s.records[0].project_root = "relative"; }},
      {"build-memory admission registry contains an invalid canonical project root and was preserved",
       [](auto& s) { s.records[0].project_root = "/" + std::string(16384, 'a'); }},
      {"build-memory admission registry contains duplicate records for one canonical project/profile and was "
       "preserved",
       [](auto& s) {
         // Root and profile are copied together because the pair is what must be unique. The ids
         // still differ, so the earlier check for duplicate ids does not fire.
         s.records[1].project_root = s.records[0].project_root;
         s.records[1].profile_digest = s.records[0].profile_digest;
       }},
      {"build-memory process binding requires a non-zero PID", [](auto& s) { s.records[1].owner.pid = 0; }},
      {"build-memory process instance id must be an exact lowercase SHA-256 digest",
       [](auto& s) { s.records[1].owner.process_instance_id[0] = 'A'; }},
      {"build-memory admission registry contains an invalid phase shape and was preserved",
       [](auto& s) { s.records[1].phase = ReservationPhase::Bound; }},
      {"build-memory admission registry contains an invalid phase shape and was preserved",
       [](auto& s) { s.records[1].preparation_fallback_target_mebibytes = 512; }},
      {"build-memory admission registry contains an invalid replacement preparation shape and was preserved",
       [](auto& s) {
         // Phase and compiler are made to agree first; otherwise the phase check would answer, as
         // it does in the two cases above.
         s.records[1].phase = ReservationPhase::Bound;
         s.records[1].compiler = binding(50, 50);
         s.records[1].preparation_fallback_target_mebibytes = 512;
       }},
      {"build-memory admission registry contains an invalid replacement preparation shape and was preserved",
       [](auto& s) {
         s.records[0].phase = ReservationPhase::Bound;
         s.records[0].compiler = binding(50, 50);
         s.records[0].preparation_fallback_target_mebibytes = 512;  // claim-aware without a fallback claim
       }},
      {"build-memory admission registry contains a partial legacy replacement fallback and was preserved",
       [](auto& s) {
         // Unlike the earlier legacy case, this one also has a preparation owner and a fallback
         // claim. The claim gives only its first and last values and leaves the three between
         // empty, which moves the refusal to the partial fallback.
         s.records[1].phase = ReservationPhase::Bound;
         s.records[1].compiler = binding(50, 50);
         s.records[1].preparation_owner = binding(51, 51);
         s.records[1].preparation_fallback_target_mebibytes = 512;
         s.records[1].preparation_fallback_claim = ReservationClaimSnapshot{8192, {}, {}, {}, 600};
       }},
      {"build-memory admission registry contains an invalid supervised process-group shape and was preserved",
       [](auto& s) {
         // The pid and both group ids match the shape that ValidShapes accepts, but the leader has
         // another instance id. The leader must be the same process as the owner, not merely one
         // with its pid.
         s.records[0].supervised_process_group = {binding(1001, 99), 1001, 1001};
       }},
      {"supervised build-memory identity must be one private session and process group led by the exact owner PID",
       [](auto& s) {
         // The leader is right, but session 1 differs from group 1001. Both must equal the
         // leader's pid.
         s.records[0].supervised_process_group = {s.records[0].owner, 1, 1001};
       }},
      {"supervised build-memory leader PID exceeds the native identifier range",
       [](auto& s) {
         // 2147483648 is 2^31, one more than a signed 32-bit process id can hold, though it fits
         // the unsigned pid field. Owner, preparation owner and leader are changed together so
         // that they still name one process.
         s.records[0].owner.pid = 2147483648u;
         s.records[0].preparation_owner = s.records[0].owner;
         s.records[0].supervised_process_group = {s.records[0].owner, -1, -1};
       }},
      {"managed memory family overlaps another durable workload",
       [](auto& s) {
         // The family is not terminal and has pid 1002, which collides with the other record.
         // ValidShapes has a family that may share a pid because it is terminal.
         s.records[0].managed_families =
             managed_families::Families{{{0, {binding(1002, 9), 1002, 1002}, false}}, 0, {}};
       }},
      {"durable build-memory reservation total overflowed",
       [](auto& s) {
         // Each value is 2^63, which fits, but two of them make 2^64, one past the largest 64-bit
         // value. Budget equals target, so the rule that a target may not exceed its budget still
         // holds.
         for (auto& r : s.records)
           r.admission_budget_mebibytes = r.target_mebibytes = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
         // The heap rises with the target and the physical claim with the heap, so neither
         // per-record rule answers before the sum is taken.
         s.records[0].heap_target_mebibytes = s.records[0].predicted_physical_claim_mebibytes =
             s.records[0].target_mebibytes;
       }},
  };
  // Without a valid starting point a case could be refused for something its edit did not cause.
  ASSERT_TRUE(validate_state(two_records()));
  for (const RuleCase& c : cases) {
    AdmissionState state = two_records();
    c.edit(state);
    const Status result = validate_state(state);
    // Stops here if the edit was accepted, because the next line needs an error to read.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().text(), c.message);
  }
}

TEST(RegistryValidation, ValidShapes) {
  AdmissionState state = two_records();
  // A supervised group led by the owner; a bound broker record pinned for a replacement.
  state.records[0].supervised_process_group = {state.records[0].owner, 1001, 1001};
  // A claim-aware record that is bound needs its compiler, and a fallback target needs the
  // fallback claim beside it. Leaving the claim out is refused in the test above.
  ReservationRecord pinned = claim_record(3);
  pinned.phase = ReservationPhase::Bound;
  pinned.compiler = binding(60, 60);
  pinned.preparation_fallback_target_mebibytes = 2048;
  pinned.preparation_fallback_claim = ReservationClaimSnapshot{8192, 2048, 3072, {}, {}};
  state.records.push_back(pinned);
  // Two owners with one pid are fine; a terminal family may share a pid.
  ReservationRecord managed = claim_record(4);
  // The pid is changed before the owner is copied to preparation_owner. In the other order the two
  // would differ, which a record with managed families may not have.
  managed.owner.pid = state.records[1].owner.pid;
  managed.preparation_owner = managed.owner;
  managed.managed_families = managed_families::Families{{{0, {binding(1003, 9), 1003, 1003}, true}}, 0, {}};
  state.records.push_back(managed);
  EXPECT_TRUE(validate_state(state)) << validate_state(state).error().text();
}

TEST(RegistryValidation, RecordBound) {
  AdmissionState state;
  // The index gives each record its own id, so the count is the only limit being tested. Numbers 0
  // to 4095 make 4096 records, which pass; one more is refused.
  for (std::uint64_t i = 0; i < 4096; ++i) state.records.push_back(legacy_record(i));
  EXPECT_TRUE(validate_state(state));
  state.records.push_back(legacy_record(4096));
  EXPECT_EQ(validate_state(state).error().text(),
            "build-memory admission registry exceeds its record bound and was preserved");
}

// Managed families: a managed record of its own and one edit of its families.
TEST(ManagedFamilies, Rules) {
  // Session and process group both equal the leader's pid, as for a process that leads its own
  // session. The casts are needed because these ids are signed while the pid is not.
  const auto family = [](std::uint64_t attempt, std::uint32_t pid, bool terminal = true) {
    return managed_families::Family{
        attempt, {binding(pid, pid), static_cast<std::int32_t>(pid), static_cast<std::int32_t>(pid)}, terminal};
  };
  // Calls the families' own validate with the record that holds them, leaving out the
  // registry-wide checks. The edit can change either the families or the fields they are compared
  // with.
  const auto check = [&](const std::function<void(ReservationRecord&)>& edit) {
    ReservationRecord r = claim_record(1);
    r.managed_families = managed_families::Families{};
    edit(r);
    return r.managed_families->validate(r);
  };
  const std::string shape = "invalid managed build-memory claim shape";
  const std::string family_error = "invalid or duplicate managed build-memory family";
  const std::string disk_error = "invalid managed staging disk claim";

  // The upper limit: 64 families, attempts 0 to 63, each with its own pid.
  EXPECT_TRUE(check([&](auto& r) {
    for (std::uint32_t i = 0; i < 64; ++i) r.managed_families->entries.push_back(family(i, 5000 + i));
  }));
  EXPECT_EQ(check([&](auto& r) {
              for (std::uint32_t i = 0; i < 63; ++i) r.managed_families->entries.push_back(family(i, 5000 + i));
              // Sets bits 62 and 63. With 63 families that makes 65 attempts, one too many. Bit 62
              // also repeats the family of attempt 62, yet the shape error is expected, so the
              // count has to be checked before the overlap.
              r.managed_families->closed_unbound = std::uint64_t{3} << 62;
            })
                .error()
                .text(),
            shape);
  // Attempt numbers end at 63, the last bit of the 64-bit closed_unbound mask, so 64 is refused
  // even as the only entry.
  EXPECT_TRUE(check([&](auto& r) { r.managed_families->entries = {family(63, 5000)}; }));
  EXPECT_EQ(check([&](auto& r) { r.managed_families->entries = {family(64, 5000)}; }).error().text(), family_error);
  // Two attempts may not share a pid, even though both families are terminal.
  EXPECT_EQ(check([&](auto& r) {
              r.managed_families->entries = {family(1, 5000), family(2, 5000)};
            })
                .error()
                .text(),
            family_error);
  // Here the pids differ and the attempt number repeats.
  EXPECT_EQ(check([&](auto& r) {
              r.managed_families->entries = {family(1, 5000, false), family(1, 5001)};
            })
                .error()
                .text(),
            family_error);
  EXPECT_EQ(check([&](auto& r) {
              r.managed_families->entries = {family(2, 5000)};
              // 0b100 is bit 2, so attempt 2 would be both bound to a family and closed without
              // one.
              r.managed_families->closed_unbound = 0b100;
            })
                .error()
                .text(),
            family_error);
  // A family is separate from the process that owns the record, so it may not use the owner's pid.
  EXPECT_EQ(check([&](auto& r) { r.managed_families->entries = {family(2, r.owner.pid)}; }).error().text(),
            family_error);
  // With managed families 3000 is refused as a bad shape, though it lies below the 3072 accepted
  // next. The general rule only refuses an operating claim above the physical one.
  EXPECT_EQ(check([](auto& r) { r.operating_physical_claim_mebibytes = 3000; }).error().text(), shape);
  EXPECT_TRUE(check([](auto& r) { r.operating_physical_claim_mebibytes = 3072; }));
  // The preparation owner must be the record's owner once the record has managed families.
  EXPECT_EQ(check([](auto& r) { r.preparation_owner = binding(1, 1); }).error().text(), shape);

  // Varies only the filesystem id and the block size. The claim stays at 100 bytes, which shows
  // that it need not be a multiple of the block size.
  const auto disk = [&](std::array<std::int32_t, 2> filesystem_id, std::uint64_t block) {
    return check([&](auto& r) { r.managed_families->disk = managed_disk::Claim{{filesystem_id, 1, block}, 100}; });
  };
  // One half of the filesystem id may be zero; both halves zero are refused.
  EXPECT_TRUE(disk({0, 5}, 4096));
  EXPECT_EQ(disk({0, 0}, 4096).error().text(), disk_error);
  // 256 is a power of two, so it is refused for being too small. 3000 is larger but not a power of
  // two, whereas 1048576, which is 2^20, passes.
  EXPECT_EQ(disk({1, 5}, 256).error().text(), disk_error);
  EXPECT_EQ(disk({1, 5}, 3000).error().text(), disk_error);
  EXPECT_TRUE(disk({1, 5}, 1048576));
}

TEST(ManagedDisk, TotalClaimedBytes) {
  std::vector<ReservationRecord> records = {claim_record(1), claim_record(2), legacy_record(3)};
  // Records without a disk claim add nothing, so the sum starts at 0 instead of failing.
  EXPECT_EQ(managed_disk::total_claimed_bytes(records).value(), 0u);
  for (int i = 0; i < 2; ++i) {
    // Two claims of 2^63 bytes each add up to 2^64, which must be reported and not wrapped to 0.
    records[i].managed_families = managed_families::Families{
        {}, 0, managed_disk::Claim{{{1, 1}, 1, 4096}, std::numeric_limits<std::uint64_t>::max() / 2 + 1}};
  }
  EXPECT_EQ(managed_disk::total_claimed_bytes(records).error().text(), "managed staging disk sum overflow");
  // The sum is now 7 + 5 = 12; the legacy record has no claim.
  records[1].managed_families->disk->bytes = 5;
  records[0].managed_families->disk->bytes = 7;
  EXPECT_EQ(managed_disk::total_claimed_bytes(records).value(), 12u);
}

TEST(FieldValidation, CanonicalProjectRootAndMarkers) {
  velmora::testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Both the symlink and the trailing dot are resolved. The expected value is made canonical too,
  // since the temporary directory may itself lie behind a symlink.
  EXPECT_EQ(canonical_project_root(dir / "link" / ".").value(), std::filesystem::canonical(dir / "real"));
  EXPECT_EQ(canonical_project_root("relative").error().text(), "build-memory admission project root must be absolute");
  EXPECT_TRUE(canonical_project_root(dir / "missing").error().is<VelmoraError::Io>());
  velmora::testing::write_file(dir / "file", "x");
  // The message names the resolved path, not the path as it was passed in.
  EXPECT_EQ(canonical_project_root(dir / "file").error().text(),
            fmt::format("build-memory admission project root `{}` is not a directory",
                        std::filesystem::canonical(dir / "file").string()));
  // A cancellation marker is optional, but one that is given must be absolute.
  EXPECT_TRUE(validate_cancellation_path(std::nullopt));
  EXPECT_EQ(validate_cancellation_path(std::filesystem::path("cancel")).error().text(),
            "build-memory admission cancellation marker must be an absolute path");
}

}  // namespace
}  // namespace velmora::build_memory_admission
