/*
 * Saves changes to the set of disabled IDE plug-ins and checks the resulting file, the report and
 * the refusals. Each test works on a temporary application bundle, home and project; a request
 * carries the revision from an earlier inspection, and the save goes ahead only if that still
 * matches the settings on disk. A successful save rewrites disabled_plugins.txt and returns a
 * snapshot with the new revision, while a dry run returns the same kind of report without touching
 * the disk. Some tests call the writer directly, so that they can change the file between its
 * inspection and the write.
 */
#include "ide_plugins/apply.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ide_plugins/plugin_fixtures.hpp"

namespace velmora::ide_plugins {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using testing::plugins::plugin_xml;
using testing::plugins::product_info;
using testing::plugins::put;
using testing::plugins::put_bundle;

// The catalog is small but linked: "b" needs plug-in "a", "m" needs module mod.a, which "a"
// provides, and "c" stands alone. "c" can therefore be switched freely, while disabling "a"
// affects two others.
class PluginApply : public ::testing::Test {
 protected:
  PluginApply() {
    // The JetBrains directory exists but its Studio2024.1 child does not, so the first save in a
    // test also has to create the configuration directory.
    std::filesystem::create_directories(dir_ / "home/Library/Application Support/JetBrains");
    std::filesystem::create_directories(dir_ / "project");
    // The directory name given here must match the last part of config(), or the tests would look
    // for the settings file in the wrong place. Listing "core" as essential keeps it out of the
    // catalog that requests are checked against.
    put_bundle(app_, product_info("Studio2024.1", R"(,"essentialPlugins":["core"])"));
    plugin("a", "");
    plugin("b", "<depends>a</depends>");
    plugin("c", "");
    plugin("m", "<depends>mod.a</depends>");
    plugin("core", "");
    // This overwrites the plain descriptor written for "a" above with one that also declares the
    // module "m" depends on.
    put(app_ / "Contents/plugins/a/plugin.xml", plugin_xml("a", "a", "<module value=\"mod.a\"/>"));
  }
  void plugin(const std::string& id, const std::string& extra) {
    put(app_ / "Contents/plugins" / id / "plugin.xml", plugin_xml(id, id, extra));
  }
  std::filesystem::path config() const { return dir_ / "home/Library/Application Support/JetBrains/Studio2024.1"; }
  std::filesystem::path file() const { return config() / "disabled_plugins.txt"; }
  // The inspection runs anew on every call, so the result reflects the files as they are at that
  // moment.
  std::string revision() const { return inspect({app_, dir_ / "project", dir_ / "home"})->snapshot.revision; }
  // Without an expected revision the current one is used, which passes the staleness check; tests
  // of that check pass their own string.
  Result<IdePluginApplyReport> apply(std::vector<std::string> enable, std::vector<std::string> disable,
                                     bool dry_run = false, std::optional<std::string> expected = std::nullopt) {
    IdePluginApplyRequest request{
        app_,          dir_ / "project", expected.value_or(revision()), std::move(enable), std::move(disable),
        dir_ / "home", dry_run};
    return apply_ide_plugins(request);
  }
  // Meant for requests that must fail, since it reads the error without testing for success.
  std::string error(std::vector<std::string> enable, std::vector<std::string> disable) {
    return apply(std::move(enable), std::move(disable)).error().text();
  }
  // Lists everything beside the settings file, such as a temporary file that was not cleaned up.
  // The configuration directory must already exist, or the iterator throws.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(config())) {
      const auto name = entry.path().filename().string();
      if (name != "disabled_plugins.txt") names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::filesystem::path app_ = dir_ / "Studio.app";
};

TEST_F(PluginApply, SaveWritesTheSortedOwnerOnlyFile) {
  // The ids are trimmed, merged and sorted: "m", " c " and "c" become "c" and "m". Disabling "m"
  // is allowed because no other plug-in depends on it.
  auto report = apply({}, {"m", " c ", "c"});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->changed);
  EXPECT_TRUE(report->restart_required);
  EXPECT_FALSE(report->dry_run);
  EXPECT_EQ(report->changed_plugin_ids, (std::vector<std::string>{"c", "m"}));
  EXPECT_EQ(testing::read_file(file()), "c\nm\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask keeps the special bits as well as the permissions, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  // The snapshot is taken after the write, so its revision can serve as the expected one for the
  // next save.
  EXPECT_EQ(report->snapshot.revision, revision());
  for (const auto& plugin : report->snapshot.plugins) {
    EXPECT_EQ(plugin.enabled, plugin.id != "c" && plugin.id != "m") << plugin.id;
  }
  EXPECT_THAT(nlohmann::ordered_json(*report).dump(),
              ::testing::StartsWith(R"({"schema_version":"ide_plugin_apply.v1","changed":true,"dry_run":false,)"
                                    R"("restart_required":true,"changed_plugin_ids":["c","m"],"snapshot":{)"
                                    R"("schema_version":"ide_plugins.v1",)"));

  // Enabling the only catalog ids leaves what no catalog plug-in has; an empty set is an empty file.
  put(file(), "a\nb\nnot.installed\n");
  ASSERT_TRUE(apply({"a", "b"}, {}));
  EXPECT_EQ(testing::read_file(file()), "not.installed\n");
  put(file(), "c\n");
  ASSERT_TRUE(apply({"c"}, {}));
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::file_size(file()), 0u);
}

