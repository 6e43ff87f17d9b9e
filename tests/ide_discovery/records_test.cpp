// The "ide_discovery.v1" records: exact key order and omission rules, and strict reading.

#include "ide_discovery/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::ide_discovery {
namespace {

// Sets four fields and leaves the rest at their defaults, which makes it the baseline for the
// exact text below and for the comparison after a logo is cleared.
IdeDiscoveryEntry minimal_entry() {
  IdeDiscoveryEntry entry;
  entry.id = "/p/pc";
  entry.display_name = "pc";
  entry.project_root = "/p/pc";
  entry.last_seen_unix_ms = 7;
  return entry;
}

// The entry count goes into the summary before the vector is moved; with the two lines swapped,
// the summary would count a moved-from vector.
IdeDiscoverySnapshot snapshot_with(std::vector<IdeDiscoveryEntry> entries) {
  IdeDiscoverySnapshot snapshot;
  snapshot.observed_at_unix_ms = 1000;
  snapshot.mode = "full";
  snapshot.coverage = IdeDiscoveryCoverage::complete;
  snapshot.search_root = "/home/u";
  snapshot.summary = {10, 2, entries.size()};
  snapshot.entries = std::move(entries);
  return snapshot;
}

// ordered_json keeps keys in insertion order, so the returned list shows the order in which the
// writer emitted them. A plain nlohmann::json object would sort them and hide a misplaced key.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The product name and the `high` confidence are not set by the helper, so they show the record's
// own defaults. Empty lists and maps are still written as `[]` and `{}`, while unset optional
// values leave out their key altogether.
TEST(DiscoveryRecords, AMinimalEntryWritesElevenKeysAndNoNull) {
  const auto text = to_json_text(minimal_entry(), false);
  EXPECT_EQ(text, R"({"id":"/p/pc","display_name":"pc","product_name":"Zedorizid","application_name":"",)"
                  R"("available_applications":[],"available_environments":[],"application_environments":{},)"
                  R"("project_root":"/p/pc","confidence":"high","evidence":[],"last_seen_unix_ms":7})");
}

TEST(DiscoveryRecords, OptionalKeysKeepTheirPlaceAndMapsTheirByteOrder) {
  auto entry = minimal_entry();
  entry.product_version = "10.2.3";
  entry.disk_usage = storage::ProjectDiskUsage{1, 2, 3, 50};
  // An optional that holds false still counts as set, so the key must appear; testing the value
  // instead of its presence would drop it.
  entry.power_save_mode = false;
  // The names are given in the opposite order to the one expected in the output: `Z` is byte 0x5A
  // and `a` is 0x61, so `Zeta` is written first.
  entry.application_server_ports = {{"alpha", 8080}, {"Zeta", 8180}};
  entry.database_capabilities = {{"local", {IdeDiscoveryDatabaseBackend::h2_file, true, true}}};
  // A default-constructed record inside the optional is present, and that alone is enough for its
  // key to be written.
  entry.server_launch_profile_recommendation = IdeServerLaunchProfileRecommendation{};
  entry.project_jdk = ide_runtime::ProjectJdk{"project_jdk:17", "17", {}, {}, {}, {}, "/p/pc/.idea/misc.xml", {}, {}};
  entry.evidence = {{"product_properties", "/p/pc/modules/configuration/product.properties"}};

  const auto json = to_json(entry);
  // Comparing the whole list catches a missing, an extra or a moved key. Seven optional keys join
  // the eleven of the minimal entry, eighteen in all, each at a fixed place among the others.
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"id", "display_name", "product_name", "product_version", "application_name",
                                      "available_applications", "available_environments", "application_environments",
                                      "database_capabilities", "application_server_ports", "power_save_mode",
                                      "project_jdk", "server_launch_profile_recommendation", "disk_usage",
                                      "project_root", "confidence", "evidence", "last_seen_unix_ms"}));
  EXPECT_EQ(keys_of(json["application_server_ports"]), (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(json["power_save_mode"], false);
  // Comparing the dumped text checks the order of the nested keys as well as their values.
  EXPECT_EQ(json["disk_usage"].dump(), R"({"used_bytes":1,"total_bytes":2,"available_bytes":3,"used_percent":50})");
  EXPECT_EQ(json["database_capabilities"].dump(),
            R"({"local":{"backend":"h2_file","cleanup_sql_supported":true,"restore_supported":true}})");
}

TEST(DiscoveryRecords, SnapshotLayoutsAndRoundTrip) {
  auto entry = minimal_entry();
  entry.available_applications = {"Server"};
  entry.application_environments = {{"Server", "local"}};
  entry.company_id = "acme";
  entry.company_name = "Acme";
  entry.logo_path = "/p/pc/modules/configuration/webresources/logos/acme-logo.svg";
  entry.minimal_ui_theme = IdeDiscoveryMinimalUiTheme{true, true, false, false, true};
  // This record and the next hold nothing but defaults. They must come back as present records,
  // because an optional holding defaults is not equal to an empty one.
  entry.apd = IdeDiscoveryApdMetadata{};
  entry.productmodel_verification_skip = jar::ProductModelVerificationSkipReport{};
  IdeDiscoveryFastServerMode fsm;
  fsm.status = "disabled";
  fsm.message = "m";
  entry.fast_server_mode = fsm;
  entry.application_fast_server_modes = {{"Server", fsm}};
  // Fields left unset here, such as the home path, test a partly filled record; the full entry in
  // the next test fills them.
  entry.project_jdk = ide_runtime::ProjectJdk{};
  entry.project_jdk->id = "project_jdk:17";
  entry.project_jdk->name = "17";
  entry.project_jdk->source = "/p/pc/.idea/misc.xml";
  entry.project_jdk->version = "17";
  entry.runtime_candidates.push_back(ide_runtime::RuntimeCandidate{});
  entry.runtime_candidates.back().id = "jdk:17";
  entry.runtime_candidates.back().name = "JDK 17";
  entry.runtime_candidates.back().home_path = "/usr/lib/jvm/17";
  entry.runtime_candidates.back().java_executable = "/usr/lib/jvm/17/bin/java";
  entry.runtime_candidates.back().source = "system_jvm";
  auto snapshot = snapshot_with({entry});
  snapshot.disk_usage_observed_at_unix_ms = 999;

  const auto compact = to_json_text(snapshot, false);
  // Two empty lists follow different rules: the confirmed absent roots lose their key, while the
  // scan warnings stay as `[]`.
  EXPECT_EQ(compact.find("confirmed_absent_explicit_project_roots"), std::string::npos);
  EXPECT_NE(compact.find(R"("scan_warnings":[])"), std::string::npos);
  EXPECT_NE(compact.find(R"("jar_path":null)"), std::string::npos);  // the skip report's own rule

  const auto pretty = to_json_text(snapshot, true);
  // The expected prefix is exactly 40 characters long: brace, newline and two spaces make 4, the
  // quoted key 16, colon and space 2, and the quoted value 18. It fixes a two-space indent with
  // the schema version as the first key.
  EXPECT_EQ(pretty.substr(0, 40), "{\n  \"schema_version\": \"ide_discovery.v1\"");
  EXPECT_NE(pretty.find("\"scan_warnings\": []"), std::string::npos);
  // The text ends at the closing brace, so a caller that wants a final newline has to add it.
  EXPECT_NE(pretty.back(), '\n');

  // Both layouts must read back to the same snapshot, which shows that whitespace carries no
  // meaning for the reader.
  for (const auto& text : {compact, pretty}) {
    auto back = read_ide_discovery_snapshot(text);
    // ASSERT leaves the test here on a failed read, so the dereference below is not reached
    // without a value. The error text is evaluated only in that case.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, snapshot);
  }
}

// Every optional record present and every list and map filled, so each nested record's keys
// are written and read back.
TEST(DiscoveryRecords, AFullEntryRoundTrips) {
  fast_server_mode_project::FastServerModeProjectComponentReport component;
  component.id = "config_common";
  component.title = "Common configuration";
  component.effect = "e";
  component.scope = "project";
  component.status = "warning";
  component.active = true;
  component.managed = true;
  component.warning = "w";
  component.relative_paths = {"modules/configuration/config/config.xml"};
  IdeDiscoveryFastServerMode fsm;
  fsm.supported = true;
  fsm.effective_enabled = true;
  fsm.project_recipe_enabled = true;
  fsm.status = "enabled_with_warnings";
  fsm.capability_status = fsm.boost_status = fsm.skip_validation_status = "native";
  fsm.boost_property_enabled = fsm.skip_validation_property_enabled = fsm.boost_effective_enabled = true;
  fsm.jar_path = "/p/pc.jar";
  fsm.backup_path = "/p/pc.jar.bak";
  fsm.components = {component};
  fsm.warnings = {"w"};
  fsm.message = "m";

  auto entry = minimal_entry();
  entry.product_version = "10.2.3";
  entry.application_name = "Server";
  entry.available_applications = {"Server", "Other"};
  entry.available_environments = {"local"};
  entry.application_environments = {{"Server", "local"}, {"Other", "dev"}};
  // The two flags differ, so reading one into the other's place would break the final comparison.
  entry.database_capabilities = {{"local", {IdeDiscoveryDatabaseBackend::sql_server, true, false}}};
  entry.application_server_ports = {{"Server", 8080}};
  entry.power_save_mode = true;
  entry.productmodel_verification_skip =
      jar::ProductModelVerificationSkipReport{true, false, "/p/pc.jar", "/p/pc.jar.bak", "s", {"entry"}, "m"};
  entry.fast_server_mode = fsm;
  entry.application_fast_server_modes = {{"Server", fsm}};
  entry.minimal_ui_theme = IdeDiscoveryMinimalUiTheme{true, false, true, false, true};
  entry.apd = IdeDiscoveryApdMetadata{true, true, false, true, true, true, "entry", "popup", "#token"};
  // These records are filled by position, and many neighbouring members are strings. Reordering
  // such members in a struct would still compile, so the initializers here must be changed along
  // with it.
  entry.ide_installation = ide_runtime::IdeInstallation{
      "ide:/A.app", "A", "/A.app", "/A.app/bin/a", "applications", true, 3, "jbr:/A.app/jbr", "1", "2", "IU", "x"};
  entry.project_jdk = ide_runtime::ProjectJdk{
      "project_jdk:17", "17", "JavaSDK", "/jdk", "/jdk/bin/java", "17.0.9", "/p/pc/.idea/misc.xml", "/t", "jdk:/jdk"};
  entry.runtime_candidates = {ide_runtime::RuntimeCandidate{"jbr:/jbr", "JBR", ide_runtime::RuntimeCandidateKind::Jbr,
                                                            "/jbr", "/jbr/bin/java", "17", "aarch64", "portable", true,
                                                            4, "jbr-17", "portable_toolchains"}};
  entry.company_id = "acme";
  entry.company_name = "Acme";
  entry.logo_path = "/l.svg";
  entry.server_launch_profile_recommendation =
      IdeServerLaunchProfileRecommendation{IdeServerLaunchProfile::lightweight, "4g", "2g", true, {"Xmx"}};
  entry.disk_usage = storage::ProjectDiskUsage{1, 2, 3, 50};
  entry.confidence = IdeDiscoveryConfidence::medium;
  entry.evidence = {{"product_properties", "/p/pc/modules/configuration/product.properties"}};
  auto snapshot = snapshot_with({entry});
  // One root is enough to make this key appear; the previous test covers its absence when the list
  // is empty.
  snapshot.confirmed_absent_explicit_project_roots = {"/gone"};
  snapshot.scan_warnings = {"w"};

  const auto back = read_ide_discovery_snapshot(to_json_text(snapshot, false));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, snapshot);
}

