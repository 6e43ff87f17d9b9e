#include "ide_runtime/fast_server_mode_properties.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fast_server_mode_project.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace fast_server_mode_properties_test {

namespace fs = std::filesystem;
using testing::FastServerModeProject;
using testing::read_file;
using testing::write_file;

project::IdeaRunConfiguration with_vm(std::optional<std::string> vm) {
  project::IdeaRunConfiguration configuration;
  configuration.name = "Server";
  configuration.vm_parameters = std::move(vm);
  return configuration;
}

ApplicationFastServerModeRequest request(const FastServerModeProject& project, bool enabled, bool dry_run = false,
                                         std::string name = "Server") {
  return {project.root, std::move(name), enabled, dry_run};
}

TEST(FastServerModeProperties, ReadsBothPropertiesTrimmedAndCaseBlind) {
  struct Case {
    std::optional<std::string> vm;
    bool requests;
    bool matches_off;
  };
  const std::vector<Case> cases = {
      {"-Dgw.pm.skipvalidation= TRUE  -Dgw.pm.boost=True", true, false},
      {"-Dgw.pm.skipvalidation=true", false, false},
      {"-Dgw.pm.skipvalidation=yes -Dgw.pm.boost=1", false, true},
      {"-Dgw.pm.skipvalidation=false -Dgw.pm.boost=false", false, true},
      {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vm.value_or("(absent)"));
    const auto configuration = with_vm(c.vm);
    EXPECT_EQ(application_requests_fast_server_mode(configuration), c.requests);
    EXPECT_EQ(application_fast_server_mode_properties_match(configuration, true), c.requests);
    EXPECT_EQ(application_fast_server_mode_properties_match(configuration, false), c.matches_off);
  }
}

TEST(FastServerModeProperties, IdentityComparesEveryField) {
  const auto a = with_vm("-Xmx1g");
  EXPECT_TRUE(same_run_configuration_identity(a, a));
  auto b = a;
  b.factory_name = "";
  EXPECT_FALSE(same_run_configuration_identity(a, b));
  b = a;
  b.vm_parameters = std::nullopt;
  EXPECT_FALSE(same_run_configuration_identity(a, b));
  b = a;
  b.source_path = "/elsewhere.xml";
  EXPECT_FALSE(same_run_configuration_identity(a, b));
}

TEST(FastServerModeProperties, EnablesRepeatsAndDisablesThroughTheRunConfiguration) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);
  const std::string batch = read_file(project.batch_xml);

  auto dry = set_fast_server_mode_properties(request(project, true, true));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_TRUE(dry->application_vm_parameters_changed);
  EXPECT_EQ(dry->message,
            "Fast Server Mode Application properties dry-run completed; no project files, runtime JARs, or "
            "Application XML were changed.");
  EXPECT_EQ(read_file(project.server_xml), original);

  auto on = set_fast_server_mode_properties(request(project, true));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(nlohmann::ordered_json(*on).dump(),
            R"({"schema_version":"fast_server_mode_properties_update.v1","dry_run":false,"enabled":true,)"
            R"("project_root":")" +
                project.root.string() + R"(","application_name":"Server","application_vm_parameters_path":")" +
                project.server_xml.string() +
                R"(","application_vm_parameters_changed":true,"message":"Overview Fast Server Mode properties were )"
                R"(set to true; no project recipe or runtime JAR was changed."})");
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(
                original, "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev -Dgw.pm.skipvalidation=true -Dgw.pm.boost=true"));
  EXPECT_EQ(read_file(project.batch_xml), batch);

  const std::string enabled = read_file(project.server_xml);
  auto again = set_fast_server_mode_properties(request(project, true));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->application_vm_parameters_changed);
  EXPECT_EQ(again->message,
            "Overview Fast Server Mode properties already matched the requested state; Application XML was preserved "
            "byte-for-byte.");
  EXPECT_EQ(read_file(project.server_xml), enabled);

  auto off = set_fast_server_mode_properties(request(project, false));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->message,
            "Overview Fast Server Mode properties were set to false; no project recipe or runtime JAR was changed.");
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(
                original, "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev -Dgw.pm.skipvalidation=false -Dgw.pm.boost=false"));
}

