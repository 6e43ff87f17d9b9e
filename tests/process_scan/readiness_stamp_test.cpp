// Stamps: their file format, recording under an unchanged epoch, and the is-recorded tests.

#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "readiness_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"

namespace velmora::process_scan {
namespace {

using readiness_test::binding;
using readiness_test::permission_bits;
using readiness_test::ReadinessDirs;

// The values sit at edges on purpose: the pid is the largest a u32 holds, and the leading space in
// the application name has to survive rendering and parsing.
ServerReadinessStamp sample_stamp() {
  return ServerReadinessStamp{
      .schema_version = "server_readiness.v3",
      .project_root_key = "/p",
      .application_name = " App",
      .port = 8080,
      .pid = 4294967295u,
      .process_instance_id = "id",
      .environment_property = "gw.pc.env",
      .environment_value = "local",
      .invalidation_epoch = "initial",
      .verified_at_unix_ms = 1700000000000u,
  };
}

TEST(ServerReadinessStampFormat, IsIndentedInKeyOrderWithoutFinalNewline) {
  const auto text = render_server_readiness_stamp(sample_stamp());
  ASSERT_TRUE(text);
  // The whole text is compared because tests further down edit stamps by searching for exact
  // pieces of it, such as ",\n  \"verified_at_unix_ms\"".
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": \"server_readiness.v3\",\n"
            "  \"project_root_key\": \"/p\",\n"
            "  \"application_name\": \" App\",\n"
            "  \"port\": 8080,\n"
            "  \"pid\": 4294967295,\n"
            "  \"process_instance_id\": \"id\",\n"
            "  \"environment_property\": \"gw.pc.env\",\n"
            "  \"environment_value\": \"local\",\n"
            "  \"invalidation_epoch\": \"initial\",\n"
            "  \"verified_at_unix_ms\": 1700000000000\n"
            "}");
  // The round trip must lose nothing, including the largest pid and the leading space.
  EXPECT_EQ(parse_server_readiness_stamp(*text), sample_stamp());

  ServerReadinessStamp bad = sample_stamp();
  // The byte 0xff cannot occur in UTF-8, so the JSON text cannot be built. Rendering must return
  // that as a Json error and not throw or write a replacement character.
  bad.environment_value = "\xff";
  const auto refused = render_server_readiness_stamp(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<VelmoraError::Json>());
}

TEST(ServerReadinessStampFormat, ReadingIsStrictButSkipsUnknownKeys) {
  const std::string full = *render_server_readiness_stamp(sample_stamp());
  // Replaces the first occurrence of `from` in the valid stamp. `from` must occur there, since
  // replace() throws std::out_of_range when find() returns npos. With "8080" the first hit is the
  // port, and with "{" it is the opening brace.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = full;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Pairs an altered stamp with a piece of the expected error. 65536 and 4294967296 are one past
  // the u16 and u32 ranges, and 8080.0 is refused although it is a whole number. The doubled
  // "note" shows that duplicates are refused even for keys that are otherwise skipped.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {with(",\n  \"verified_at_unix_ms\": 1700000000000", ""), "missing field `verified_at_unix_ms`"},
      {with("\"pid\"", "\"pid\": 1, \"pid\""), "duplicate field `pid`"},
      {with("8080", "65536"), "expected u16"},
      {with("4294967295", "4294967296"), "expected u32"},
      {with("8080", "-1"), "expected u16"},
      {with("8080", "8080.0"), "expected u16"},
      {with("\"id\"", "7"), "expected a string"},
      {with("{", "{\"note\": 1, \"note\": 2,"), "duplicate field `note`"},
      {"[]", "invalid type"},
      {full + "x", "parse error"},
  };
  for (const auto& [text, needle] : refused) {
    const auto parsed = parse_server_readiness_stamp(text);
    ASSERT_FALSE(parsed) << text;
    // Looks for a part of the message only, so that the wording around it is left open.
    EXPECT_NE(parsed.error().text().find(needle), std::string::npos) << parsed.error().text();
  }
  // Unknown keys are ignored.
  const auto extra = parse_server_readiness_stamp(with("{", "{\"note\": [1, {}], \"other\": null,"));
  // The skipped values are a nested array and a null, so the reader has to step over complete
  // values of any shape and still fill each known field correctly.
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, sample_stamp());
}

