/*
 * Tests reading entries out of a runtime jar, rebuilding a jar from a changed set of entries, and
 * locating the jars that a set of units requires. The archives are small zips built in memory or a
 * fixture jar, placed in a temporary project where the locator needs real paths. Reading refuses a
 * whole archive for one bad entry, whereas locating records a failure for each artifact key and
 * carries on with the others. The rebuild test reads its result back through the same reader, so
 * both sides must agree on the entries.
 */
#include "jar/performance/runtime_jars.hpp"

#include <gtest/gtest.h>

#include "jar/jar_fixture.hpp"
#include "jar/zip_archive.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar::performance {
namespace {

using namespace jar::testing;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

// Takes a list of pairs rather than a map so that entry order and duplicate names reach the
// archive; the duplicate test relies on that.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  velmora::testing::ZipSpec spec;
  for (const auto& [name, data] : entries) spec.entries.push_back(zip_entry(name, data, true));
  return velmora::testing::build_zip(spec);
}

// Builds a unit with one variant. The first string of each pair is the artifact key, such as `pl`,
// under which results and failures are later looked up; the second is the entry needed from that
// jar.
Unit unit_needing(const std::vector<std::pair<std::string, std::string>>& jar_names) {
  Variant variant{"v1", {}, {}};
  for (const auto& [jar, name] : jar_names) variant.requires_.push_back({jar, name, {}});
  return Unit{"u", "U", "", {variant}};
}

TEST(NativeRuntimeJars, ArchiveRulesCoverEveryEntry) {
  // A signature file in lower case, a versioned class, an absolute path and a path with `..`. Each
  // is paired with the harmless entry `a` below, so one bad entry is enough to refuse the archive.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"meta-inf/k.sf", "x"}, {"META-INF/versions/9/a/B.class", "x"}, {"/abs", "x"}, {"a/../b", "x"}};
  for (const auto& entry : refused) {
    EXPECT_EQ(archive_selected_entries(zip_of({{"a", "1"}, entry}), std::nullopt).error().text(),
              "Unsafe, duplicate, signed or multi-release runtime JAR")
        << entry.first;
  }
  EXPECT_EQ(archive_selected_entries(zip_of({{"a", "1"}, {"a", "2"}}), std::nullopt).error().text(),
            "Unsafe, duplicate, signed or multi-release runtime JAR");
  // A `module-info.class` under `META-INF/versions` is tolerated although other classes there are
  // not. The filter then returns `b` alone, without the entries that were not asked for.
  const auto selected =
      archive_selected_entries(zip_of({{"a", "1"}, {"META-INF/versions/9/module-info.class", "m"}, {"b", "2"}}),
                               std::set<std::string>{"b"});
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(*selected, (std::map<std::string, std::string>{{"b", "2"}}));

  // Declared sizes count, selected or not: one entry above 64 MiB, or a total above 1 GiB.
  velmora::testing::ZipSpec big;
  big.entries.push_back(zip_entry("huge", "x", true));
  // Changes the size declared in the central directory while the data stays one byte long. The
  // value is 64 MiB plus one, just over the bound for a single entry.
  big.entries.back().central_size = 67108865;
  EXPECT_EQ(archive_selected_entries(velmora::testing::build_zip(big), std::set<std::string>{}).error().text(),
            "Expanded runtime JAR exceeds limit");
  velmora::testing::ZipSpec many;
  // Each entry declares exactly 64 MiB, which is allowed, so the total is what trips: 16 entries
  // make exactly 1 GiB and the 17th goes over it.
  for (int i = 0; i < 17; ++i) {
    many.entries.push_back(zip_entry("e" + std::to_string(i), "x", true));
    many.entries.back().central_size = 67108864;
  }
  EXPECT_EQ(archive_selected_entries(velmora::testing::build_zip(many), std::set<std::string>{}).error().text(),
            "Expanded runtime JAR exceeds limit");
}

TEST(NativeRuntimeJars, RebuildKeepsUnchangedEntriesRawAndVerifies) {
  const std::string source = velmora::testing::read_file(fixture_jar(17));
  auto desired = archive_selected_entries(source, std::nullopt).value();
  // Rebuilding with an unchanged map is the baseline: the entries must come back in the same
  // number and order.
  const auto same = rebuild(source, desired);
  ASSERT_TRUE(same) << same.error().text();
  const auto before = ZipArchive::open(source).value();
  const auto after = ZipArchive::open(*same).value();
  ASSERT_EQ(after.size(), before.size());
  // Compares the entries as stored in the archive rather than their expanded contents, so an entry
  // that was needlessly packed again could show up here.
  for (std::uint64_t i = 0; i < before.size(); ++i) EXPECT_EQ(after.read_raw(i).value(), before.read_raw(i).value());

  const std::string impl = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class";
  // One removal, one replacement and two additions in a single rebuild, so that all kinds of
  // change are checked together.
  desired.erase("META-INF/MANIFEST.MF");
  desired[impl] = "changed";
  desired["zz/Added.class"] = "added";
  desired["aa/Added.class"] = "first";
  const auto changed = rebuild(source, desired);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(archive_selected_entries(*changed, std::nullopt).value(), desired);
  const auto names = ZipArchive::open(*changed)->names().value();
  // Added entries follow the kept ones and are sorted among themselves: `aa` comes before `zz`
  // although it was put into the map later, and it does not move to the front of the archive.
  EXPECT_EQ(names[names.size() - 2], "aa/Added.class");
  EXPECT_EQ(names.back(), "zz/Added.class");
}

