#include "jar/productmodel_legacy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "confined_fs/stage_hook.hpp"
#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/productmodel_skip.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using namespace testing;
using velmora::testing::read_file;
using velmora::testing::TempDir;

const std::string kProperty = bytes({0x12, 5});  // ldc "gw.pm.skipvalidation": a two-byte property gate

std::string jar_with(const std::string& gate_code, const std::string& other = "other") {
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", true));
  spec.entries.push_back(zip_entry(std::string(kProductModelImplEntry), gate_class(gate_code), true));
  spec.entries.push_back(zip_entry("a/Other.class", other, true));
  return velmora::testing::build_zip(spec);
}

struct LegacyProject {
  TempDir root;
  std::filesystem::path jar = root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";
  std::filesystem::path backup = jar.string() + ".original";

  explicit LegacyProject(const std::optional<std::string>& jar_bytes) {
    velmora::testing::write_file_creating_parents(
        root / "modules/configuration/product.properties",
        "product.name=PolicyCenter\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=3\n");
    std::filesystem::create_directories(root / "repository/com/zedorizid/pc");
    std::filesystem::copy(release_dir(17) / "repository/com/zedorizid/pc", root / "repository/com/zedorizid/pc",
                          std::filesystem::copy_options::recursive);
    if (jar_bytes) {
      velmora::testing::write_file(jar, *jar_bytes);
    } else {
      std::filesystem::remove(jar);
    }
  }
  Result<ProductModelVerificationSkipReport> run(bool enabled, bool dry_run) const {
    return apply_productmodel_verification_skip({root.path(), enabled, dry_run});
  }
  std::string status(bool enabled, bool dry_run) const {
    const auto report = run(enabled, dry_run);
    return report ? report->status : report.error().text();
  }
};

TEST(ProductModelLegacyPatch, PatchesBehindAnExactBackupAndRestoresIt) {
  const std::string original = jar_with(kProperty);
  const LegacyProject project(original);
  const auto dry = project.run(true, true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->status, "would_patch");
  EXPECT_EQ(dry->backup_path, project.backup.string());
  EXPECT_EQ(dry->changed_entries, std::vector<std::string>{std::string(kProductModelImplEntry)});
  EXPECT_FALSE(std::filesystem::exists(project.backup));

  const auto patched = project.run(true, false);
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->status, "patched");
  EXPECT_EQ(patched->message, "ProductModel verification skip patch was applied to the Zedorizid jar.");
  EXPECT_EQ(read_file(project.backup), original);
  const auto gate = inspect_productmodel_verification_skip_jar(project.jar).value();
  EXPECT_TRUE(gate.verification_disabled && gate.exact_legacy_patch);
  const std::string patched_bytes = read_file(project.jar);
  EXPECT_EQ(project.status(true, false), "already_patched");
  EXPECT_EQ(read_file(project.jar), patched_bytes);

  EXPECT_EQ(project.status(false, true), "would_restore");
  EXPECT_EQ(read_file(project.jar), patched_bytes);
  const auto restored = project.run(false, false);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(restored->backup_path, std::nullopt);
  EXPECT_EQ(read_file(project.jar), original);
  EXPECT_FALSE(std::filesystem::exists(project.backup));
  EXPECT_EQ(project.status(false, false), "unchanged_not_patched");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project.jar.parent_path()), {}), 1);
}

