/*
 * Checks the JSON form of the toolchain discovery records: how to_json_text writes them and how
 * strictly the read functions take them back. Records are filled in by hand, written and compared
 * as exact text, or read back and compared as values. Runtime and IDE records read alone tolerate
 * missing keys, while a snapshot insists on its required keys and reports what is wrong.
 */
#include <gtest/gtest.h>

#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {
namespace {

// Leaves kind at its default, which is written as jdk, and leaves the portable fields unset, so
// the tests can also check that those keys are omitted.
RuntimeCandidate sample_runtime() {
  RuntimeCandidate runtime;
  runtime.id = "jdk:/jvm/temurin-17";
  runtime.name = "temurin-17";
  runtime.home_path = "/jvm/temurin-17";
  runtime.java_executable = "/jvm/temurin-17/bin/java";
  runtime.version = "17.0.9";
  runtime.architecture = "x86_64";
  runtime.source = "user_jdks";
  runtime.verified = true;
  runtime.last_verified_unix_ms = 42;
  return runtime;
}

// Absent optionals leave no key behind, not even a null, while plain booleans are written also
// when false, as cache_written shows. The texts are compared whole, so a change in the order of
// the fields fails here.
TEST(ToolchainRecords, OmitAbsentOptionalsInFieldOrder) {
  IdeInstallation ide;
  ide.id = "ide:/A.app";
  ide.name = "A";
  ide.app_path = "/A.app";
  ide.source = "applications";
  ide.verified = true;
  ide.last_verified_unix_ms = 7;
  EXPECT_EQ(to_json_text(ide, false),
            R"({"id":"ide:/A.app","name":"A","app_path":"/A.app","source":"applications","verified":true,)"
            R"("last_verified_unix_ms":7})");
  ToolchainDiscoveryCacheStatus status;
  status.cache_hit = true;
  status.cache_path = "/c.json";
  status.next_refresh_not_before_unix_ms = 9;
  EXPECT_EQ(to_json_text(status, false),
            R"({"cache_hit":true,"cache_written":false,"cache_path":"/c.json","next_refresh_not_before_unix_ms":9})");
  EXPECT_EQ(to_json_text(sample_runtime(), false),
            R"({"id":"jdk:/jvm/temurin-17","name":"temurin-17","kind":"jdk","home_path":"/jvm/temurin-17",)"
            R"("java_executable":"/jvm/temurin-17/bin/java","version":"17.0.9","architecture":"x86_64",)"
            R"("source":"user_jdks","verified":true,"last_verified_unix_ms":42})");
}

TEST(ToolchainRecords, SnapshotRoundTripsInBothLayouts) {
  ToolchainDiscoverySnapshot snapshot;
  snapshot.schema_version = std::string(kToolchainDiscoverySchema);
  snapshot.observed_at_unix_ms = 1000;
  snapshot.mode = "known_locations";
  snapshot.platform = "macos";
  snapshot.search_scope = "scope";
  snapshot.cache_status.expires_at_unix_ms = 5;
  IdeInstallation ide;
  ide.id = "ide:/B.app";
  ide.executable_path = "/B.app/Contents/MacOS/b";
  ide.bundled_runtime_id = "jbr:/B.app/Contents/jbr";
  ide.build_number = "223.1.2";
  snapshot.ide_installations.push_back(ide);
  // The second runtime is a copy with another kind and with the portable fields set. One list then
  // carries both kinds, and the optional keys once absent and once present.
  RuntimeCandidate portable = sample_runtime();
  portable.kind = RuntimeCandidateKind::Jbr;
  portable.portable_install_id = "jbr-17";
  portable.channel = "portable_toolchains";
  snapshot.runtime_candidates = {sample_runtime(), portable};
  snapshot.scan_warnings = {"w"};
  snapshot.warnings = {"w"};
  // Layout must not affect meaning: the compact and the indented text both have to read back to an
  // equal snapshot.
  for (bool pretty : {false, true}) {
    const auto read = read_toolchain_snapshot(to_json_text(snapshot, pretty));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, snapshot);
  }
  const std::string pretty = to_json_text(snapshot, true);
  // The indented form uses two spaces, begins with the schema version and ends without a newline,
  // so a caller that wants one must add it.
  EXPECT_TRUE(pretty.starts_with("{\n  \"schema_version\": \"toolchain_discovery.v1\""));
  EXPECT_NE(pretty.back(), '\n');
}

// These records are read leniently. An empty object gives a default record with kind Jdk, a null
// version is absent and a key unknown to the reader is skipped.
TEST(ToolchainRecords, MissingKeysOfTheEmbeddedRecordsTakeDefaults) {
  const auto runtime = read_runtime_candidate("{}");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, RuntimeCandidate{});
  EXPECT_EQ(runtime->kind, RuntimeCandidateKind::Jdk);
  const auto ide = read_ide_installation(R"({"name": "N", "version": null, "future_key": [1, 2]})");
  ASSERT_TRUE(ide);
  EXPECT_EQ(ide->name, "N");
  EXPECT_FALSE(ide->version);
}

TEST(ToolchainRecords, SnapshotReadFollowsItsRequiredKeys) {
  // Holds just the five required keys. The schema version other is read back as it stands, so a
  // caller that depends on a certain schema has to compare it itself.
  const std::string minimal =
      R"({"schema_version":"other","observed_at_unix_ms":1,"platform":"linux","ide_installations":[],)"
      R"("runtime_candidates":[]})";
  const auto read = read_toolchain_snapshot(minimal);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->schema_version, "other");
  EXPECT_EQ(read->mode, "");
  EXPECT_TRUE(read->warnings.empty());
  EXPECT_EQ(read->safety, ToolchainDiscoverySafety{});
  EXPECT_EQ(read->cache_status, ToolchainDiscoveryCacheStatus{});

  struct Case {
    std::string text;
    std::string fragment;
  };
  // Each text breaks one rule. The safety and cache_status objects may be left out whole, as
  // above, but once present they need their own required keys. Kind names are case-sensitive, so
  // JDK is refused. The duplicate case cuts the closing brace off the minimal text and appends a
  // second platform.
  const Case failures[] = {
      {R"({"schema_version":"s","observed_at_unix_ms":1,"ide_installations":[],"runtime_candidates":[]})",
       "missing field `platform`"},
      {R"({"schema_version":"s","observed_at_unix_ms":1,"platform":"p","ide_installations":[],)"
       R"("runtime_candidates":[{"kind":"JDK"}]})",
       "unknown variant `JDK`, expected `jdk` or `jbr`"},
      {R"({"schema_version":"s","observed_at_unix_ms":1,"platform":"p","ide_installations":[],)"
       R"("runtime_candidates":[],"safety":{"read_only":true}})",
       "missing field `local_only`"},
      {R"({"schema_version":"s","observed_at_unix_ms":1,"platform":"p","ide_installations":[],)"
       R"("runtime_candidates":[],"cache_status":{"cache_hit":true,"cache_written":false}})",
       "missing field `next_refresh_not_before_unix_ms`"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"platform":"x"})", "duplicate field `platform`"},
      {"null", "invalid type: null"},
  };
  for (const Case& c : failures) {
    const auto failed = read_toolchain_snapshot(c.text);
    ASSERT_FALSE(failed) << c.text;
    // Looks for a fragment, so the error may carry further text around it, such as a position.
    EXPECT_NE(failed.error().text().find(c.fragment), std::string::npos) << failed.error().text();
  }
}

}  // namespace
}  // namespace velmora::ide_runtime