TEST_F(PluginApply, RequestChecks) {
  // An empty revision counts as a mismatch and not as a request to skip the check.
  EXPECT_EQ(apply({}, {"c"}, false, std::string("")).error().text(),
            "IDE plugin settings changed after the Plugins screen was opened; reload before saving");
  EXPECT_EQ(apply({}, {"c"}, false, std::string("sha256:0")).error().text(),
            "IDE plugin settings changed after the Plugins screen was opened; reload before saving");
  // White space around the expected revision is trimmed before the comparison.
  EXPECT_TRUE(apply({}, {"c"}, true, " \n" + revision() + "\n "));
  // Neither id is in the catalog, yet the conflict is what gets reported, so that check runs
  // before the catalog lookup.
  EXPECT_EQ(error({"zz", "x"}, {"x"}), "plugin `x` cannot be enabled and disabled in one save");
  // The settings file holds one id per line, so an id with a line break inside would turn into two
  // entries.
  EXPECT_EQ(error({"a\nb"}, {}), "plugin id is empty or contains unsupported characters");
  EXPECT_EQ(error({"   "}, {}), "plugin id is empty or contains unsupported characters");
  EXPECT_EQ(error({"core"}, {}), "plugin `core` is not present in the current IDE catalog");
  put(file(), "only.listed\n");
  // Being listed in the settings file does not make an id known; it has to belong to an installed
  // plug-in. The refused request also leaves the file as it was.
  EXPECT_EQ(error({"only.listed"}, {}), "plugin `only.listed` is not present in the current IDE catalog");
  EXPECT_EQ(testing::read_file(file()), "only.listed\n");
}

TEST_F(PluginApply, Dependencies) {
  // Both "b" and "m" would lose what they need, and the message names the first of them.
  EXPECT_EQ(error({}, {"a"}), "plugin `b` would remain enabled while required plugin `a` is disabled");
  std::filesystem::remove(file());
  // "m" requires module mod.a, which "a" provides.
  plugin("b", "");
  // With "b" free of dependencies the module link is the one left. The message names the plug-in
  // that provides mod.a, not the module.
  EXPECT_EQ(error({}, {"a"}), "plugin `m` would remain enabled while required plugin `a` is disabled");
  plugin("b", "<depends>a</depends>");
  // Disabling the dependants in the same request is accepted, because the check looks at the final
  // state and not at one id at a time.
  ASSERT_TRUE(apply({}, {"a", "b", "m"}));
  EXPECT_EQ(testing::read_file(file()), "a\nb\nm\n");
  // A pair that was already there does not block an unrelated change.
  put(file(), "a\n");
  // "b" and "m" already run without "a" before the request, so only newly broken pairs can stop a
  // save.
  const auto report = apply({}, {"c"});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(testing::read_file(file()), "a\nc\n");
}

TEST_F(PluginApply, NothingToChange) {
  // Spaces, a carriage return and a blank line still read as the single id "c", which makes it
  // possible to tell an untouched file from a rewritten one.
  put(file(), " c \r\n\n");
  const auto before = revision();
  // The three requests are an empty one, disabling "c" when it is already disabled, and enabling
  // "a" when it is already enabled.
  for (const auto& [enable, disable] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{{{}, {}}, {{}, {"c"}}, {{"a"}, {}}}) {
    const auto report = apply(enable, disable);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(report->changed);
    EXPECT_FALSE(report->restart_required);
    EXPECT_TRUE(report->changed_plugin_ids.empty());
    EXPECT_EQ(report->snapshot.revision, before);
  }
  // The odd spacing survives, so a request that changes nothing does not tidy the file either.
  EXPECT_EQ(testing::read_file(file()), " c \r\n\n");
}

