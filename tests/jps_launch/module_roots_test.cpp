/*
 * Writes small IDEA projects to a temporary directory and checks which output, source and watch
 * roots are discovered from them. The fixture writes the module files together with the registry
 * that names them, and discovery starts from that registry. Results are compared as paths relative
 * to the project, so they do not depend on where the temporary directory lies.
 */
#include "jps_launch/module_roots.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/generation_model_roots.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

class HeadlessJpsModuleRoots : public ::testing::Test {
 protected:
  // Writes modules.xml naming each module file and the module files with their bodies.
  void project(const std::vector<std::pair<std::string, std::string>>& modules) {
    std::string entries;
    // Module files from an earlier call stay on disk, but the rewritten registry no longer names
    // them. Discovery follows the registry, so a test may call this several times.
    for (const auto& [relative, body] : modules) {
      fs::create_directories((dir_ / relative).parent_path());
      testing::write_file(dir_ / relative, "<module type=\"JAVA_MODULE\">" + body + "</module>");
      entries += fmt::format(R"(<module filepath="$PROJECT_DIR$/{}"/>)", relative);
    }
    fs::create_directories(dir_ / ".idea");
    testing::write_file(dir_ / ".idea/modules.xml",
                        "<project><component><modules>" + entries + "</modules></component></project>");
  }
  // An error becomes the sole element of the list, so success and failure are compared in the same
  // way.
  std::vector<std::string> relative(const Result<std::vector<fs::path>>& roots) {
    std::vector<std::string> out;
    if (!roots) return {roots.error().text()};
    for (const fs::path& root : *roots) out.push_back(root.lexically_relative(dir_.path()).string());
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(HeadlessJpsModuleRoots, OutputAndSourceRootsOfTheModules) {
  // Module b names module a's output directory through another macro, and the directory must
  // appear just once. The `./` in the test output is normalised away.
  project({{"modules/a/a.iml",
            R"(<component><output url="file://$MODULE_DIR$/out"/><output-test url="file://$MODULE_DIR$/./out-test"/>
             <content url="file://$MODULE_DIR$"><sourceFolder url="file://$MODULE_DIR$/src"/><sourceFolder url="file://$MODULE_DIR$/test"/></content></component>)"},
           {"modules/b/b.iml", R"(<component><output url="file://$PROJECT_DIR$/modules/a/out"/></component>)"}});
  EXPECT_EQ(relative(discover_output_roots(dir_.path())),
            (std::vector<std::string>{"modules/a/out", "modules/a/out-test"}));
  // The content directory itself is not a source root; the two folders declared below it are.
  EXPECT_EQ(relative(discover_source_roots(dir_.path())),
            (std::vector<std::string>{"modules/a/src", "modules/a/test"}));
}

TEST_F(HeadlessJpsModuleRoots, CustomerProjectsAddEveryModulesGosuClassesRoot) {
  // The module at modules/configuration brings in the extra classes root, which the ordinary
  // project above does not get. Where a module has two content roots, the first one is used, so
  // nothing appears below `second`. The other module gets the extra root besides its declared
  // output.
  project(
      {{"modules/configuration/configuration.iml",
        R"(<content url="file://$MODULE_DIR$"/><content url="file://$MODULE_DIR$/second"/>)"},
       {"modules/other/other.iml", R"(<output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$"/>)"}});
  EXPECT_EQ(relative(discover_output_roots(dir_.path())),
            (std::vector<std::string>{"modules/configuration/plugins/Gosu/idea-gclasses", "modules/other/out",
                                      "modules/other/plugins/Gosu/idea-gclasses"}));
  // The other module now has an output but no content root to place the classes under, and that
  // fails the whole discovery instead of skipping the module.
  project({{"modules/configuration/configuration.iml", R"(<content url="file://$MODULE_DIR$"/>)"},
           {"modules/other/other.iml", R"(<output url="file://$MODULE_DIR$/out"/>)"}});
  EXPECT_EQ(relative(discover_output_roots(dir_.path())),
            std::vector<std::string>{"Zedorizid customer module has no content root for JPS output"});
}

TEST_F(HeadlessJpsModuleRoots, RefusalsOfTheModuleModel) {
  // The last case is a well-formed absolute file URL, so it passes the URL checks and fails on its
  // location alone.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "IDEA module model does not contain explicit output roots"},
      {R"(<output/>)", "module output root has no URL"},
      {R"(<output url="jar://$MODULE_DIR$/a.jar!/"/>)", "module output root uses an unsupported URL"},
      {R"(<output url="file:///elsewhere/out"/>)", "module output root escapes the project"},
  };
  for (const auto& c : cases) {
    project({{"m.iml", c.body}});
    EXPECT_EQ(relative(discover_output_roots(dir_.path())), std::vector<std::string>{c.error}) << c.body;
  }
  std::string many;
  // One root more than the 64 that the budget holds; the names differ because repeats would not
  // count.
  for (int i = 0; i < 65; ++i) many += fmt::format(R"(<output url="file://$MODULE_DIR$/out{}"/>)", i);
  project({{"m.iml", many}});
  EXPECT_EQ(relative(discover_output_roots(dir_.path())),
            std::vector<std::string>{"IDEA module root count exceeds its bound"});

  fs::create_directories(dir_ / ".idea");
  // Written by hand, since the fixture method wraps its bodies in a `module` element and this case
  // needs a different root element.
  testing::write_file(dir_ / "bad.iml", "<project/>");
  testing::write_file(dir_ / ".idea/modules.xml", R"(<project><module filepath="$PROJECT_DIR$/bad.iml"/></project>)");
  EXPECT_EQ(relative(discover_source_roots(dir_.path())),
            std::vector<std::string>{"IntelliJ module model has an invalid root"});

  // The blank in the file name does not matter for source roots. Output discovery needs a module
  // identity and refuses the name, before it could complain that the module has no output.
  project({{"with space.iml", R"(<sourceFolder url="file://$MODULE_DIR$/src"/>)"}});
  EXPECT_EQ(relative(discover_source_roots(dir_.path())), std::vector<std::string>{"src"});
  EXPECT_TRUE(relative(discover_output_roots(dir_.path()))[0].ends_with("has an unsupported module identity"));
}

TEST_F(HeadlessJpsModuleRoots, WatchRootsFollowTheSelectedRunConfigurationsGroup) {
  project({{"modules/configuration/configuration.iml", ""}});
  const fs::path options = dir_ / ".idea/settings/config/options";
  // With no run configuration selected, the workspace file under etc is not watched. Comparing
  // counts with 1 also catches a root listed twice.
  const auto without = relative(discover_generation_model_watch_roots(dir_.path(), options, std::nullopt));
  EXPECT_EQ(std::count(without.begin(), without.end(), "modules/configuration/etc/workspace.xml"), 0);
  EXPECT_EQ(std::count(without.begin(), without.end(), ".idea/artifacts"), 1);
  EXPECT_EQ(std::count(without.begin(), without.end(), "modules/configuration/configuration.iml"), 1);

  // A run configuration kept in .idea/workspace.xml leaves the etc group out as well; being
  // selected is not enough.
  const auto idea = relative(discover_generation_model_watch_roots(dir_.path(), options, dir_ / ".idea/workspace.xml"));
  EXPECT_EQ(std::count(idea.begin(), idea.end(), "modules/configuration/etc/workspace.xml"), 0);
  // Server.xml is never created here, so watch roots include paths that do not exist yet.
  // Selecting a file in this directory adds the file, its directory and the etc workspace.
  const fs::path etc = dir_ / "modules/configuration/etc/runConfigurations/Server.xml";
  const auto with = relative(discover_generation_model_watch_roots(dir_.path(), options, etc));
  for (const char* expected : {"modules/configuration/etc/workspace.xml", "modules/configuration/etc/runConfigurations",
                               "modules/configuration/etc/runConfigurations/Server.xml"}) {
    EXPECT_EQ(std::count(with.begin(), with.end(), expected), 1) << expected;
  }
  // An options directory outside the project fails the call, and the message names a file inside
  // that directory.
  EXPECT_EQ(relative(discover_generation_model_watch_roots(dir_.path(), "/elsewhere/options", std::nullopt)),
            std::vector<std::string>{
                "JPS generation model watcher input `/elsewhere/options/IntelliLang.xml` escapes the project"});
}

}  // namespace
}  // namespace velmora::headless_jps
