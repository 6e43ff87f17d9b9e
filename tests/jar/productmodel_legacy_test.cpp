#include "jar/productmodel_legacy.hpp"

#include <gtest/gtest.h>

#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/productmodel_gate.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::jar {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using velmora::testing::outcome_text;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

// A two-byte gate that refers to gw.pm.skipvalidation (ldc of its string): the one shape of an
// original the legacy patch both applies and can prove it restores.
const std::string kLegacyPropertyGate = bytes({0x12, 5});

fs::path legacy_jar(const fs::path& project) { return project / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar"; }
fs::path legacy_backup(const fs::path& project) { return legacy_jar(project).string() + ".original"; }

std::string legacy_gate_jar(std::string_view gate_code, std::string_view other = "Manifest-Version: 1.0\n") {
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(zip_entry("META-INF/MANIFEST.MF", std::string(other)));
  spec.entries.push_back(zip_entry(std::string(kProductModelImplEntry), gate_class(gate_code), true));
  return velmora::testing::build_zip(spec);
}

fs::path legacy_project(const fs::path& project, std::string_view jar_bytes) {
  write_file_creating_parents(project / "modules/configuration/product.properties",
                              "product.name=PolicyCenter\nproduct.majorversion=10\nproduct.minorversion=2\n"
                              "product.patchversion=3\n");
  write_file_creating_parents(legacy_jar(project), jar_bytes);
  return project;
}

std::string legacy_status(const fs::path& project, bool enabled, bool dry_run) {
  auto report = apply_productmodel_verification_skip({project, enabled, dry_run});
  return report ? report->status : report.error().text();
}

TEST(ProductModelLegacy, PatchesWithAnExactBackupAndRestoresIt) {
  const TempDir tmp;
  const std::string original = legacy_gate_jar(kLegacyPropertyGate);
  const auto project = legacy_project(tmp.path(), original);
  EXPECT_EQ(legacy_status(project, true, true), "would_patch");
  EXPECT_FALSE(fs::exists(legacy_backup(project)));

  auto patched = apply_productmodel_verification_skip({project, true, false});
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ(patched->status, "patched");
  EXPECT_EQ(patched->backup_path, legacy_backup(project).string());
  EXPECT_EQ(patched->changed_entries, std::vector<std::string>{std::string(kProductModelImplEntry)});
  EXPECT_EQ(read_file(legacy_backup(project)), original);
  EXPECT_NE(read_file(legacy_jar(project)), original);
  EXPECT_EQ(legacy_status(project, true, false), "already_patched");

  EXPECT_EQ(legacy_status(project, false, true), "would_restore");
  auto restored = apply_productmodel_verification_skip({project, false, false});
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->status, "restored");
  EXPECT_EQ(restored->backup_path, std::nullopt);
  EXPECT_EQ(read_file(legacy_jar(project)), original);
  EXPECT_FALSE(fs::exists(legacy_backup(project)));
  EXPECT_EQ(legacy_status(project, false, false), "unchanged_not_patched");
}

TEST(ProductModelLegacy, UntrustedBackupsAndMissingJarsAreRefused) {
  const TempDir tmp;
  const auto project = legacy_project(tmp / "p", legacy_gate_jar(kLegacyPropertyGate));
  write_file(legacy_backup(project), legacy_gate_jar(kLegacyPropertyGate, "Manifest-Version: 2.0\n"));
  EXPECT_EQ(legacy_status(project, true, false),
            "refusing to patch `" + legacy_jar(project).string() + "` because sibling backup `" +
                legacy_backup(project).string() + "` does not match the current unpatched jar");

  // A patched JAR beside backups that are not its original.
  const std::string disabled = legacy_gate_jar(bytes({3, 0xAC}));
  write_file(legacy_jar(project), disabled);
  const std::string prefix = "refusing to restore ProductModel verification backup `" + legacy_backup(project).string() + "`";
  const std::string suffix = "; the current JAR was left unchanged";
  struct Case {
    std::string backup;
    std::string expected;
  };
  velmora::testing::ZipSpec extra;
  extra.entries.push_back(zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"));
  extra.entries.push_back(zip_entry(std::string(kProductModelImplEntry), gate_class(kLegacyPropertyGate), true));
  extra.entries.push_back(zip_entry("extra.txt", "x"));
  velmora::testing::ZipSpec duplicate = extra;
  duplicate.entries.back() = zip_entry("META-INF/MANIFEST.MF", "again");
  const std::vector<Case> cases = {
      {legacy_gate_jar(kLegacyPropertyGate, "Manifest-Version: 2.0\n"),
       prefix + " because it is not a trusted original for `" + legacy_jar(project).string() +
           "`: entry `META-INF/MANIFEST.MF` differs" + suffix},
      {velmora::testing::build_zip(extra),
       prefix + " because it is not a trusted original for `" + legacy_jar(project).string() +
           "`: JAR entry sets differ (current-only: none; backup-only: extra.txt)" + suffix},
      {velmora::testing::build_zip(duplicate), "refusing to trust legacy ProductModel backup `" +
                                                   legacy_backup(project).string() +
                                                   "` because it contains duplicate `META-INF/MANIFEST.MF` entries"},
      {legacy_gate_jar(bytes({4, 0xAC})), prefix + " because its verification gate is an unconditional forced-true "
                                            "replacement, not a trusted original implementation" + suffix},
      {disabled, prefix + " because its ProductModel verification gate is already disabled" + suffix},
  };
  for (const auto& c : cases) {
    write_file(legacy_backup(project), c.backup);
    EXPECT_EQ(legacy_status(project, false, false), c.expected);
    EXPECT_EQ(read_file(legacy_jar(project)), disabled);
  }

  const auto empty = tmp / "empty";
  legacy_project(empty, "");
  fs::remove(legacy_jar(empty));
  EXPECT_EQ(legacy_status(empty, false, false), "unchanged_no_jar");
  EXPECT_EQ(legacy_status(empty, true, false),
            "no PolicyCenter runtime pc-*.jar found under repository/com/zedorizid for ProductModel verification skip "
            "patch");
}

TEST(ProductModelLegacy, TheReplacementRefusesFilesThatChangedAfterValidation) {
  const TempDir tmp;
  write_file(tmp / "source", "new");
  write_file(tmp / "target", "old");
  EXPECT_EQ(outcome_text(replace_plain_file_from_validated_snapshot(tmp / "source", "newer", tmp / "target", "old")),
            "refusing to restore `" + (tmp / "target").string() + "` because trusted backup `" +
                (tmp / "source").string() + "` changed after validation");
  EXPECT_EQ(outcome_text(replace_plain_file_from_validated_snapshot(tmp / "source", "new", tmp / "target", "older")),
            "refusing to restore `" + (tmp / "target").string() + "` because it changed after trusted backup validation");
  EXPECT_EQ(read_file(tmp / "target"), "old");
  EXPECT_EQ(outcome_text(replace_plain_file_from_validated_snapshot(tmp / "source", "new", tmp / "target", "old")), "ok");
  EXPECT_EQ(read_file(tmp / "target"), "new");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary sibling left
}

}  // namespace
}  // namespace velmora::jar