TEST(ServerReadinessRecord, RecordsOnceThenReportsAlreadyRecorded) {
  ReadinessDirs dirs;
  const auto server = binding();
  // With no epoch file the answer is the fixed word "initial", not an error, so a first recording
  // needs no invalidation before it.
  EXPECT_EQ(read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server"), "initial");
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);
  EXPECT_FALSE(std::filesystem::exists(dirs.state));  // reading creates nothing

  // The caller passes the epoch it read before its probe. Nothing has been invalidated here, so
  // that is "initial".
  EXPECT_EQ(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, server, "initial"),
      ServerReadinessRecordOutcome::Recorded);
  const auto path = dirs.stamp_path("Server", 8080);
  EXPECT_EQ(permission_bits(path), 0600u);
  const auto stamp = parse_server_readiness_stamp(testing::read_file(path));
  ASSERT_TRUE(stamp);
  // The stamp carries the project key and the epoch in its content, so it can be checked against
  // both without relying on its file name.
  EXPECT_EQ(stamp->project_root_key, readiness_project_key(dirs.project));
  EXPECT_EQ(stamp->invalidation_epoch, "initial");
  // This bound also checks the unit: 1,600,000,000,000 ms lies in September 2020, while a
  // present-day time in seconds would be about a thousand times smaller and fail.
  EXPECT_GT(stamp->verified_at_unix_ms, 1'600'000'000'000u);
  // The content includes the time of the proof, so comparing it later shows whether the file was
  // written again.
  const auto before = testing::read_file(path);

  EXPECT_EQ(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, server, "initial"),
      ServerReadinessRecordOutcome::AlreadyRecorded);
  // A repeat leaves the file alone, so verified_at_unix_ms keeps the time of the first proof.
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), true);
  // This function takes the epoch from its caller and does not read it from the directory. The
  // stamp was made under "initial", so it does not count for "other".
  EXPECT_EQ(server_login_readiness_binding_is_recorded(dirs.state_dir, dirs.project, server, "other"), false);

  // A new server instance on the same port supersedes the stamp.
  auto restarted = server;
  // Only the pid changes, from 4242 to 4343. The port is the same, so the stamp path is too, and
  // the old stamp is found but does not match.
  restarted.pid = 4343;
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, restarted), false);
  EXPECT_EQ(record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, restarted,
                                                                            "initial"),
            ServerReadinessRecordOutcome::Recorded);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, restarted), true);
  // There is one file for an application and port, so recording the restarted server overwrote the
  // earlier proof, and the old pid no longer counts.
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);
  // The URL is not part of the stamp.
  restarted.server_url = "http://elsewhere";
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, restarted), true);
}

TEST(ServerReadinessRecord, StoredNameIsComparedUntrimmed) {
  ReadinessDirs dirs;
  const auto spaced = binding(" Server");
  ASSERT_EQ(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, spaced, "initial"),
      ServerReadinessRecordOutcome::Recorded);
  // The path is made from the trimmed name, so " Server" and "Server" share one file. Only the
  // name stored inside tells them apart, which is why the comparison has to be exact.
  EXPECT_EQ(dirs.stamp_path(" Server", 8080), dirs.stamp_path("Server", 8080));
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, spaced), true);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, binding("Server")), false);
}

TEST(ServerReadinessRecord, RefusesIncompleteBindingsAfterTheEpochCheck) {
  ReadinessDirs dirs;
  const std::string refusal =
      "cannot record server readiness without exact Application, process instance, and structured Zedorizid "
      "environment";
  std::vector<std::pair<ConfiguredServerReadinessBinding, std::string>> cases;
  // Each round clears one of the four text fields and leaves the rest complete, so every refusal
  // is down to that single field.
  for (int field = 0; field < 4; ++field) {
    auto incomplete = binding();
    if (field == 0) incomplete.application_name.clear();
    if (field == 1) incomplete.process_instance_id.clear();
    if (field == 2) incomplete.environment_property.clear();
    if (field == 3) incomplete.environment_value.clear();
    // "initial" is the current epoch in this fresh directory, so these cases get past the epoch
    // comparison and are refused for the binding itself.
    cases.emplace_back(incomplete, "initial");
  }
  // The binding is complete here, which leaves the empty epoch as the only possible reason for the
  // outcome.
  cases.emplace_back(binding(), "");
  for (const auto& [incomplete, epoch] : cases) {
    const auto recorded = record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project,
                                                                                          incomplete, epoch);
    if (epoch.empty()) {
      // An empty epoch never equals the current one.
      EXPECT_EQ(recorded, ServerReadinessRecordOutcome::EpochChanged);
      continue;
    }
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().text(), refusal);
  }
  // The refusal must come before anything is written at the stamp's path.
  EXPECT_FALSE(std::filesystem::exists(dirs.stamp_path("Server", 8080)));
}