TEST(NativeRuntimeJars, LocatesEachKeyOrRecordsItsFailure) {
  const TempDir dir;
  // Resolves links in the temporary directory's own path first, so that the link checks below
  // concern just what the test puts under the root.
  const auto root = std::filesystem::canonical(dir.path());
  write_file_creating_parents(root / "modules/configuration/product.properties",
                              "product.name=PolicyCenter\nproduct.majorversion=10\nproduct.minorversion=2\n"
                              "product.patchversion=3\n");
  write_file_creating_parents(root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar",
                              velmora::testing::read_file(fixture_jar(17)));
  write_file_creating_parents(root / "repository/com/zedorizid/pl/pl/1.0/pl-1.0.jar", zip_of({{"p/L.class", "pl"}}));
  // Two versions of one artifact and, so far, no module file to say which is active.
  write_file_creating_parents(root / "repository/org/gosu-lang/gosu/gosu-core/2.0/gosu-core-2.0.jar",
                              zip_of({{"c", "1"}}));
  write_file_creating_parents(root / "repository/org/gosu-lang/gosu/gosu-core/2.1/gosu-core-2.1.jar",
                              zip_of({{"c", "2"}}));
  // Four keys in one load: two that resolve, one with two candidate jars and one that is not a
  // known artifact.
  const std::vector<Unit> units = {unit_needing({{"pc", "com/zedorizid/pc/api/productmodel/ProductModelLoader.class"},
                                                 {"pl", "p/L.class"},
                                                 {"core", "c"},
                                                 {"weird", "w"}})};
  auto loaded = load_jars(root, units, false);
  // Indexing `failures` inserts an empty string for a key without a failure, so `loaded` cannot be
  // const. The message is built just when the assertion fails.
  ASSERT_EQ(loaded.located.count("pc"), 1u) << loaded.failures["pc"];
  // Holds the one requested entry, although the fixture jar was stored whole.
  EXPECT_EQ(loaded.located["pc"].entries.size(), 1u);
  ASSERT_EQ(loaded.located.count("pl"), 1u) << loaded.failures["pl"];
  EXPECT_EQ(loaded.located["pl"].entries.at("p/L.class"), "pl");
  EXPECT_EQ(loaded.failures["core"], "No unambiguous active gosu-core runtime JAR");
  EXPECT_EQ(loaded.failures["weird"], "Unknown runtime artifact weird");

  // The module's classpath picks one of the two; naming both is ambiguous.
  const std::string one = R"(<module><component name="NewModuleRootManager"><orderEntry type="module-library"><library>
<CLASSES><root url="jar://$PROJECT_DIR$/repository/org/gosu-lang/gosu/gosu-core/2.1/gosu-core-2.1.jar!/"/></CLASSES>
</library></orderEntry></component></module>)";
  write_file_creating_parents(root / "modules/configuration/configuration.iml", one);
  loaded = load_jars(root, units, true);
  ASSERT_EQ(loaded.located.count("core"), 1u) << loaded.failures["core"];
  // The value `2` comes from the 2.1 jar, which proves that the classpath made the choice.
  EXPECT_EQ(loaded.located["core"].entries.at("c"), "2");
  std::string both = one;
  // Names the 2.0 jar relative to the module. The module lies in `modules/configuration`, so two
  // steps up lead to the project root. The result is ambiguous just because both spellings resolve
  // to jars in the repository.
  both.insert(both.find("</CLASSES>"),
              R"(<root url="jar://$MODULE_DIR$/../../repository/org/gosu-lang/gosu/gosu-core/2.0/gosu-core-2.0.jar!/"/>)");
  velmora::testing::write_file(root / "modules/configuration/configuration.iml", both);
  EXPECT_EQ(load_jars(root, units, false).failures["core"], "Ambiguous active gosu-core runtime JAR");

  // Links are refused below the root.
  std::filesystem::create_directory_symlink(root / "repository/com/zedorizid/pl/pl/1.0",
                                            root / "repository/com/zedorizid/pl/pl/2.0");
  // The real 1.0 directory, which loaded before, is still there; a link beside it is enough to
  // fail the key.
  EXPECT_EQ(load_jars(root, units, false).failures["pl"], "Runtime coordinate contains a symlink");
  // A path outside the root and a path that passes through a link inside the root are told apart
  // by their messages.
  EXPECT_EQ(path_within(root, "/elsewhere/x.jar").error().text(), "Runtime JAR escaped project root");
  EXPECT_EQ(path_within(root, root / "repository/com/zedorizid/pl/pl/2.0/pl-1.0.jar").error().text(),
            "Runtime JAR path contains a symlink");
}

}  // namespace
}  // namespace velmora::jar::performance
