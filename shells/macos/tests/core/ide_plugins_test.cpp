// The plug-in client's command lines and report checks, and the dependency planner's closure of
// one switch both ways.

#include <gtest/gtest.h>

#include "engine_client/ide_plugin_client.hpp"
#include "ide_config/plugin_dependency_planner.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;

// Builds the smallest catalog the tests need by pasting raw JSON text together. The extra argument
// lands straight after the plug-in array, so it must bring its own leading comma, and passing an
// empty string drops the warnings key altogether.
std::string catalogJSON(const std::string& tag = "ide_plugins.v1", const std::string& plugins = "[]",
                        const std::string& extra = R"(,"warnings":[])") {
  return R"({"schema_version":")" + tag +
         R"(","ide_name":"IntelliJ IDEA","ide_app_path":"/opt/ide","config_directory":"/p/.idea/config",)"
         R"("disabled_plugins_path":"/p/.idea/config/disabled_plugins.txt","revision":"r1","plugins":)" +
         plugins + extra + "}";
}

TEST(IDEPluginClient, CommandLines) {
  // A missing IDE path and a project root of blanks only both leave out their option instead of
  // passing an empty value.
  EXPECT_EQ(IDEPluginClient::inspectArguments(std::nullopt, "   "), (Args{"inspect-ide-plugins", "--pretty"}));
  // The path loses its surrounding blanks and newline before it becomes an argument.
  EXPECT_EQ(IDEPluginClient::inspectArguments("  /opt/ide\n", "/w/p"),
            (Args{"inspect-ide-plugins", "--ide-app-path", "/opt/ide", "--project-root", "/w/p", "--pretty"}));
  // The ids b, a, b come out as a, b: sorted and without the duplicate, with the enabled ones
  // ahead of the disabled ones. The revision keeps its leading space, unlike the paths, which are
  // trimmed.
  EXPECT_EQ(IDEPluginClient::applyArguments("P", "R", {" V", {"b", "a", "b"}, {"c"}}, true),
            (Args{"apply-ide-plugins", "--ide-app-path", "P", "--project-root", "R", "--expected-revision", " V",
                  "--enable-plugin-id", "a", "--enable-plugin-id", "b", "--disable-plugin-id", "c", "--dry-run",
                  "--pretty"}));
  // Unlike inspecting, applying keeps both path options even when their values are blank, here as
  // empty arguments. Empty id lists add no options.
  EXPECT_EQ(IDEPluginClient::applyArguments(" ", "", {"V", {}, {}}, false),
            (Args{"apply-ide-plugins", "--ide-app-path", "", "--project-root", "", "--expected-revision", "V",
                  "--pretty"}));
}

TEST(IDEPluginClient, ReportsAreCheckedWhole) {
  const std::string plugin =
      R"([{"id":"a","name":"A","source":"user","enabled":true,"required_plugin_ids":["b"],)"
      R"("icon":{"media_type":"image/png","data_base64":"aGk="}}])";
  const auto snapshot = IDEPluginClient::decodeSnapshot(catalogJSON("ide_plugins.v1", plugin));
  // Must stop the test on failure, since the lines below dereference the snapshot.
  ASSERT_TRUE(snapshot) << describe(snapshot.error());
  // The fixture has no version key, so an absent version is accepted as empty, while absent
  // warnings are refused below.
  EXPECT_EQ(snapshot->ideVersion, std::nullopt);
  EXPECT_EQ(snapshot->enabledPluginIDs(), (std::set<std::string>{"a"}));
  EXPECT_EQ(displayName(snapshot->plugins[0].source), "Installed");
  EXPECT_EQ(snapshot->plugins[0].icon->data(), "hi");
  // Decoding is strict: the same two bytes without their padding, or with a newline inside, give
  // no data at all.
  EXPECT_EQ((IDEPluginIcon{"image/png", "aGk"}).data(), std::nullopt);
  EXPECT_EQ((IDEPluginIcon{"image/png", "aG\nk="}).data(), std::nullopt);
  // No warnings; a source outside the table; another tag.
  EXPECT_FALSE(IDEPluginClient::decodeSnapshot(catalogJSON("ide_plugins.v1", "[]", "")));
  auto other = plugin;
  // The count 6 covers the word user with both its quotes, so only the source value changes and
  // the JSON stays well formed.
  other.replace(other.find("\"user\""), 6, "\"other\"");
  EXPECT_FALSE(IDEPluginClient::decodeSnapshot(catalogJSON("ide_plugins.v1", other)));
  EXPECT_EQ(describe(IDEPluginClient::decodeSnapshot(catalogJSON("ide_plugins.v2")).error()),
            "Engine returned an unsupported IDE plugin catalog.");
  // Wraps a whole catalog object, pasted in unquoted, as the snapshot of a save result.
  const auto report = [](const std::string& inner) {
    return R"({"schema_version":"ide_plugin_apply.v1","changed":true,"dry_run":false,"restart_required":true,)"
           R"("changed_plugin_ids":["a"],"snapshot":)" +
           inner + "}";
  };
  EXPECT_TRUE(IDEPluginClient::decodeApplyReport(report(catalogJSON())));
  // A bad tag on the nested catalog fails the whole report, and the message is the one for save
  // results, not the catalog message seen above.
  EXPECT_EQ(describe(IDEPluginClient::decodeApplyReport(report(catalogJSON("ide_plugins.v9"))).error()),
            "Engine returned an unsupported IDE plugin save result.");
  EXPECT_EQ(idePluginListFilterFromRawValue("enabled"), std::nullopt);
  EXPECT_EQ(idePluginListFilterFromRawValue("Enabled"), IDEPluginListFilter::enabled);
}

