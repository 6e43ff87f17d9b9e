/*
 * Checks how active bundled plugins turn into an ordered list of compile-server JAR paths. The
 * first two tests work on a fake IDE copy on disk, while the later ones build descriptors or XML
 * by hand and call the inner steps directly. Within a test, files written for one step stay in
 * place for the next unless they are removed, so the order of the steps matters. The inner calls
 * each get a fresh GraphBudget, which keeps the cost of one case from counting against another.
 */
#include "jps_capability/capability_inputs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;
using metadata_graph_budget::GraphBudget;

IdeProductIdentity identity_of(const testing::FakeIdeCopy& copy) { return *read_product_identity(copy.ide); }

// Returns the archive as bytes and leaves writing it to the caller, so the same helper can make a
// class JAR or one that holds a descriptor.
std::string jar_of(const std::string& name, const std::string& data) {
  testing::ZipSpec spec;
  testing::ZipEntrySpec entry;
  entry.name = name;
  entry.data = data;
  spec.entries = {entry};
  return testing::build_zip(spec);
}

TEST(HeadlessJpsCapabilityInputs, TheFakeIdesJavaPluginContributesItsCompileServerJar) {
  testing::FakeIdeCopy copy;
  const auto captured = capture_capability_inputs_with_hook(copy.ide, copy.plugins, copy.config, identity_of(copy));
  ASSERT_TRUE(captured) << captured.error().text();
  const fs::path contributed = copy.ide / "plugins/java/lib/java-compile-server.jar";
  EXPECT_EQ(captured->contribution_paths, std::vector<fs::path>{contributed});
  EXPECT_EQ(captured->witness.contribution_paths, std::vector<fs::path>{contributed});
  // Revalidation over unchanged folders has to reproduce the digest in the witness. It runs before
  // the plugin is disabled, because that step changes the config folder.
  EXPECT_EQ(fingerprint::revalidate_with(copy.ide, copy.plugins, copy.config, captured->witness).value_or(""),
            captured->witness.digest);

  // Disabling the plugin drops its contribution.
  testing::write_file(copy.config / "disabled_plugins.txt", "\r\n  com.intellij.java  \r\n\n");
  // The id stands between spaces, with CRLF line ends and blank lines around it, so the
  // contribution disappears only if lines are trimmed before they are matched.
  const auto disabled = capture_capability_inputs_with_hook(copy.ide, copy.plugins, copy.config, identity_of(copy));
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_TRUE(disabled->contribution_paths.empty());

  IdeProductIdentity other = identity_of(copy);
  // Only the copy in memory is altered, so the refusal comes from comparing the given identity
  // with what the IDE folder says.
  other.version = "2024.3.7";
  EXPECT_EQ(capture_capability_inputs_with_hook(copy.ide, copy.plugins, copy.config, other).error().text(),
            "selected IDE product identity changed before dynamic probing");
}