TEST(FastServerModeProperties, MatchingStatesWriteNothing) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);
  // Neither property present already means "off", although the prepared text would add both.
  auto off = set_fast_server_mode_properties(request(project, false));
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->application_vm_parameters_changed);
  EXPECT_EQ(read_file(project.server_xml), original);
  // TRUE surrounded by blanks and True already mean "on".
  const std::string batch = read_file(project.batch_xml);
  auto on = set_fast_server_mode_properties(request(project, true, false, "  Batch Server "));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->application_name, "Batch Server");
  EXPECT_FALSE(on->application_vm_parameters_changed);
  EXPECT_EQ(read_file(project.batch_xml), batch);
  // One property on: disabling writes both as false.
  write_file(project.server_xml, FastServerModeProject::server_xml_with_vm(original, "-Dgw.pm.skipvalidation=true"));
  auto half = set_fast_server_mode_properties(request(project, false));
  ASSERT_TRUE(half);
  EXPECT_TRUE(half->application_vm_parameters_changed);
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(original, "-Dgw.pm.skipvalidation=false -Dgw.pm.boost=false"));
}

TEST(FastServerModeProperties, RefusalsChangeNothing) {
  const FastServerModeProject project;
  const auto text = [](const Result<FastServerModePropertiesUpdateReport>& r) {
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text(set_fast_server_mode_properties(request(project, true, false, " "))),
            "Fast Server Mode properties require --application-name");
  EXPECT_EQ(text(set_fast_server_mode_properties(request(project, true, false, "Missing"))),
            "selected Application `Missing` was not found");
  // The product is checked before any run configuration is read.
  write_file(project.server_xml, "<not xml");
  write_file(project.root / "modules/configuration/product.properties", "product.name=BillingCenter\n");
  EXPECT_EQ(text(set_fast_server_mode_properties(request(project, true))),
            "ProductModel verification skip is supported only for PolicyCenter projects; `" + project.root.string() +
                "` declares product.name=BillingCenter");
  fs::remove_all(project.root / "modules");
  EXPECT_EQ(text(set_fast_server_mode_properties(request(project, true))),
            "project root `" + project.root.string() + "` is not a Zedorizid project");
  EXPECT_EQ(read_file(project.server_xml), "<not xml");
}

TEST(FastServerModeProperties, GuardedReplacementKeepsACompetingSaveAndRefusesOversizedText) {
  const testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "Server.xml";
  write_file(file, "saved by the IDE");
  auto lost = replace_open_ide_file_atomically_if_unchanged(file, "read before", "ours", "applying the update");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("refusing to replace Application XML `" + file.string() +
                                              "` while applying the update: a concurrent IntelliJ change was "
                                              "preserved or the confined path check failed: replacing Application XML"))
      << lost.error().text();
  EXPECT_EQ(read_file(file), "saved by the IDE");

  const std::string huge(67'108'865, 'x');
  auto oversized = replace_open_ide_file_atomically_if_unchanged(file, "saved by the IDE", huge, "growing it");
  ASSERT_FALSE(oversized);
  EXPECT_NE(oversized.error().text().find("while growing it"), std::string::npos);
  EXPECT_EQ(read_file(file), "saved by the IDE");

  EXPECT_TRUE(replace_open_ide_file_atomically_if_unchanged(file, "saved by the IDE", "ours", "applying"));
  EXPECT_EQ(read_file(file), "ours");
  EXPECT_EQ(replace_open_ide_file_atomically_if_unchanged("Server.xml", "", "", "x").error().text(),
            "cannot atomically replace Application XML `Server.xml` without a parent directory");
}

}  // namespace fast_server_mode_properties_test
}  // namespace velmora::ide_runtime