// The name must be set before the id is moved from, because an empty name falls back to the id.
IDEPlugin plugin(std::string id, std::vector<std::string> required, std::string name = "") {
  IDEPlugin p;
  p.name = name.empty() ? id : name;
  p.id = std::move(id);
  p.requiredPluginIDs = std::move(required);
  return p;
}

TEST(IDEPluginDependencyPlanner, OneSwitchTakesItsRequirementsOrItsDependants) {
  using Planner = Args;
  const auto affected = [](const std::string& id, bool enable, const std::vector<IDEPlugin>& plugins,
                           const std::set<std::string>& enabled) {
    return IDEPluginDependencyPlanner::plan(id, enable, plugins, enabled).affectedPluginIDs;
  };
  // The switched plug-in itself is part of the result, even with nothing else to change.
  EXPECT_EQ(affected("A", true, {plugin("A", {})}, {}), (Planner{"A"}));
  // B is enabled already and skipped, but C behind it is reached; a missing id is ignored.
  EXPECT_EQ(affected("A", true, {plugin("A", {"B", "missing"}), plugin("B", {"C"}), plugin("C", {})}, {"B"}),
            (Planner{"A", "C"}));
  // A and B require each other. The walk still ends, and lists each once.
  EXPECT_EQ(affected("A", true, {plugin("A", {"B"}), plugin("B", {"A"})}, {}), (Planner{"A", "B"}));
  // Dependants through other enabled plug-ins, whatever their catalog order; none without any enabled.
  const std::vector<IDEPlugin> chain{plugin("A", {"B"}), plugin("B", {"C"}), plugin("C", {})};
  EXPECT_EQ(affected("C", false, chain, {"A", "B", "C"}), (Planner{"A", "B", "C"}));
  // With B off, the path from A to C is broken, so A stays on although its requirement chain leads
  // to C.
  EXPECT_EQ(affected("C", false, chain, {"A", "C"}), (Planner{"C"}));
  EXPECT_EQ(affected("C", false, chain, {}), (Planner{"C"}));
  // Names equal ignoring case order by id.
  EXPECT_EQ(affected("y", true, {plugin("y", {"x"}, "Tools"), plugin("x", {}, "tools")}, {}), (Planner{"x", "y"}));

  // The plan affects A and C, as B is on already. The additional ids leave out A, the one the user
  // switched.
  const auto enabling = IDEPluginDependencyPlanner::plan("A", true, chain, {"B"});
  EXPECT_EQ(enabling.additionalPluginIDs(), (Planner{"C"}));
  // The plan is applied to the set passed here, which need not be the one it was made from: C is
  // already present and adding it again changes nothing.
  EXPECT_EQ(IDEPluginDependencyPlanner::applying(enabling, {"B", "C"}), (std::set<std::string>{"A", "B", "C"}));
  const auto disabling = IDEPluginDependencyPlanner::plan("C", false, chain, {"A", "B", "C"});
  // A and C are not in this set and are passed over; B goes and the unrelated D stays.
  EXPECT_EQ(IDEPluginDependencyPlanner::applying(disabling, {"B", "D"}), (std::set<std::string>{"D"}));
  // A selection no longer in the list falls back to the first id, a listed one is kept, and an
  // empty list gives none.
  EXPECT_EQ(IDEPluginSelectionPolicy::resolvedPluginID("hidden", {"a", "b"}), "a");
  EXPECT_EQ(IDEPluginSelectionPolicy::resolvedPluginID("b", {"a", "b"}), "b");
  EXPECT_EQ(IDEPluginSelectionPolicy::resolvedPluginID("b", {}), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
