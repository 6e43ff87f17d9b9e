/*
 * Runs the archive reader and scan_plugin_directory against JARs and directory trees written for
 * each test. A scan adds what it finds to a catalog keyed by plug-in id and reports problems as
 * warnings, so a damaged plug-in does not stop the rest. The tests cover which descriptor wins
 * inside one plug-in, which plug-in wins for one id, the limits, and descriptors split over
 * several files. Warning lists are compared in full and in order, so an extra warning fails a test
 * as much as a missing one.
 */
#include "ide_plugins/plugin_scan.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_plugins/plugin_fixtures.hpp"
#include "text/base64url.hpp"

namespace velmora::ide_plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::plugins::descriptor;
using testing::plugins::plugin_xml;
using testing::plugins::put;
using testing::plugins::put_jar;

// Holds the catalog and warnings that scan_plugin_directory fills. Both carry over from one run()
// to the next, which is how a bundled and a user directory are merged, so unrelated trees need a
// new Scan.
struct Scan {
  CatalogMap catalog;
  std::vector<std::string> warnings;
  Status run(const std::filesystem::path& root, PluginSource source = PluginSource::Bundled) {
    return scan_plugin_directory(root, source, catalog, warnings);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, candidate] : catalog) out.push_back(id);
    return out;
  }
};

TEST(ZipEntries, StoredDeflatedMissingAndLimits) {
  TempDir dir;
  testing::ZipSpec spec;
  // The spec inside the lambda is a single entry and hides the archive's spec of the same name
  // outside.
  const auto entry = [](std::string name, std::string data, bool deflate) {
    testing::ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.data = std::move(data);
    spec.deflate = deflate;
    return spec;
  };
  spec.entries.push_back(entry("a.txt", "stored", false));
  spec.entries.push_back(entry("b.txt", std::string(5000, 'b'), true));
  spec.entries.push_back(entry("c.txt", "wrong crc", false));
  // back() is the entry just added, so this line must directly follow c.txt. The recorded checksum
  // now disagrees with the data, and reading the entry must fail.
  spec.entries.back().central_crc = 1;
  // Puts a shell script ahead of the archive. The entries must still be found although the file
  // does not start with a ZIP header.
  spec.prefix = "#!/bin/sh\nexit 0\n";
  put(dir / "x.jar", testing::build_zip(spec));
  auto archive = open_zip_file(dir / "x.jar");
  ASSERT_TRUE(archive) << archive.error().text();
  // The outer star unwraps the Result, the inner one the optional. A name that is not in the
  // archive is a success without a value, as the "A.txt" case shows, which also proves that names
  // are case-sensitive.
  EXPECT_EQ(**read_zip_entry(*archive, "a.txt", 100), "stored");
  EXPECT_EQ(**read_zip_entry(*archive, "b.txt", 5000), std::string(5000, 'b'));
  EXPECT_EQ(*read_zip_entry(*archive, "A.txt", 100), std::nullopt);
  // The limit is inclusive: 5000 bytes pass with a limit of 5000 and fail with 4999.
  EXPECT_EQ(read_zip_entry(*archive, "b.txt", 4999).error().text(),
            "archive entry `b.txt` exceeds the 4999-byte limit");
  EXPECT_TRUE(read_zip_entry(*archive, "c.txt", 100).error().is<VelmoraError::Io>());

  // A directory that lies about the size is caught by what comes out.
  testing::ZipSpec lying;
  lying.entries.push_back(entry("big", std::string(300, 'x'), true));
  // The directory claims 10 bytes for an entry that expands to 300. A check of the claim alone
  // would let it through the limit of 100, so the bytes produced must be counted as well.
  lying.entries.back().central_size = 10;
  put(dir / "lying.jar", testing::build_zip(lying));
  EXPECT_EQ(read_zip_entry(*open_zip_file(dir / "lying.jar"), "big", 100).error().text(),
            "archive entry `big` exceeds the 100-byte limit");

  put(dir / "not.jar", "plain text");
  EXPECT_TRUE(open_zip_file(dir / "not.jar").error().is<VelmoraError::Zip>());
  EXPECT_TRUE(open_zip_file(dir / "missing.jar").error().is<VelmoraError::Io>());
}

