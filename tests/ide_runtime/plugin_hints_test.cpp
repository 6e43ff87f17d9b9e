/*
 * Builds small plugin trees in a temporary directory, runs collect_plugin_studio_profile_hints
 * over them and compares what it writes into a StudioProfileDefaults. A jar is described by its
 * descriptor, else by its manifest, else by nothing more than its file name, and the key and last
 * field of a hint tell which of these was used. The same pass fills the compatibility hints and
 * the Java requirement, so those are checked beside the accepted hints. Each test has its own tree
 * and fresh defaults, so no hint carries over.
 */
#include <gtest/gtest.h>

#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/profile_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using testing::TempDir;
using testing::profile::put;
using testing::profile::put_zip;

// The argument goes in unescaped, so a caller can pass a whole element; an empty one gives a
// well-formed descriptor with no version range.
std::string descriptor(std::string_view idea_version) {
  return fmt::format("<idea-plugin><id>studio</id>{}</idea-plugin>", idea_version);
}

TEST(PluginHints, DescriptorManifestAndFallback) {
  TempDir root;
  const auto lib = root / "studio" / "plugins" / "ij-studio" / "lib";
  // This jar holds both sources. Its manifest build 241.1.1 must not appear in the result, because
  // a range in the descriptor wins, and the padded " 223.1 " must come out as 223.1.
  put_zip(lib / "a-ij-studio.jar", {{"META-INF/plugin.xml", descriptor(R"(<idea-version since-build=" 223.1 "/>)")},
                                    {"META-INF/MANIFEST.MF", "Build-SDK: 241.1.1\n"}});
  // The descriptor is readable but gives no range, so the manifest decides. Its CRLF line ends
  // must not end up in the value.
  put_zip(lib / "b-ij-studio.jar",
          {{"META-INF/plugin.xml", descriptor("")},
           {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nBuild-SDK: IC-241.14494.240\r\n"}});
  put_zip(lib / "c-ij-studio.jar", {{"META-INF/MANIFEST.MF", "Build-SDK: not a build\n"}});
  put(lib / "d-ij-studio.jar", "not a zip archive");
  // This entry and the next fail on extension and on depth, and other.jar fails on its name; none
  // may yield a hint. The mixed-case .JAR between them still counts.
  put_zip(lib / "ij-studio.zip", {{"META-INF/MANIFEST.MF", "Build-SDK: 241.1\n"}});
  put_zip(lib / "sub" / "e-ij-studio.jar", {{"META-INF/MANIFEST.MF", "Build-SDK: 241.1\n"}});
  put(lib / "Studio-IJ-GOSU-1.0.JAR", "plain");
  put_zip(lib / "other.jar", {{"META-INF/MANIFEST.MF", "Build-SDK: 241.1\n"}});

  StudioProfileDefaults defaults;
  collect_plugin_studio_profile_hints(root.path(), defaults);
  const auto source = [&](std::string_view name) { return (lib / std::string(name)).string(); };
  // Hints come in byte order of the file name, so the capital S stands before a.
  const std::vector<OpenIdeProfileHint> expected = {
      {"studio_plugin", "Studio-IJ-GOSU-1.0.JAR", source("Studio-IJ-GOSU-1.0.JAR"), "accepted", "plugin_artifact_name"},
      {"plugin_idea_version", "since=223.1;until=", source("a-ij-studio.jar"), "accepted", "plugin_metadata"},
      {"plugin_build_sdk", "IC-241.14494.240", source("b-ij-studio.jar"), "accepted", "plugin_metadata"},
      {"plugin_build_sdk", "not a build", source("c-ij-studio.jar"), "accepted", "plugin_metadata"},
      {"studio_plugin", "d-ij-studio.jar", source("d-ij-studio.jar"), "accepted", "plugin_artifact_name"},
  };
  EXPECT_EQ(defaults.profile.accepted_hints, expected);
  EXPECT_TRUE(defaults.profile.rejected_hints.empty());
  EXPECT_TRUE(defaults.profile.scanned_files.empty());

  // Only the since bound is stored (the empty until gives nothing); the since build sets Java 11.
  ASSERT_EQ(defaults.intellij_compatibility_hints.size(), 2u);
  EXPECT_EQ(
      defaults.intellij_compatibility_hints[0],
      (IntellijCompatibilityHint{source("a-ij-studio.jar"), "plugin_metadata", std::nullopt, "223.1", std::nullopt}));
  // The accepted hint keeps "IC-241.14494.240" as written, while the stored build loses the
  // prefix. "not a build" adds nothing here, which leaves two entries.
  EXPECT_EQ(defaults.intellij_compatibility_hints[1],
            (IntellijCompatibilityHint{source("b-ij-studio.jar"), "plugin_build_sdk", "241.14494.240", std::nullopt,
                                       std::nullopt}));
  EXPECT_EQ(defaults.java_runtime_requirement, (JavaRuntimeRequirement{11, false}));
}

TEST(PluginHints, UnreadableDescriptorFallsBackEvenWithAManifest) {
  TempDir root;
  const auto lib = root / "studio" / "configstudio" / "pc-ij-studio" / "lib";
  // A descriptor over the metadata entry bound cannot be read: the manifest is not consulted.
  std::string oversized = descriptor(R"(<idea-version since-build="241.1"/>)");
  // Trailing spaces keep the XML well-formed, so size alone makes the entry unreadable: it exceeds
  // the bound by the length of the descriptor.
  oversized.append(kMaxPluginMetadataEntryBytes, ' ');
  put_zip(lib / "pc-ij-studio.jar",
          {{"META-INF/plugin.xml", oversized}, {"META-INF/MANIFEST.MF", "Build-SDK: 241.1.1\n"}});
  StudioProfileDefaults defaults;
  collect_plugin_studio_profile_hints(root.path(), defaults);
  ASSERT_EQ(defaults.profile.accepted_hints.size(), 1u);
  EXPECT_EQ(defaults.profile.accepted_hints[0].key, "studio_plugin");
  EXPECT_TRUE(defaults.intellij_compatibility_hints.empty());
  EXPECT_FALSE(defaults.java_runtime_requirement);
}

TEST(PluginHints, LinksAreSkipped) {
  TempDir root;
  const auto real = root / "elsewhere";
  put_zip(real / "ij-gosu.jar", {{"META-INF/MANIFEST.MF", "Build-SDK: 241.1\n"}});
  std::filesystem::create_directories(root / "studio" / "plugins");
  std::filesystem::create_directory_symlink(real, root / "studio" / "plugins" / "ij-gosu");
  const auto lib = root / "studio" / "configstudio" / "idea-gosu-plugin" / "lib";
  std::filesystem::create_directories(lib);
  // This link is at file level, the one above at directory level, so the scan has to check both.
  std::filesystem::create_symlink(real / "ij-gosu.jar", lib / "idea-gosu-plugin.jar");
  StudioProfileDefaults defaults;
  collect_plugin_studio_profile_hints(root.path(), defaults);
  EXPECT_TRUE(defaults.profile.accepted_hints.empty());
}

TEST(PluginHints, OnlyTheFirst512ListedEntriesAreConsidered) {
  TempDir root;
  const auto lib = root / "studio" / "plugins" / "ij-gosu" / "lib";
  // Zero padding makes text order equal numeric order. The contents are no archive, so each file
  // considered gives one hint by name.
  for (int i = 0; i < 600; ++i) put(lib / fmt::format("ij-gosu-{:03}.jar", i), "x");
  StudioProfileDefaults defaults;
  collect_plugin_studio_profile_hints(root.path(), defaults);
  const auto& hints = defaults.profile.accepted_hints;
  ASSERT_EQ(hints.size(), 512u);
  // Which 512 names are kept depends on the directory listing, so the test fixes their count and
  // order but not the names.
  EXPECT_TRUE(
      std::is_sorted(hints.begin(), hints.end(), [](const auto& a, const auto& b) { return a.value < b.value; }));
}

}  // namespace
}  // namespace velmora::ide_runtime
