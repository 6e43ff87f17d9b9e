/*
 * Checks the JSON form of the status record in both directions and the equality of the identity
 * inside it. Encoding is strict about key order and UTF-8, while decoding accepts unknown keys and
 * some absent ones but refuses duplicates, missing required fields, unknown phases and process ids
 * out of range. The cases build on one minimal status or one JSON fragment, so a change to either
 * reaches many checks.
 */
#include "jps_records/status_records.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps {
namespace {

TEST(HeadlessJpsStatusRecords, UnavailableEncodesEveryKeyInOrderAndRoundTrips) {
  const auto status = HeadlessJpsStatus::unavailable("/p", "no broker");
  const auto text = encode_status(status);
  ASSERT_TRUE(text) << text.error().text();
  // Unset identity, path and ordinals are written as null, but an unset restart reason has no key
  // at all.
  EXPECT_EQ(*text,
            R"({"schema_version":"headless_jps_status.v2","project_root":"/p","phase":"unavailable","ready":false,)"
            R"("healthy":false,"fallback":false,"idle_memory_yield_supported":false,)"
            R"("compile_excluded_ravuz_supported":false,"identity":null,"fs_state_path":null,"fs_needs_rescan":true,)"
            R"("fs_event_ordinal":null,"next_fs_event_ordinal":null,"request_delivered":false,)"
            R"("warnings":["no broker"]})");

  HeadlessJpsStatus full = status;
  full.phase = HeadlessJpsPhase::ReplacementPreloading;
  full.restart_reason = HeadlessJpsRestartReason::ContinuityLoss;
  // The largest unsigned 64-bit value must survive the round trip; a parser going through double
  // would lose its low digits.
  full.fs_event_ordinal = 18446744073709551615ull;
  // The values are given by position, so reordering the members of the struct would silently move
  // them to other fields. The pid 4294967295 is the largest 32-bit value.
  full.identity = HeadlessJpsIdentity{"IU-1",
                                      std::string(kTerminalCapability),
                                      "17",
                                      "fp",
                                      std::nullopt,
                                      "s",
                                      "r",
                                      "App",
                                      "/ide",
                                      "/ide/java",
                                      "/csr",
                                      4294967295u,
                                      7,
                                      "sid"};
  const auto encoded = encode_status(full);
  ASSERT_TRUE(encoded);
  // Once set, the restart reason takes its fixed place between request_delivered and warnings.
  EXPECT_NE(encoded->find(R"("request_delivered":false,"restart_reason":"continuity_loss","warnings")"),
            std::string::npos);
  const auto back = decode_status_text(*encoded);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->phase, full.phase);
  EXPECT_EQ(back->identity, full.identity);
  EXPECT_EQ(back->fs_event_ordinal, full.fs_event_ordinal);
  EXPECT_FALSE(back->restart_disposition);
  EXPECT_FALSE(back->presentation_seal);

  HeadlessJpsStatus bad = status;
  // A path that is not valid UTF-8 makes encoding fail; it is not repaired with replacement
  // characters.
  bad.project_root = std::string("/p\xff");
  EXPECT_EQ(encode_status(bad).error().text(), "path contains invalid UTF-8 characters");
}

TEST(HeadlessJpsStatusRecords, DecodingRules) {
  // The fragment has no braces and leaves out warnings, so each case can add keys before or after
  // it.
  const std::string base =
      R"("schema_version":"x","project_root":"/p","phase":"cold","ready":false,"healthy":true,"fallback":false,)"
      R"("fs_needs_rescan":true,"request_delivered":false)";
  // The unknown key is skipped, a null restart reason is accepted, and the absent memory flag
  // reads as false. The schema version is not compared with the current one.
  const auto lenient = decode_status_text("{\"extra\":[1,{}]," + base + R"(,"restart_reason":null,"warnings":[]})");
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_FALSE(lenient->idle_memory_yield_supported);
  EXPECT_FALSE(lenient->identity);
  EXPECT_EQ(lenient->schema_version, "x");

  // An empty needle marks the one row that must decode: it shows that adding warnings is enough to
  // complete the fragment.
  const struct {
    std::string text;
    std::string needle;
  } refused[] = {
      {"{" + base + "}", "missing field `warnings`"},
      {R"({"ready":false})", "missing field `schema_version`"},
      {"{" + base + R"(,"warnings":[],"phase":"cold"})", "duplicate field `phase`"},
      {"{" + base + R"(,"warnings":[]})", ""},
      {R"("status")", "expected struct HeadlessJpsStatus"},
  };
  for (const auto& row : refused) {
    const auto got = decode_status_text(row.text);
    if (row.needle.empty()) {
      EXPECT_TRUE(got) << row.text;
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
    }
  }
  // Phase names are case-sensitive, and recovery_pending, though a phase of the broker fence, is
  // not one of the status.
  for (const std::string phase : {"Ready", "recovery_pending"}) {
    std::string text = "{" + base + R"(,"warnings":[]})";
    // The six characters replaced are the word cold with both its quotes.
    text.replace(text.find("\"cold\""), 6, "\"" + phase + "\"");
    const auto got = decode_status_text(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("unknown variant `" + phase +
                                      "`, expected one of `unavailable`, `cold`, `preloading`, `ready`, `building`, "
                                      "`replacement_preloading`, `stopping`, `failed`"),
              std::string::npos)
        << got.error().text();
  }
  // The text stops right after the controller_pid key, so each check supplies the number and
  // closes both objects. The largest 32-bit value passes, while one more and -1 are refused.
  const std::string identity_head =
      R"(,"warnings":[],"identity":{"product_build":"b","capability_id":"c","jdk_version":"j",)"
      R"("generation_fingerprint":"g","ide_home":"/i","java_executable":"/j","compile_server_root":"/c","controller_pid":)";
  EXPECT_FALSE(decode_status_text("{" + base + identity_head + "4294967296}}"));
  EXPECT_FALSE(decode_status_text("{" + base + identity_head + "-1}}"));
  EXPECT_TRUE(decode_status_text("{" + base + identity_head + "4294967295}}"));
}

TEST(HeadlessJpsStatusRecords, IdentityEqualityComparesPathComponentsAndPresence) {
  HeadlessJpsIdentity a{"b",          "c",    "j",     "g",    std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "/ide", "/java", "/csr", std::nullopt, std::nullopt, std::nullopt};
  HeadlessJpsIdentity b = a;
  // Doubled separators, dot components and a trailing slash do not count as differences, although
  // plain std::filesystem::path equality would see them.
  b.ide_home = "/ide//./";
  EXPECT_EQ(a, b);
  // An empty string is not the same as an absent value.
  b.request_kind = "";
  EXPECT_NE(a, b);
  b = a;
  b.ide_home = "/IDE";
  EXPECT_NE(a, b);
  // This is the enumerator's spelling, not the lowercase name used in JSON.
  EXPECT_EQ(diagnostic_name(HeadlessJpsPhase::ReplacementPreloading), "ReplacementPreloading");
}

}  // namespace
}  // namespace velmora::headless_jps
