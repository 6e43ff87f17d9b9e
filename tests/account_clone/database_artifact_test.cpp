// The database a clone carries: the manifest's rules, the status text that never shows a path or a
// secret, and a project's H2 store travelling inside the encrypted archive to the clone.

#include <gtest/gtest.h>

#include "account_clone/clone_fixture.hpp"
#include "account_clone/database_artifact.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer::clone_test {
namespace {

// A manifest that passes the checks as it stands. The table below spoils a copy of it, so an error
// belongs to the changed field. The digest is 64 lower-case hex digits, and the creation time is
// text, not a number.
DatabaseArtifactManifest included() {
  DatabaseArtifactManifest manifest;
  manifest.requested = true;
  manifest.status = "included";
  manifest.artifact_id = "h2-artifact.1";
  manifest.format = "h2-file-v1";
  manifest.size_bytes = 12;
  manifest.sha256 = std::string(64, 'a');
  manifest.created_at = "1700000000";
  return manifest;
}

TEST(CloneDatabaseArtifact, ManifestsAreCheckedBeforeAnyArtifactByteIsRead) {
  struct Case {
    std::string name;
    std::function<void(DatabaseArtifactManifest&)> change;
    std::string error;
  };
  // The id length is tested on both sides of its limit, 64 and 65 characters. Format and digest
  // are case-sensitive, so H2-FILE-V1 and a digest of capital A's are refused although they differ
  // in case alone.
  const std::vector<Case> cases = {
      {"included", [](DatabaseArtifactManifest&) {}, "(ok)"},
      {"64-character id", [](DatabaseArtifactManifest& m) { m.artifact_id = std::string(64, 'i'); }, "(ok)"},
      {"65-character id", [](DatabaseArtifactManifest& m) { m.artifact_id = std::string(65, 'i'); },
       "database artifact metadata is not safe"},
      {"id with a slash", [](DatabaseArtifactManifest& m) { m.artifact_id = "a/b"; },
       "database artifact metadata is not safe"},
      {"no id", [](DatabaseArtifactManifest& m) { m.artifact_id.reset(); }, "database artifact id is missing"},
      {"unknown format", [](DatabaseArtifactManifest& m) { m.format = "H2-FILE-V1"; },
       "database artifact format is not supported"},
      {"upper-case digest", [](DatabaseArtifactManifest& m) { m.sha256 = std::string(64, 'A'); },
       "database artifact digest metadata is missing"},
      {"empty artifact", [](DatabaseArtifactManifest& m) { m.size_bytes = 0; },
       "database artifact digest metadata is missing"},
      {"skipped, not requested",
       [](DatabaseArtifactManifest& m) {
         // A skipped artifact must still have been requested, so clearing the flag makes the two
         // fields contradict each other.
         m.status = "skipped";
         m.requested = false;
       },
       "database artifact metadata is inconsistent"},
      {"not requested, anything else",
       [](DatabaseArtifactManifest& m) {
         // With this status the other fields are not examined: the path-like id passes, and so
         // does the requested flag that included() left on.
         m.status = "not_requested";
         m.artifact_id = "../../x";
       },
       "(ok)"},
  };
  for (const Case& c : cases) {
    DatabaseArtifactManifest manifest = included();
    c.change(manifest);
    const Status checked = validate_database_artifact_manifest(manifest);
    // Success is mapped to the text (ok), so one comparison covers accepted and refused manifests
    // and a mismatch prints the actual error.
    EXPECT_EQ(checked ? "(ok)" : checked.error().text(), c.error) << c.name;
  }
  // The record lists its keys in order and leaves absent ones out; only the three statuses read.
  EXPECT_EQ(to_json(included()),
            R"({"requested":true,"status":"included","artifact_id":"h2-artifact.1","format":"h2-file-v1",)"
            R"("size_bytes":12,"sha256":")" + std::string(64, 'a') + R"(","created_at":"1700000000"})");
  // The transfer fields are present with the right types, so the unknown status "maybe" is what
  // makes the whole record unreadable.
  EXPECT_FALSE(read_transfer_signed_payload(
      R"({"transfer_id":"t","sender_device_id":"s","recipient_device_id":"r","ciphertext_sha256":"c",)"
      R"("created_at_unix_seconds":1,"database_artifact":{"requested":true,"status":"maybe"}})"));
}

TEST(CloneDatabaseArtifact, StatusMessagesNeverShowPathsCommandsOrSecrets) {
  const std::string long_text(300, 'w');
  // Runs of whitespace shrink to one space, the ends are trimmed and the escape character
  // disappears. A slash, a backslash or a word such as jdbc or password in any case replaces the
  // whole message, since removing a part could leave the rest telling. The limit is 180
  // characters, not bytes: 179 letters and one two-byte character make 181 bytes and are kept,
  // while the second accented character is cut.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Not available", "Not available"},
      {"  Database\n\tbackend   is\x1b offline ", "Database backend is offline"},
      {"Export failed in /Users/me/project", "Not available"},
      {"bad JDBC url", "Not available"},
      {"wrong Password given", "Not available"},
      {"C:\\data", "Not available"},
      {" \n \n ", "Not available"},
      {long_text, long_text.substr(0, 180)},
      {std::string(179, 'e') + "\xC3\xA9\xC3\xA9", std::string(179, 'e') + "\xC3\xA9"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(sanitize_database_status_message(raw), shown) << raw;
}

// Gives the project a local H2 database. The URL's ./data/app is relative to
// modules/configuration, and H2 adds .mv.db to the name, so the store has to be written at exactly
// this path to match the configuration.
void configure_h2(const fs::path& root, std::string_view store) {
  testing::write_file_creating_parents(
      root / "modules/configuration/config/database-config.xml",
      R"(<database-config><database env="local" name="PolicyCenterDatabase" dbtype="h2">)"
      R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:./data/app"/></database></database-config>)");
  testing::write_file_creating_parents(root / "modules/configuration/data/app.mv.db", store);
}

TEST(CloneDatabaseArtifact, AProjectsH2StoreTravelsInsideTheArchiveToTheClone) {
  Devices devices;
  // These are 40,000 pseudo-random bytes and not a real H2 database, so the store has to be
  // carried as it is, without being opened or converted.
  const std::string store = pseudo_random_bytes(40'000, 21);
  configure_h2(devices.project, store);
  PrepareClonePayloadRequest request = devices.prepare_request();
  // The transfer is opt-in; the file-backed clone test leaves this unset and expects no database
  // status.
  request.attempt_database_transfer = true;
  const auto prepared = prepare_clone_file_payload(request);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Prepare can report no more than pending, because the import takes place on the target. The
  // outcome is known after apply.
  EXPECT_EQ(prepared->database_transfer_status, "pending");
  // The manifest stays silent about the database, since the relay can read it. The artifact is
  // described inside the encrypted archive instead.
  EXPECT_FALSE(prepared->manifest.signed_payload.database_artifact);

  ApplyCloneFilePayloadRequest apply;
  apply.payload = downloaded(*prepared);
  apply.ciphertext_file_path = prepared->ciphertext_file_path;
  apply.expected_target_transfer_fingerprint = devices.target.identity.encryption_fingerprint;
  apply.values = devices.apply_values(devices.target);
  // Skipping is the target's choice at apply time and not a failure: the project is still
  // deployed.
  apply.values.skip_database_import = true;
  const auto skipped = apply_clone_file_payload(apply);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->database_transfer_status, "skipped");
  EXPECT_EQ(skipped->database_transfer_message, "Skipped");
  // The artifact never lands in the project tree itself.
  EXPECT_FALSE(fs::exists(skipped->deployed_path / ".velmora-clone"));

  apply.values.skip_database_import = false;
  // The same payload is applied a second time, which works because apply leaves the ciphertext
  // file in place. The first clone already holds the plain folder name, so this one lands beside
  // it and the paths must be read from this result.
  const auto imported = apply_clone_file_payload(apply);
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->database_transfer_status, "completed");
  // The store comes out at the relative path where the configuration expects it, with its bytes
  // unchanged.
  EXPECT_EQ(testing::read_file(imported->deployed_path / "modules/configuration/data/app.mv.db"), store);
  EXPECT_FALSE(fs::exists(imported->deployed_path / ".velmora-clone"));

  // A database name that can never be valid is refused before anything is read.
  apply.values.import_database_as = "db";
  // The same payload was accepted just before, so the name is the one thing that can cause the
  // refusal.
  EXPECT_EQ(apply_clone_file_payload(apply).error().text(), "target database name is invalid");
}

}  // namespace
}  // namespace velmora::transfer::clone_test