TEST(ServerReadinessRecord, HonoursStampsWithExtraKeysButNotIncompleteOnes) {
  ReadinessDirs dirs;
  const auto server = binding();
  ASSERT_TRUE(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, server, "initial"));
  const auto path = dirs.stamp_path("Server", 8080);
  const std::string original = testing::read_file(path);
  std::string extended = original;
  // Position 1 is just behind the opening brace, so the result is still valid JSON, with one
  // unknown key in front of the known ones.
  extended.insert(1, "\n  \"written_by\": \"another engine\",");
  testing::write_file(path, extended, 0600);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), true);

  // Cuts at the comma before the last field and closes the object again. The text is valid JSON
  // and lacks only verified_at_unix_ms, unlike the torn text further down.
  std::string incomplete = original.substr(0, original.find(",\n  \"verified_at_unix_ms\"")) + "\n}";
  testing::write_file(path, incomplete, 0600);
  // An unusable stamp counts as no proof: the answer is the value false and not an error, so the
  // caller can simply probe again.
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);
  testing::write_file(path, "{\"schema_version\": \"server_readiness.v3\", \"port\": 80", 0600);  // torn
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);
  // These bytes are not valid UTF-8, so the parser fails before it reaches any field. That too
  // must come back as false.
  testing::write_file(path, "\xff\xfe", 0600);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), false);
  // A stamp that does not parse is replaced by the next proof.
  EXPECT_EQ(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, server, "initial"),
      ServerReadinessRecordOutcome::Recorded);
  EXPECT_EQ(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, server), true);
}

TEST(ServerReadinessEpoch, IsValidatedAndTrimmed) {
  ReadinessDirs dirs;
  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  const auto epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
  ASSERT_TRUE(epoch);
  // "{pid}-{ms}-{32 hex}"
  const auto first = epoch->find('-');
  // Finds the dash between the time and the hex digits. For "42-1700000000000-" followed by 32
  // digits, first is 2, second is 16 and the size is 49, so 49 - 16 - 1 = 32 characters remain.
  const auto second = epoch->find('-', first + 1);
  // The invalidation ran inside this process, so the epoch starts with the test's own pid.
  EXPECT_EQ(epoch->substr(0, first), std::to_string(::getpid()));
  EXPECT_EQ(epoch->size() - second - 1, 32u);
  EXPECT_EQ(epoch->find_first_not_of("0123456789abcdef", second + 1), std::string::npos);
  EXPECT_EQ(server_login_readiness_invalidation_epoch_with_state_dir(dirs.state_dir, dirs.project, "Server"), *epoch);

  const std::string invalid = "server readiness invalidation epoch is invalid";
  // std::nullopt marks text that must be refused. White space at the ends is trimmed first,
  // Unicode's U+00A0 included. After that something must be left, and it may hold no control
  // character: the inner tab, U+0080 and the DEL at the end, which does not count as white space,
  // are all refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" \u00a0e-1 \n", "e-1"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a\tb", std::nullopt},
      {"\u0085a\u0085", "a"},  // NEL is white space at the ends and a control character
                               // inside
      {"a\u0085b", std::nullopt},
      {"a\u0080b", std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    const auto parsed = parse_server_readiness_epoch(bytes);
    if (expected) {
      EXPECT_EQ(parsed, *expected) << bytes;
    } else {
      ASSERT_FALSE(parsed) << bytes;
      // The message is the same whether the text was empty or held a control character.
      EXPECT_EQ(parsed.error().text(), invalid);
    }
  }
  // An invalid epoch file makes the record and the test fail, never pass.
  testing::write_file(server_login_readiness_invalidation_epoch_path(dirs.state_dir, dirs.project, "Server"), "  ",
                      0600);
  // EXPECT_FALSE on the result itself asks for an error, not for the value false. An unusable
  // stamp gives false, but an unusable epoch leaves nothing to compare with, so both calls have to
  // fail.
  EXPECT_FALSE(configured_server_login_readiness_is_recorded(dirs.state_dir, dirs.project, binding()));
  EXPECT_FALSE(record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, binding(),
                                                                               "initial"));
}

// The race the epoch exists for: another process invalidates while a probe runs.
TEST(ServerReadinessRecord, EpochReadBeforeAnInvalidationNeverRecords) {
  ReadinessDirs dirs;
  const auto server = binding();
  // This is the value a probe would take before it starts and hand back when it wants to record.
  const auto epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
  ASSERT_EQ(epoch, "initial");

  // Points the engine process at this test's state directory through the environment it inherits.
  testing::ScopedEnv state("VELMORA_SERVER_READINESS_STATE_DIR", dirs.state.c_str());
  testing::ScopedChild invalidation({testing::engine_path().string(), "invalidate-server-readiness", "--project-root",
                                     dirs.project.string(), "--application-name", "Server"});
  // The invalidation has to be complete before the epoch is read again, or the old value could
  // still be seen.
  ASSERT_TRUE(invalidation.wait_exited());
  ASSERT_NE(read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server"), "initial");

  // The stale "initial" is compared with the epoch now on disk and rejected. EpochChanged is an
  // ordinary outcome and not an error, so the caller can tell a lost race from a failure.
  EXPECT_EQ(
      record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project, server, *epoch),
      ServerReadinessRecordOutcome::EpochChanged);
  EXPECT_FALSE(std::filesystem::exists(dirs.stamp_path("Server", 8080)));
}

}  // namespace
}  // namespace velmora::process_scan
