#include "ide_runtime/productmodel_verification_skip.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/productmodel_legacy.hpp"
#include "support/fast_server_mode_project.hpp"
#include "support/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace productmodel_verification_skip_test {

namespace fs = std::filesystem;
using testing::FastServerModeProject;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kServerVm = "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev";

ApplicationFastServerModeRequest request(const FastServerModeProject& project, bool enabled, bool dry_run = false) {
  return {project.root, "Server", enabled, dry_run};
}

std::string outcome(const Result<ProductModelVerificationSkipUpdateReport>& report) {
  if (!report) return "error: " + report.error().text();
  return report->jar.status + (report->application_vm_parameters_changed ? " changed" : " unchanged");
}

TEST(ProductModelVerificationSkip, WithoutARuntimeJarOnlyDisablingWorks) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);
  EXPECT_EQ(outcome(set_productmodel_verification_skip(request(project, true))),
            "error: cannot enable the legacy ProductModel verification switch without a property-gated Fast Server "
            "Mode capability: No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is unavailable.");
  EXPECT_EQ(read_file(project.server_xml), original);

  auto off = set_productmodel_verification_skip(request(project, false));
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(nlohmann::ordered_json(*off).dump(),
            R"({"schema_version":"productmodel_verification_skip_update.v1","dry_run":false,"enabled":false,)"
            R"("project_root":")" +
                project.root.string() + R"(","application_name":"Server","application_vm_parameters_path":")" +
                project.server_xml.string() +
                R"(","application_vm_parameters_changed":true,"jar":{"enabled":false,"dry_run":false,)"
                R"("jar_path":null,"backup_path":null,"status":"unchanged_no_jar","message":"No PolicyCenter runtime )"
                R"(pc-*.jar was found; only the selected Application property needs to be disabled."},"message":)"
                R"("ProductModel verification skip property disabled; a recognized legacy unconditional patch was )"
                R"(restored when safely available."})");
  EXPECT_EQ(read_file(project.server_xml), FastServerModeProject::server_xml_with_vm(
                                               original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=false"));
  // The same request again finds the prepared text in place: nothing is written.
  EXPECT_EQ(outcome(set_productmodel_verification_skip(request(project, false))), "unchanged_no_jar unchanged");
}

TEST(ProductModelVerificationSkip, RuntimeJarInstallsTheCapabilityOnceAndThenConfirmsIt) {
  const FastServerModeProject project;
  project.add_runtime_jar();
  const std::string original = read_file(project.server_xml);
  const std::string jar = read_file(project.jar);

  auto dry = set_productmodel_verification_skip(request(project, true, true));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->jar.status, "would_install_property_gated_capability");
  EXPECT_EQ(dry->message, "ProductModel verification skip update dry-run prepared");
  EXPECT_TRUE(dry->application_vm_parameters_changed);
  EXPECT_EQ(read_file(project.server_xml), original);
  EXPECT_EQ(read_file(project.jar), jar);
  EXPECT_EQ(std::distance(fs::directory_iterator(project.jar.parent_path()), {}), 1);

  auto on = set_productmodel_verification_skip(request(project, true));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->jar.status, "property_gated_capability_installed");
  EXPECT_FALSE(on->jar.changed_entries.empty());
  EXPECT_EQ(on->message,
            "ProductModel verification skip enabled through the property-gated Fast Server Mode capability.");
  EXPECT_EQ(read_file(project.server_xml), FastServerModeProject::server_xml_with_vm(
                                               original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=true"));
  EXPECT_NE(read_file(project.jar), jar);

  // Already in the prepared form: no write, but the capability step and the verification still run.
  EXPECT_EQ(outcome(set_productmodel_verification_skip(request(project, true))),
            "active_by_application_property unchanged");
  // The capability stays; disabling keeps the JAR and turns the property off.
  const std::string managed = read_file(project.jar);
  EXPECT_EQ(outcome(set_productmodel_verification_skip(request(project, false))),
            "application_property_disabled changed");
  EXPECT_EQ(read_file(project.jar), managed);
}

TEST(ProductModelVerificationSkip, RuntimeJarWithoutAManagedSkipPathIsRefusedBeforeAnyWrite) {
  const FastServerModeProject project;
  project.add_runtime_jar(8);
  const std::string original = read_file(project.server_xml);
  const std::string jar = read_file(project.jar);
  const auto result = set_productmodel_verification_skip(request(project, true));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with(
      "cannot enable the legacy ProductModel verification switch without a property-gated Fast Server Mode "
      "capability: "))
      << result.error().text();
  EXPECT_EQ(read_file(project.server_xml), original);
  EXPECT_EQ(read_file(project.jar), jar);
}