TEST(ProductModelLegacyPatch, RefusesWithoutWritingAnything) {
  {
    const LegacyProject none(std::nullopt);
    EXPECT_EQ(none.status(false, false), "unchanged_no_jar");
    EXPECT_EQ(none.status(true, false),
              "no PolicyCenter runtime pc-*.jar found under repository/com/zedorizid for ProductModel verification skip "
              "patch");
  }
  {  // The mend: a gate longer than two bytes is never patched, so no backup is made either.
    const LegacyProject longer(jar_with(bytes({0x12, 5, 0x2A, 0xB4, 0, 1, 0xAC})));
    EXPECT_NE(longer.status(true, false).find("is applied only to a 2-byte gate"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(longer.backup));
  }
  {
    const LegacyProject stale(jar_with(kProperty));
    velmora::testing::write_file(stale.backup, jar_with(kProperty, "older"));
    EXPECT_EQ(stale.status(true, false),
              fmt::format("refusing to patch `{}` because sibling backup `{}` does not match the current unpatched jar",
                          stale.jar.string(), stale.backup.string()));
    EXPECT_EQ(read_file(stale.jar), jar_with(kProperty));
  }
  {  // Patched, backup gone: restoring is refused rather than inventing bytecode.
    const LegacyProject orphan(jar_with(bytes({3, 0xAC})));
    EXPECT_NE(orphan.status(false, false).find("its trusted sibling backup is missing"), std::string::npos);
  }
}

TEST(ProductModelLegacyPatch, BackupIsTrustedOnlyAsTheExactUnpatchedOriginal) {
  const std::string padded_gate = bytes({0x12, 5, 0x2A, 0xB4, 0, 1, 0xAC});
  const auto cases = std::vector<std::tuple<std::string, std::string, std::string>>{
      // A JAR patched elsewhere in the padded form is restored all the same.
      {jar_with(bytes({3, 0xAC, 0, 0, 0, 3, 0xAC})), jar_with(padded_gate), ""},
      {jar_with(bytes({3, 0xAC})), jar_with(kProperty, "edited"), "entry `a/Other.class` differs"},
      {jar_with(bytes({3, 0xAC})), jar_with(bytes({4, 0xAC})), "is an unconditional forced-true replacement"},
      {jar_with(bytes({3, 0xAC})), jar_with(bytes({3, 0xAC})), "gate is already disabled"},
      {jar_with(bytes({3, 0xAC, 1, 0, 3, 0xAC})), jar_with(padded_gate), "exact supported legacy disabled bytecode"},
      {jar_with(bytes({3, 0xAC, 0, 0, 3, 0xAC})), jar_with(padded_gate), "does not reproduce the current class"},
  };
  for (const auto& [current, backup, refusal] : cases) {
    const LegacyProject project(current);
    velmora::testing::write_file(project.backup, backup);
    const auto result = project.run(false, false);
    if (refusal.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(read_file(project.jar), backup);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(refusal), std::string::npos) << result.error().text();
    EXPECT_TRUE(result.error().text().ends_with("the current JAR was left unchanged")) << result.error().text();
    EXPECT_EQ(read_file(project.jar), current);
    EXPECT_EQ(read_file(project.backup), backup);
  }

  velmora::testing::ZipSpec extra;
  extra.entries.push_back(zip_entry(std::string(kProductModelImplEntry), gate_class(kProperty), true));
  extra.entries.push_back(zip_entry("META-INF/versions/9/a/B.class", "x"));
  const std::string multi_release = velmora::testing::build_zip(extra);
  const TempDir dir;
  const auto indices = unique_legacy_restore_entry_indices(ZipArchive::open(multi_release).value(), dir / "b");
  EXPECT_EQ(indices.error().text(), fmt::format("refusing to trust legacy ProductModel backup `{}` because multi-release "
                                                "entry `META-INF/versions/9/a/B.class` is present",
                                                (dir / "b").string()));
  extra.entries.pop_back();
  extra.entries.push_back(zip_entry("a/B.class", "1"));
  extra.entries.push_back(zip_entry("a/B.class", "2"));
  const std::string duplicated = velmora::testing::build_zip(extra);
  EXPECT_NE(unique_legacy_restore_entry_indices(ZipArchive::open(duplicated).value(), "b").error().text().find(
                "contains duplicate `a/B.class` entries"),
            std::string::npos);
}

TEST(ProductModelLegacyPatch, ReplacementRefusesABackupChangedAfterValidation) {
  const LegacyProject project(jar_with(bytes({3, 0xAC})));
  const std::string backup = jar_with(kProperty);
  velmora::testing::write_file(project.backup, backup);
  const auto snapshot = validate_productmodel_verification_skip_backup(project.jar, project.backup);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  velmora::testing::write_file(project.backup, backup + "x");
  const auto refused =
      replace_plain_file_from_validated_snapshot(project.backup, snapshot->backup, project.jar, snapshot->jar);
  EXPECT_EQ(refused.error().text(), fmt::format("refusing to restore `{}` because trusted backup `{}` changed after "
                                                "validation",
                                                project.jar.string(), project.backup.string()));
  EXPECT_EQ(read_file(project.jar), snapshot->jar);
  velmora::testing::write_file(project.backup, backup);
  std::filesystem::permissions(project.jar, std::filesystem::perms(0640));
  ASSERT_TRUE(replace_plain_file_from_validated_snapshot(project.backup, snapshot->backup, project.jar, snapshot->jar));
  EXPECT_EQ(read_file(project.jar), backup);
  EXPECT_EQ(std::filesystem::status(project.jar).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project.jar.parent_path()), {}), 2);  // no temporary
}

}  // namespace
}  // namespace velmora::jar