TEST_F(PluginApply, DryRunPreviewsWithTheSameRevision) {
  const auto before = revision();
  const auto preview = apply({}, {"c"}, true, before);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->dry_run);
  EXPECT_TRUE(preview->changed);
  EXPECT_EQ(preview->changed_plugin_ids, std::vector<std::string>{"c"});
  // The plug-in flags show the state after the change, but the revision stays that of the disk, so
  // the same value is still valid for the real save below.
  EXPECT_EQ(preview->snapshot.revision, before);
  for (const auto& plugin : preview->snapshot.plugins) EXPECT_EQ(plugin.enabled, plugin.id != "c");
  EXPECT_FALSE(std::filesystem::exists(config()));
  const auto saved = apply({}, {"c"}, false, before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->changed_plugin_ids, preview->changed_plugin_ids);
  EXPECT_NE(saved->snapshot.revision, before);
}

TEST_F(PluginApply, WriterRefusesAFileChangedUnderIt) {
  std::filesystem::create_directories(config());
  put(file(), "a\n");
  // The state is captured before the edit below, which imitates another program writing between
  // inspection and save.
  const auto inspected = *read_disabled_plugin_state(file());
  put(file(), "edited by the IDE\n");
  EXPECT_EQ(write_disabled_plugins_atomically(config(), file(), {"c"}, inspected, std::nullopt).error().text(),
            "IDE plugin settings changed while Save was in progress; reload before saving");
  EXPECT_EQ(testing::read_file(file()), "edited by the IDE\n");
  EXPECT_TRUE(leftovers().empty());

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  // With a directory at the file's path the writer reports the wrong kind of entry and not a
  // changed file.
  EXPECT_EQ(write_disabled_plugins_atomically(config(), file(), {"c"}, inspected, std::nullopt).error().text(),
            "disabled plugin settings are not a regular file: " + file().string());
}

TEST_F(PluginApply, ConfigurationDirectories) {
  // One missing level is made; a missing JetBrains directory is made with its ancestors.
  ASSERT_TRUE(apply({}, {"c"}));
  EXPECT_EQ(testing::read_file(file()), "c\n");
  std::filesystem::remove_all(dir_ / "home/Library");
  ASSERT_TRUE(apply({}, {"c"}));
  EXPECT_EQ(testing::read_file(file()), "c\n");

  // A missing file is a valid state and not an error, so the writer can be given "absent" as what
  // it expects to find.
  const auto absent = read_disabled_plugin_state(dir_ / "x/disabled_plugins.txt");
  put(dir_ / "plain", "");
  // Here the parent of the configuration directory is a regular file, while in the next call the
  // configuration path itself is one, so the two messages tell which level is wrong.
  EXPECT_EQ(write_disabled_plugins_atomically(dir_ / "plain/config", dir_ / "plain/config/disabled_plugins.txt", {},
                                              *absent, std::nullopt)
                .error()
                .text(),
            "JetBrains configuration root is not a regular directory: " + (dir_ / "plain").string());
  EXPECT_EQ(
      write_disabled_plugins_atomically(dir_ / "plain", dir_ / "plain/disabled_plugins.txt", {}, *absent, std::nullopt)
          .error()
          .text(),
      "IDE configuration path is not a regular directory: " + (dir_ / "plain").string());
}

TEST_F(PluginApply, ProjectLocalProfile) {
  // The path is resolved first because the temporary directory may itself be reached through a
  // link, and the expected strings below are compared literally.
  const auto root = std::filesystem::canonical(dir_ / "project");
  // The project's own properties file moves the configuration into the project, so the save must
  // go there and not under the home directory.
  put(root / ".idea/settings/idea.properties", "idea.config.path=$PROJECT_DIR$/.idea/settings/config\n");
  auto report = apply({}, {"c"});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(testing::read_file(root / ".idea/settings/config/disabled_plugins.txt"), "c\n");
  EXPECT_EQ(report->snapshot.config_directory, (root / ".idea/settings/config").string());

  // A link inside the project on the way to the configuration is refused before anything is made.
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::create_directory_symlink(dir_ / "outside", root / "linked");
  const auto absent = *read_disabled_plugin_state(root / "linked/config/disabled_plugins.txt");
  // Passing the project root as the last argument makes the writer check the path below it for
  // links; the calls for the home directory pass nothing there.
  EXPECT_EQ(write_disabled_plugins_atomically(root / "linked/config", root / "linked/config/disabled_plugins.txt",
                                              {"c"}, absent, root)
                .error()
                .text(),
            fmt::format("`IDE configuration path` traverses a symlink at {}", (root / "linked").string()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace velmora::ide_plugins
