/*
 * Pins the JSON form of build requests, build outcomes and write states by decoding literal texts
 * and comparing the encoded text exactly. Changing a key's name, its position or its default
 * breaks these tests. Absent values are treated differently by the two records: a request writes
 * null for a missing path, whereas a failed outcome leaves out a missing memory failure kind.
 * Refused texts are matched by a part of the message, so the wording around it may vary.
 */
#include "jps_records/build_records.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/parse.hpp"

namespace velmora::headless_jps {
namespace {

// Parses and decodes in one step, so the tests meet malformed text and refused fields through the
// same Result.
Result<HeadlessJpsBuildRequest> request_of(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return decode_build_request(v); });
}
Result<HeadlessJpsBuildOutcome> outcome_of(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return decode_build_outcome(v); });
}

TEST(HeadlessJpsBuildRecords, RequestDefaultsKeyOrderAndRefusals) {
  // The unknown key "other" holds a nested object and is skipped whole. The keys left out take the
  // defaults checked below.
  const auto minimal = request_of(R"({"project_root":"/p","other":{"x":1},"application_name":"A","dry_run":false})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->ide_app_path);
  EXPECT_TRUE(minimal->block_build_on_low_memory);
  EXPECT_EQ(minimal->scope, HeadlessJpsBuildScope::Application);
  EXPECT_FALSE(minimal->ignore_gosu_fail_on_error);
  // Keys are written in the record's own order: the two absent paths appear as null between
  // application_name and dry_run, although the input had neither.
  EXPECT_EQ(*encode_build_request_text(*minimal),
            R"({"project_root":"/p","application_name":"A","ide_app_path":null,"cancel_file":null,"dry_run":false,)"
            R"("block_build_on_low_memory":true,"scope":"application","ignore_gosu_fail_on_error":false})");

  HeadlessJpsBuildRequest full = *minimal;
  full.cancel_file = "/c";
  full.scope = HeadlessJpsBuildScope::ApplicationIncludingOsgi;
  EXPECT_EQ(*request_of(*encode_build_request_text(full)), full);
  // The byte 0xfe can't occur in UTF-8, so this path has no JSON form. Encoding a request can fail
  // for that reason and returns a Result, unlike encoding an outcome, which gives the text
  // directly.
  full.ide_app_path = std::string("/ide\xfe");
  EXPECT_EQ(encode_build_request_text(full).error().text(), "path contains invalid UTF-8 characters");

  const struct {
    const char* text;
    const char* needle;
  } refused[] = {
      {R"({"project_root":"/p","application_name":"A"})", "missing field `dry_run`"},
      {R"({"project_root":"/p","application_name":"A","dry_run":true,"scope":"project","scope":"project"})",
       "duplicate field `scope`"},
      {R"({"project_root":"/p","application_name":"A","dry_run":true,"scope":"module"})",
       "unknown variant `module`, expected one of `project`, `project_rebuild`, `application`, "
       "`application_including_osgi`"},
  };
  // The duplicate row repeats the same value twice and is still refused, so a repeated key is an
  // error even without a conflict.
  for (const auto& row : refused) {
    const auto got = request_of(row.text);
    ASSERT_FALSE(got) << row.text;
    EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
  }
}

TEST(HeadlessJpsBuildRecords, OutcomeVariantsRoundTripWithTheirOwnKeys) {
  // The duration is 2^64 - 1, the largest unsigned 64-bit value. A detour through a double would
  // round it to 2^64, so the exact round trip shows that integers are kept as integers.
  const auto completed =
      outcome_of(R"({"outcome":"completed","stdout":"ok","duration_ms":18446744073709551615,"fs_event_ordinal":3,)"
                 R"("request_delivered":true})");
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->kind, HeadlessJpsBuildOutcome::Kind::Completed);
  EXPECT_EQ(completed->duration_ms, 18446744073709551615ull);
  // The key is missing in the input and reads as false; encoding then writes it out explicitly.
  EXPECT_FALSE(completed->clean_success);
  EXPECT_EQ(encode_build_outcome_text(*completed),
            R"({"outcome":"completed","stdout":"ok","duration_ms":18446744073709551615,"fs_event_ordinal":3,)"
            R"("request_delivered":true,"clean_success":false})");

  // The outcome key comes second here, so decoding can't depend on it being first. A null kind
  // reads as absent, and encoding moves outcome to the front and drops that key.
  const auto failed = outcome_of(R"({"reason":"r","outcome":"failed","stdout":"","request_delivered":false,)"
                                 R"("memory_failure_kind":null})");
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_FALSE(failed->memory_failure_kind);
  EXPECT_EQ(encode_build_outcome_text(*failed),
            R"({"outcome":"failed","reason":"r","stdout":"","request_delivered":false})");
  auto oom = *failed;
  oom.memory_failure_kind = build_memory_tuning::BuildMemoryFailureKind::GcOverhead;
  // A kind that is set must survive encoding and decoding, as the text above covers the absent
  // case alone.
  EXPECT_EQ(*outcome_of(encode_build_outcome_text(oom)), oom);
  // This variant has no stdout key, and request_delivered is written as false although the caller
  // gave just a reason.
  EXPECT_EQ(encode_build_outcome_text(HeadlessJpsBuildOutcome::unavailable("no")),
            R"({"outcome":"unavailable","reason":"no","request_delivered":false})");

  const struct {
    const char* text;
    const char* needle;
  } refused[] = {
      {R"({"outcome":"completed","stdout":"","duration_ms":1,"request_delivered":true})",
       "missing field `fs_event_ordinal`"},
      {R"({"stdout":""})", "missing field `outcome`"},
      {R"({"outcome":"done"})",
       "unknown variant `done`, expected one of `completed`, `unavailable`, `cancelled`, `failed`"},
      {R"({"outcome":"completed","stdout":"","duration_ms":-1,"fs_event_ordinal":1,"request_delivered":true})",
       "invalid value"},
  };
  // The -1 row is refused because the duration is unsigned; it must not wrap around to a huge
  // value.
  for (const auto& row : refused) {
    const auto got = outcome_of(row.text);
    ASSERT_FALSE(got) << row.text;
    EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
  }
}

TEST(HeadlessJpsBuildRecords, WriteStates) {
  // A write state is a bare JSON string, so the quotes inside the raw literal belong to the
  // document.
  const auto state =
      json::read_document(R"("confirmed_delivered")", [](const json::Value& v) { return decode_write_state(v); });
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, JpsRequestWriteState::ConfirmedDelivered);
  EXPECT_EQ(write_state_name(*state), "confirmed_delivered");
  const auto bad = json::read_document(R"("sent")", [](const json::Value& v) { return decode_write_state(v); });
  ASSERT_FALSE(bad);
  // An unknown state is refused with the accepted names listed, so renaming or reordering them
  // changes this message.
  EXPECT_NE(bad.error().text().find("`not_attempted`, `attempted_uncertain`, `confirmed_delivered`"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::headless_jps