TEST(PluginScan, RootsThatAreMissingOrLinks) {
  TempDir dir;
  Scan scan;
  // A missing root is normal and leaves no warning. The same Scan is reused below, so the single
  // warning expected there also shows that this run added none.
  ASSERT_TRUE(scan.run(dir / "missing"));
  EXPECT_TRUE(scan.warnings.empty());
  put(dir / "real/p/META-INF/plugin.xml", plugin_xml("p", "P"));
  // The link leads to a directory with a sound plug-in. An empty catalog therefore proves that the
  // link was not followed.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(scan.run(dir / "link"));
  EXPECT_THAT(scan.warnings, ElementsAre("Skipped non-directory plugin root " + (dir / "link").string()));
  EXPECT_TRUE(scan.catalog.empty());
}

TEST(PluginScan, EntryKindsAndOrder) {
  TempDir dir;
  const auto root = dir / "plugins";
  // Directory plug-ins: META-INF/plugin.xml first, plugin.xml when that fails, then JARs.
  put(root / "both/META-INF/plugin.xml", plugin_xml("from.meta", "M"));
  // from.plain must not show up: once META-INF/plugin.xml parses, this file is not a second
  // plug-in.
  put(root / "both/plugin.xml", plugin_xml("from.plain", "P"));
  // The XML breaks off, so the scan warns and goes on to the plugin.xml beside it. One plug-in can
  // thus yield both a warning and a catalog entry.
  put(root / "broken/META-INF/plugin.xml", "<idea-plugin><id>x");
  put(root / "broken/plugin.xml", plugin_xml("from.fallback", "F"));
  put(root / "icons/plugin.xml", plugin_xml("icons", "I"));
  // The PNG becomes the icon because the SVG is over the limit. A JAR behaves differently: there
  // an oversized SVG gives a warning and no icon, even with a PNG present.
  put(root / "icons/pluginIcon.png", "PNG");
  put(root / "icons/META-INF/pluginIcon.svg", std::string(600'000, 's'));  // too large: skipped silently
  // JARs of a directory plug-in: the first in path order with a descriptor.
  put_jar(root / "jars/a-nodescriptor.jar", {{"x.txt", "x"}});
  // The upper-case extension counts as a JAR. b.JAR precedes lib/c.jar in path order, so jar.b is
  // taken and jar.c never appears.
  put_jar(root / "jars/b.JAR", {{"META-INF/plugin.xml", plugin_xml("jar.b", "B")}});
  put_jar(root / "jars/lib/c.jar", {{"META-INF/plugin.xml", plugin_xml("jar.c", "C")}});
  // A link among the JARs of a directory plug-in passes without a warning, unlike the link placed
  // directly in the root below.
  std::filesystem::create_symlink(root / "jars/b.JAR", root / "jars/0-link.jar");
  // Single JARs, links and other files.
  put_jar(root / "single.JAR",
          {{"META-INF/plugin.xml", plugin_xml("single", "S")}, {"META-INF/pluginIcon.svg", "<svg/>"}});
  std::filesystem::create_directory_symlink(root / "both", root / "linked-dir");
  put(root / "notes.txt", "not a plug-in");
  // A JAR without a descriptor is ignored as quietly as notes.txt.
  put_jar(root / "zz-no-descriptor.jar", {{"a", "b"}});

  Scan scan;
  ASSERT_TRUE(scan.run(root));
  EXPECT_EQ(scan.ids(), (std::vector<std::string>{"from.fallback", "from.meta", "icons", "jar.b", "single"}));
  // Only the start of the parse error is fixed, since the rest of the text comes from the XML
  // parser. The warnings follow the path order of the entries: broken before linked-dir.
  EXPECT_THAT(scan.warnings, ElementsAre(HasSubstr("Could not read " + (root / "broken/META-INF/plugin.xml").string() +
                                                   ": xml parse error: "),
                                         "Skipped symlinked plugin entry " + (root / "linked-dir").string()));
  ASSERT_TRUE(scan.catalog.at("icons").record.icon);
  EXPECT_EQ(scan.catalog.at("icons").record.icon->media_type, "image/png");
  EXPECT_EQ(scan.catalog.at("icons").record.icon->data_base64, text::base64_encode(std::string_view("PNG")));
  EXPECT_EQ(scan.catalog.at("single").record.icon->media_type, "image/svg+xml");
  EXPECT_EQ(scan.catalog.at("single").record.source, PluginSource::Bundled);
}

TEST(PluginScan, LimitsBecomeWarnings) {
  TempDir dir;
  const auto root = dir / "plugins";
  // Three-digit names make text order equal to number order, so the 512 entries that are kept are
  // exactly p000 to p511.
  for (int i = 0; i < 600; ++i)
    put(root / fmt::format("p{:03}/plugin.xml", i), plugin_xml(fmt::format("p{:03}", i), "P"));
  Scan scan;
  ASSERT_TRUE(scan.run(root));
  EXPECT_EQ(scan.catalog.size(), 512u);
  EXPECT_EQ(scan.catalog.rbegin()->first, "p511");
  EXPECT_THAT(scan.warnings,
              ElementsAre(fmt::format("Plugin root {} contains more than 512 entries; the remainder was not inspected",
                                      root.string())));

  TempDir other;
  // The padding sits in an XML comment, so the descriptor is well formed and only its size, just
  // above 2'097'152 bytes, is wrong.
  put_jar(other / "huge.jar",
          {{"META-INF/plugin.xml", descriptor("<id>h</id><!--" + std::string(2'097'152, 'x') + "-->")}});
  // The SVG is one byte over 524'288. The plug-in stays in the catalog without an icon, and the
  // small PNG does not step in.
  put_jar(other / "icon.jar", {{"META-INF/plugin.xml", plugin_xml("icon", "I")},
                               {"META-INF/pluginIcon.svg", std::string(524'289, 'x')},
                               {"META-INF/pluginIcon.png", "png"}});
  put(other / "bad.jar", "not a zip");
  Scan limits;
  ASSERT_TRUE(limits.run(other.path()));
  EXPECT_EQ(limits.ids(), std::vector<std::string>{"icon"});
  EXPECT_EQ(limits.catalog.at("icon").record.icon, std::nullopt);
  EXPECT_THAT(limits.warnings,
              ElementsAre(HasSubstr("Could not inspect plugin JAR " + (other / "bad.jar").string() + ": invalid Zip"),
                          "Could not read descriptor from " + (other / "huge.jar").string() +
                              ": archive entry `META-INF/plugin.xml` exceeds the 2097152-byte limit",
                          "Could not read icon from " + (other / "icon.jar").string() +
                              ": archive entry `META-INF/pluginIcon.svg` exceeds the 524288-byte limit"));
  // The warning list stops at 64.
  std::vector<std::string> warnings;
  // Of the 70 messages 0 to 63 are kept. A full list drops new warnings and leaves the old ones in
  // place.
  for (int i = 0; i < 70; ++i) push_warning(warnings, std::to_string(i));
  EXPECT_EQ(warnings.size(), 64u);
  EXPECT_EQ(warnings.back(), "63");
}

TEST(PluginScan, IncludedDescriptorParts) {
  TempDir dir;
  const auto root = dir / "plugins";
  // The descriptor alone has no id: its parts, from this JAR and from a sibling JAR, supply it.
  put_jar(root / "split/lib/a.jar",
          {{"META-INF/plugin.xml", "<idea-plugin><include href=\"/part1.xml\"/></idea-plugin>"},
           {"META-INF/part1.xml", descriptor("<id>split</id><include href=\"dir/part2.xml\"/>"
                                             "<include href=\"part1.xml\"/>")}});
  // part2.xml lives in the sibling JAR and includes part1.xml again, while part1.xml includes
  // itself too. The scan has to end despite these loops, and dep.two must be listed once.
  put_jar(root / "split/lib/b.jar", {{"dir/part2.xml", descriptor("<depends>dep.two</depends>"
                                                                  "<include href=\"part1.xml\"/>")}});
  // A sound descriptor never reads its includes.
  put_jar(root / "sound.jar", {{"META-INF/plugin.xml", descriptor("<id>sound</id><include href=\"p.xml\"/>")},
                               {"META-INF/p.xml", descriptor("<depends>only.in.part</depends>")}});
  std::string many = "<idea-plugin>";
  std::vector<std::pair<std::string, std::string>> entries;
  // 65 includes are one more than the limit of 64. Each part exists and is valid, so the count
  // alone causes the failure.
  for (int i = 0; i < 65; ++i) {
    many += fmt::format("<include href=\"p{}.xml\"/>", i);
    entries.emplace_back(fmt::format("META-INF/p{}.xml", i), descriptor(""));
  }
  entries.emplace_back("META-INF/plugin.xml", many + "</idea-plugin>");
  put_jar(root / "many.jar", entries);
  // The include that cannot be found is not reported itself; the warning is about the id and name
  // that are still missing.
  put_jar(root / "none.jar", {{"META-INF/plugin.xml", "<idea-plugin><include href=\"gone.xml\"/></idea-plugin>"}});

  Scan scan;
  ASSERT_TRUE(scan.run(root));
  EXPECT_EQ(scan.ids(), (std::vector<std::string>{"sound", "split"}));
  EXPECT_EQ(scan.catalog.at("split").record.required_plugin_ids, std::vector<std::string>{"dep.two"});
  // The part would have added only.in.part, so the empty list proves it was not read.
  EXPECT_TRUE(scan.catalog.at("sound").record.required_plugin_ids.empty());
  EXPECT_THAT(scan.warnings, ElementsAre("Could not resolve descriptor includes from " + (root / "many.jar").string() +
                                             ": plugin descriptor contains more than 64 includes",
                                         "Could not parse descriptor from " + (root / "none.jar").string() +
                                             ": plugin id and name are missing"));
}

TEST(PluginScan, MergeRules) {
  TempDir dir;
  // Within one root the first entry in path order wins, so a keeps the id and b is ignored.
  put(dir / "ide/a/plugin.xml", plugin_xml("same", "First IDE"));
  put(dir / "ide/b/plugin.xml", plugin_xml("same", "Second IDE"));
  put(dir / "ide/c/plugin.xml", plugin_xml("detail", "IDE detail"));
  put(dir / "ide/d/plugin.xml", plugin_xml("replaced", "IDE copy"));
  // A user plug-in replaces the bundled one with the same id, but a second user copy does not
  // replace the first.
  put(dir / "user/a/plugin.xml", plugin_xml("replaced", "User copy"));
  put(dir / "user/b/plugin.xml", plugin_xml("replaced", "Second user copy"));
  // "<idea-plugin" is 12 characters long, so the attribute lands just before the closing bracket
  // of the tag. A user plug-in marked this way must not replace the bundled one.
  put(dir / "user/c/plugin.xml",
      descriptor("<id>detail</id><name>User detail</name>").insert(12, " implementation-detail=\"true\""));
  Scan scan;
  // The bundled root goes first, so the user root finds the ids already taken and the replacement
  // rules come into play.
  ASSERT_TRUE(scan.run(dir / "ide", PluginSource::Bundled));
  ASSERT_TRUE(scan.run(dir / "user", PluginSource::User));
  EXPECT_EQ(scan.catalog.at("same").record.name, "First IDE");
  EXPECT_EQ(scan.catalog.at("replaced").record.name, "User copy");
  EXPECT_EQ(scan.catalog.at("replaced").record.source, PluginSource::User);
  EXPECT_EQ(scan.catalog.at("detail").record.name, "IDE detail");
  EXPECT_TRUE(scan.warnings.empty());
}

}  // namespace
}  // namespace velmora::ide_plugins