TEST(HeadlessJpsCapabilityInputs, DisabledPluginListsAndPrimaryDescriptors) {
  testing::FakeIdeCopy copy;
  fs::create_symlink(copy.dir / "elsewhere.txt", copy.config / "disabled_plugins.txt");
  EXPECT_EQ(read_disabled_plugins(copy.config).error().text(),
            "disabled_plugins.txt is not a regular non-symlink file");
  fs::remove(copy.config / "disabled_plugins.txt");
  // An absent list is an ordinary state and means that no plugin is disabled, unlike the link
  // above, which is an error.
  EXPECT_TRUE(read_disabled_plugins(copy.config)->empty());
  // The lines are `a`, ` b `, an empty one and `a` again. Trimming, skipping the empty line and
  // merging the duplicate leave {a, b}.
  testing::write_file(copy.config / "disabled_plugins.txt", "a\r\n b \n\na\n");
  EXPECT_EQ(*read_disabled_plugins(copy.config), (std::set<std::string>{"a", "b"}));
  // The hex escape stops at `i`, which is no hex digit, so the line is `bad`, a control byte of
  // value 1, then `id`. One such line makes the whole list an error instead of being skipped.
  testing::write_file(copy.config / "disabled_plugins.txt", "bad\x01id\n");
  EXPECT_EQ(read_disabled_plugins(copy.config).error().text(), "disabled IDE plugin identity is malformed");
  // The malformed list must go first, or the captures below could fail on it and not on the
  // descriptors.
  fs::remove(copy.config / "disabled_plugins.txt");

  // A descriptor both as a file and inside a library JAR.
  fs::create_directories(copy.ide / "plugins/java/META-INF");
  testing::write_file(copy.ide / "plugins/java/META-INF/plugin.xml", "<idea-plugin><id>x</id></idea-plugin>");
  EXPECT_EQ(capture_capability_inputs_with_hook(copy.ide, copy.plugins, copy.config, identity_of(copy)).error().text(),
            "bundled plugin has multiple primary descriptors");
  fs::remove(copy.ide / "plugins/java/META-INF/plugin.xml");

  // Two plugins of one identity, even when neither is active.
  for (const char* name : {"one", "two"}) {
    // The id element holds only spaces, so the two plugins can clash only through their shared
    // name, which stands in for a blank id.
    fs::create_directories(copy.ide / "plugins" / name / "META-INF");
    testing::write_file(copy.ide / "plugins" / name / "META-INF/plugin.xml",
                        "<idea-plugin><name>Same</name><id>  </id></idea-plugin>");
  }
  EXPECT_EQ(capture_capability_inputs_with_hook(copy.ide, copy.plugins, copy.config, identity_of(copy)).error().text(),
            "bundled IDE plugin descriptors contain a duplicate id");
}

TEST(HeadlessJpsCapabilityInputs, ActivePluginsAndTheirContributions) {
  testing::TempDir dir;
  // Writes a JAR for every classpath entry and returns the matching descriptor. An entry such as
  // `../base/lib/base.jar` is created as well, under the plugin's own folder but outside its
  // `lib`, so its refusal is not caused by a missing file.
  const auto plugin = [&](const std::string& id, std::set<std::string> required, std::vector<std::string> classpath,
                          std::vector<std::pair<std::string, std::string>> optional = {}) {
    const fs::path directory = dir / id;
    fs::create_directories(directory / "lib");
    for (const std::string& entry : classpath) {
      fs::create_directories((directory / "lib" / entry).parent_path());
      testing::write_file(directory / "lib" / entry, jar_of("a.class", id));
    }
    return BundledPluginDescriptor{id, directory, std::move(required), std::move(optional), std::move(classpath)};
  };
  IdeProductIdentity identity;
  identity.bundled_plugins = {"base", "needs-base", "needs-needs", "needs-module", "needs-unknown", "off", "opt"};
  identity.bundled_plugin_ids = {identity.bundled_plugins.begin(), identity.bundled_plugins.end()};
  // This id has no descriptor, yet `needs-module` requires it and stays active, so a requirement
  // is met by the id list and does not need a parsed descriptor.
  identity.bundled_plugin_ids.insert("descriptorless");
  identity.modules = {"com.intellij.modules.java"};
  // The descriptors are moved into the call, so they are rebuilt for each run. Files added by hand
  // under `opt` are not touched by that and carry over from run to run.
  const auto run = [&](const std::set<std::string>& disabled) {
    std::vector<BundledPluginDescriptor> descriptors = {
        plugin("base", {}, {"base.jar", "sub/b.jar"}),
        plugin("needs-base", {"base"}, {"nb.jar"}),
        plugin("needs-needs", {"needs-base"}, {"nn.jar", "../base/lib/base.jar"}),
        plugin("needs-module", {"com.intellij.modules.java", "descriptorless"}, {"nm.jar"}),
        plugin("needs-unknown", {"com.example.unknown"}, {"nu.jar"}),
        plugin("off", {}, {"off.jar"}),
        plugin("unlisted", {}, {"unlisted.jar"}),
        plugin("opt", {}, {}, {{"base", "opt-base.xml"}}),
    };
    GraphBudget budget;
    return compile_server_contributions_from_descriptors(identity, disabled, std::move(descriptors), budget);
  };
  // A missing optional configuration of an active dependency is refused.
  EXPECT_EQ(run({"off", "needs-needs"}).error().text(),
            "active optional plugin config `opt-base.xml` is missing from plugin `opt`");
  // JAR names in an optional configuration are resolved against the plugin's `lib` folder, and the
  // space after the semicolon is trimmed.
  testing::write_file(dir / "opt/opt-base.xml",
                      R"(<idea-plugin><compileServer.plugin classpath="o.jar; base2.jar"/></idea-plugin>)");
  testing::write_file(dir / "opt/lib/o.jar", jar_of("o.class", "o"));
  testing::write_file(dir / "opt/lib/base2.jar", jar_of("b.class", "b"));
  const auto contributed = run({"off", "needs-needs"});
  ASSERT_TRUE(contributed) << contributed.error().text();
  // Order counts: plugins follow the descriptor list, and JARs follow their classpath.
  // `needs-unknown` is left out since its requirement is neither a known id nor a module, and
  // `unlisted` since the product identity does not name it.
  std::vector<fs::path> expected = {dir / "base/lib/base.jar",     dir / "base/lib/sub/b.jar",
                                    dir / "needs-base/lib/nb.jar", dir / "needs-module/lib/nm.jar",
                                    dir / "opt/lib/o.jar",         dir / "opt/lib/base2.jar"};
  EXPECT_EQ(*contributed, expected);

  // "needs-needs" names a JAR outside its library; disabling "base" removes it and, a pass later, it.
  EXPECT_FALSE(run({"off"}));
  const auto without_base = run({"base"});
  ASSERT_TRUE(without_base) << without_base.error().text();
  // `opt` itself stays active, but its configuration depends on `base` and so adds nothing. `off`
  // appears because this run does not disable it.
  EXPECT_EQ(*without_base, (std::vector<fs::path>{dir / "needs-module/lib/nm.jar", dir / "off/lib/off.jar"}));

  // The same configuration in a library JAR too is ambiguous.
  testing::write_file(dir / "opt/lib/config.jar", jar_of("opt-base.xml", "<idea-plugin/>"));
  // No classpath names `config.jar`, so the search for a configuration covers the JARs found in
  // the library folder, not just the listed ones.
  EXPECT_EQ(run({"off", "needs-needs"}).error().text(), "active optional plugin config is ambiguous");
}