TEST(DiscoveryRecords, ReadingDefaultsAndRefusals) {
  auto snapshot = snapshot_with({minimal_entry()});
  auto json = to_json(snapshot);
  // The helper set the coverage to complete, so the truncated value expected below can come only
  // from the reader's default for a missing key.
  json.erase("coverage");
  json.erase("cache_recovery_required");
  json["entries"][0].erase("available_applications");
  // An unknown key is skipped along with its nested value, so a file with additional fields stays
  // readable.
  json["entries"][0]["added_by_a_newer_writer"] = {{"x", nullptr}};
  // For an optional field, null means the same as a missing key. The list set to null further down
  // is refused instead.
  json["entries"][0]["product_version"] = nullptr;
  auto read = read_ide_discovery_snapshot(json.dump());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->coverage, IdeDiscoveryCoverage::truncated);
  EXPECT_FALSE(read->cache_recovery_required);
  EXPECT_TRUE(read->entries[0].available_applications.empty());
  EXPECT_FALSE(read->entries[0].product_version.has_value());

  // Returns an empty string if the document was accepted after all, so a caller's search for the
  // message fails too instead of reading an error that is not there.
  auto failure = [&](nlohmann::ordered_json document) {
    auto result = read_ide_discovery_snapshot(document.dump());
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().text();
  };
  // Evidence is required even when empty, unlike the list of available applications removed above,
  // which falls back to an empty list.
  auto no_evidence = to_json(snapshot);
  no_evidence["entries"][0].erase("evidence");
  EXPECT_NE(failure(no_evidence).find("missing field `evidence`"), std::string::npos);

  // Variant names are matched with their case, and the message lists the accepted spellings.
  auto capital = to_json(snapshot);
  capital["entries"][0]["confidence"] = "High";
  EXPECT_NE(failure(capital).find("unknown variant `High`, expected one of `high`, `medium`, `low`"),
            std::string::npos);

  // A list may be missing but not null. The returned text is ignored, because the lambda already
  // checks the refusal.
  auto null_list = to_json(snapshot);
  null_list["entries"][0]["available_environments"] = nullptr;
  failure(null_list);

  // Raw text is needed here, since a json object holds each key once and could not carry the
  // duplicate. Other fields are missing too, yet the repeated key is what gets reported.
  auto twice = read_ide_discovery_snapshot(R"({"schema_version":"ide_discovery.v1","mode":"a","mode":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().text().find("duplicate field `mode`"), std::string::npos);

  // A complete document followed by more text is refused as a whole, not read up to its closing
  // brace.
  EXPECT_FALSE(read_ide_discovery_snapshot(to_json_text(snapshot, false) + " x").has_value());
  EXPECT_FALSE(read_ide_discovery_snapshot("not json").has_value());
}

// Equality with the untouched baseline proves two things at once: the id, the name and the path
// are all reset, and no other field changes.
TEST(DiscoveryRecords, ClearingALogoClearsTheCompany) {
  auto entry = minimal_entry();
  entry.company_id = "acme";
  entry.company_name = "Acme";
  entry.logo_path = "/l/acme-logo.svg";
  clear_cached_membership_logo(entry);
  EXPECT_EQ(entry, minimal_entry());
}

}  // namespace
}  // namespace velmora::ide_discovery
