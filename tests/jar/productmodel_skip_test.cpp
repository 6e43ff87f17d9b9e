#include "jar/productmodel_skip.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

std::filesystem::path jar_path(const std::filesystem::path& project) {
  return project / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
}

void make_project(const std::filesystem::path& project, const std::string& product = "PolicyCenter") {
  write_file_creating_parents(project / "modules/configuration/product.properties",
                              "product.name=" + product +
                                  "\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=3\n");
}

void put_gate_jar(const std::filesystem::path& project, std::string_view gate_code) {
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"));
  spec.entries.push_back(zip_entry(std::string(kProductModelImplEntry), gate_class(gate_code), true));
  write_file_creating_parents(jar_path(project), velmora::testing::build_zip(spec));
}

std::string state(const std::filesystem::path& project, const std::optional<std::string>& vm = std::nullopt) {
  const auto report = inspect_productmodel_verification_skip_for_application(project, vm);
  if (!report) return "error: " + report.error().text();
  return report->status + (report->enabled ? " enabled" : "");
}

TEST(ProductModelSkip, ApplicationStateFromTheJarsGate) {
  const std::string property_gate = bytes({0x12, 5, 0x2A, 0xB4, 0, 1, 0xAC});
  struct Case {
    std::string code;
    std::optional<std::string> vm;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {bytes({3, 0xAC, 0, 0, 3, 0xAC}), std::nullopt, "active_reversible enabled"},
      {bytes({3, 0xAC, 1, 0, 3, 0xAC}), std::nullopt, "active_not_directly_reversible enabled"},
      {property_gate, "-Xmx2g -Dgw.pm.skipvalidation=TRUE", "active_by_application_property enabled"},
      {property_gate, "-Dgw.pm.skipvalidation=false", "inactive_property_supported"},
      {property_gate, std::nullopt, "inactive_property_supported"},
      {bytes({0x12, 7, 0x99, 0, 3, 0x04, 0xAC}), "-Dgw.pm.skipvalidation=true", "inactive"},
  };
  for (const auto& c : cases) {
    const TempDir project;
    make_project(project.path());
    put_gate_jar(project.path(), c.code);
    EXPECT_EQ(state(project.path(), c.vm), c.expected) << c.expected;
  }
}

TEST(ProductModelSkip, ReportsTheFixtureRuntimeAndItsBackup) {
  const TempDir project;
  make_project(project.path(), "  policycenter ");
  EXPECT_EQ(state(project.path()), "inactive_no_jar");
  std::filesystem::create_directories(jar_path(project.path()).parent_path());
  std::filesystem::copy_file(fixture_jar(17), jar_path(project.path()));
  auto report = inspect_productmodel_verification_skip_for_application(project.path(), std::nullopt).value();
  EXPECT_EQ(report.status, "inactive");
  EXPECT_EQ(report.message, "ProductModel verification skip is not active in the PolicyCenter runtime jar.");
  EXPECT_EQ(report.jar_path, jar_path(project.path()).string());
  EXPECT_EQ(report.backup_path, std::nullopt);
  std::filesystem::copy_file(fixture_jar(17), jar_path(project.path()).string() + ".original");
  report = inspect_productmodel_verification_skip_for_application(project.path(), std::nullopt).value();
  EXPECT_EQ(report.backup_path, jar_path(project.path()).string() + ".original");
  EXPECT_EQ(to_json(report).dump(),
            R"({"enabled":false,"dry_run":true,"jar_path":")" + jar_path(project.path()).string() +
                R"(","backup_path":")" + jar_path(project.path()).string() +
                R"(.original","status":"inactive","message":"ProductModel verification skip is not active in the PolicyCenter runtime jar."})");

  const TempDir billing;
  make_project(billing.path(), "BillingCenter");
  EXPECT_EQ(state(billing.path()), "error: ProductModel verification skip is supported only for PolicyCenter "
                                   "projects; `" + billing.path().string() + "` declares product.name=BillingCenter");
}

TEST(ProductModelSkip, RemovalWithoutBackupRefusesADisabledGate) {
  const TempDir project;
  make_project(project.path());
  put_gate_jar(project.path(), bytes({3, 0xAC, 0, 0, 3, 0xAC}));
  const auto jar = jar_path(project.path());
  EXPECT_EQ(remove_productmodel_verification_skip_without_backup(jar, true).error().text(),
            "ProductModel verification skip is active in `" + jar.string() +
                "`, but its trusted sibling backup is missing. Velmora will not invent replacement bytecode; the JAR "
                "was left unchanged. Restore the exact original JAR for this PolicyCenter version before disabling "
                "Fast Server Mode (dry run)");
  put_gate_jar(project.path(), bytes({4, 0xAC}));
  const auto report = remove_productmodel_verification_skip_without_backup(jar, false).value();
  EXPECT_EQ(report.status, "unchanged_not_patched");
  EXPECT_FALSE(report.dry_run);
  EXPECT_EQ(report.backup_path, std::nullopt);
}

}  // namespace
}  // namespace velmora::jar