TEST(HeadlessJpsCapabilityInputs, CompileServerClasspathsOfADocument) {
  // The result is either the entries, each followed by a bar, or the error text. The first case
  // nests the element under another one, and the last two show that an empty entry is refused in
  // the middle and at the end alike.
  const struct {
    std::string xml;
    std::string result;
  } cases[] = {
      {R"(<idea-plugin><a><compileServer.plugin classpath=" a.jar ; sub/b.jar "/></a></idea-plugin>)",
       "a.jar|sub/b.jar|"},
      {R"(<idea-plugin><compileServer.plugin/></idea-plugin>)",
       "plugin descriptor has a compileServer.plugin without classpath"},
      {R"(<idea-plugin><compileServer.plugin classpath="a.jar;;b.jar"/></idea-plugin>)",
       "plugin descriptor has an invalid compile-server classpath"},
      {R"(<idea-plugin><compileServer.plugin classpath="a.jar;"/></idea-plugin>)",
       "plugin descriptor has an invalid compile-server classpath"},
  };
  for (const auto& c : cases) {
    const auto document = xml_metadata::parse(c.xml);
    ASSERT_TRUE(document);
    GraphBudget budget;
    const auto entries = compile_classpaths_from_document(*document, "plugin descriptor", budget);
    std::string joined;
    if (entries) {
      for (const std::string& entry : *entries) joined += entry + "|";
    } else {
      joined = entries.error().text();
    }
    EXPECT_EQ(joined, c.result);
  }
  std::string many = "<idea-plugin><compileServer.plugin classpath=\"";
  // The loop yields 257 entries, j0.jar to j256.jar. The separator is left out before the first,
  // since an empty entry would trigger the other classpath error.
  for (int i = 0; i < 257; ++i) many += fmt::format("{}j{}.jar", i == 0 ? "" : ";", i);
  many += "\"/></idea-plugin>";
  GraphBudget budget;
  EXPECT_EQ(compile_classpaths_from_document(*xml_metadata::parse(many), "plugin descriptor", budget).error().text(),
            "plugin descriptor compile-server classpath exceeds its safety bound");
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