// Disabling over an active legacy patch puts the JAR back from its proven backup; a backup that
// is not the exact original is refused with the JAR left alone.
TEST(ProductModelVerificationSkip, RuntimeJarLegacyPatchIsRestoredFromItsBackupWhenDisabling) {
  const FastServerModeProject project;
  project.add_runtime_jar();
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(jar::testing::zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", true));
  spec.entries.push_back(jar::testing::zip_entry(std::string(jar::kProductModelImplEntry),
                                        jar::testing::gate_class(jar::testing::bytes({0x12, 5})), true));
  const std::string original = velmora::testing::build_zip(spec);
  write_file(project.jar, original);
  ASSERT_TRUE(jar::apply_productmodel_verification_skip({project.root, true, false}));
  const std::string patched = read_file(project.jar);
  const fs::path backup = project.jar.string() + ".original";

  const auto dry = prepare_property_gated_productmodel_skip_update(project.root, false, true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->status, "would_restore");
  EXPECT_EQ(read_file(project.jar), patched);

  spec.entries.push_back(jar::testing::zip_entry("a/Other.class", "other", true));
  write_file(backup, velmora::testing::build_zip(spec));  // not this JAR's original
  const auto refused = prepare_property_gated_productmodel_skip_update(project.root, false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("the current JAR was left unchanged")) << refused.error().text();
  EXPECT_EQ(read_file(project.jar), patched);

  write_file(backup, original);
  const auto restored = prepare_property_gated_productmodel_skip_update(project.root, false, false);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(read_file(project.jar), original);
  EXPECT_FALSE(fs::exists(backup));
}

TEST(ProductModelVerificationSkip, PreparedFileExpectsTheBytesItWasPreparedFrom) {
  const FastServerModeProject project;
  auto configuration = project::IdeaRunConfiguration{};
  configuration.name = "Server";
  configuration.source_path = project.server_xml;
  EXPECT_EQ(open_ide_productmodel_skip_vm_parameters_prepared_file("/nonexistent", nullptr, std::nullopt).value(),
            std::nullopt);
  EXPECT_EQ(open_ide_productmodel_skip_vm_parameters_prepared_file(project.root, nullptr, true).error().text(),
            "cannot set ProductModel verification skip VM parameter without a selected Application run configuration");

  auto selected = select_fast_server_mode_application(request(project, true), "name");
  ASSERT_TRUE(selected) << selected.error().text();
  const std::string original = read_file(project.server_xml);
  auto prepared =
      open_ide_productmodel_skip_vm_parameters_prepared_file(project.root, &selected->configuration, false).value();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->first.path, project.server_xml);
  EXPECT_EQ(prepared->first.contents, FastServerModeProject::server_xml_with_vm(
                                          original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=false"));
  EXPECT_EQ(prepared->first.expected_current, ExpectedCurrentContent(ExpectedMatches{original}));
  EXPECT_EQ(prepared->second,
            (OpenIdeDiagnostic{"info", "productmodel_verification_skip_vm_parameters_prepared",
                               "Selected Application `Server` VM_PARAMETERS will set -Dgw.pm.skipvalidation=false "
                               "before opening or focusing Studio",
                               project.server_xml.string()}));
  // A save by the IDE after preparation makes the launch's write refuse instead of overwriting it.
  write_file(project.server_xml, original + "<!-- saved -->\n");
  EXPECT_FALSE(write_open_ide_prepared_file(prepared->first));
  EXPECT_EQ(read_file(project.server_xml), original + "<!-- saved -->\n");

  std::vector<OpenIdeDiagnostic> diagnostics;
  auto applied = apply_open_ide_productmodel_verification_skip(project.root, false, true, diagnostics).value();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, "unchanged_no_jar");
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].code, "productmodel_verification_skip_unchanged_no_jar");
  EXPECT_EQ(diagnostics[0].source, project.root.string());
  EXPECT_EQ(apply_open_ide_productmodel_verification_skip(project.root, std::nullopt, true, diagnostics).value(),
            std::nullopt);
  EXPECT_EQ(diagnostics.size(), 1U);
}

TEST(ProductModelVerificationSkip, RollbackPutsTheXmlBackOrSaysWhyItCouldNot) {
  const testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "Server.xml";
  write_file(file, "written");
  EXPECT_TRUE(rollback_productmodel_skip_application_update(file, "previous", "written", false, "boom"));
  EXPECT_EQ(read_file(file), "written");
  EXPECT_TRUE(rollback_productmodel_skip_application_update(file, "previous", "written", true, "boom"));
  EXPECT_EQ(read_file(file), "previous");
  // The IDE saved over our text meanwhile: its bytes stay and both failures are named.
  const auto failed = rollback_productmodel_skip_application_update(file, "older", "written", true, "boom");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(
      "ProductModel verification update failed: boom; Application XML rollback also failed: refusing to replace "
      "Application XML"))
      << failed.error().text();
  EXPECT_EQ(read_file(file), "previous");
}

}  // namespace productmodel_verification_skip_test
}  // namespace velmora::ide_runtime
