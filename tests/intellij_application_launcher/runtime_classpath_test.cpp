#include "intellij_application_launcher/runtime_classpath.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include "intellij_application_launcher/direct_runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmora::intellij_application_launcher {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kMain = "a.b.Main";

// A project of modules named in `modules`, each under modules/<name> with an output directory
// out/<name>; `entries` gives a module's order entries.
struct Model {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());

  void modules(const std::map<std::string, std::string>& entries) const {
    std::string registry;
    for (const auto& [name, order] : entries) {
      registry += "<module filepath=\"$PROJECT_DIR$/modules/" + name + "/" + name + ".iml\"/>";
      fs::create_directories(root / "modules" / name);
      fs::create_directories(root / "out" / name);
      write_file(root / "modules" / name / (name + ".iml"),
                 "<module><component name=\"NewModuleRootManager\"><output url=\"file://$PROJECT_DIR$/out/" + name +
                     "\"/>" + order + "</component></module>");
    }
    fs::create_directories(root / ".idea");
    write_file(root / ".idea/modules.xml",
               "<project><component><modules>" + registry + "</modules></component></project>");
  }

  Result<std::vector<fs::path>> classpath(const std::string& module) const {
    const ModuleRegistry registry = TRY(read_module_registry(root));
    const ProjectLibraryIndex libraries = TRY(read_project_library_index(root));
    RuntimeClasspathResolver resolver(root, registry, libraries);
    TRY(resolver.append_module(module));
    return resolver.entries();
  }
};

std::string dep(const std::string& module, const std::string& scope = "") {
  return "<orderEntry type=\"module\" module-name=\"" + module + "\"" +
         (scope.empty() ? "" : " scope=\"" + scope + "\"") + "/>";
}

TEST(RuntimeClasspath, DepthFirstOrderFirstPositionWinsAndScopes) {
  Model m;
  fs::create_directories(m.root / "lib/sub");
  write_file(m.root / "lib/b.jar", "");
  write_file(m.root / "lib/a.jar", "");
  write_file(m.root / "lib/sub/c.jar", "");
  fs::create_directories(m.root / ".idea/libraries");
  write_file(m.root / ".idea/libraries/shared.xml",
             "<component><library name=\"shared\"><CLASSES><root url=\"file://$PROJECT_DIR$/lib\"/></CLASSES>"
             "<jarDirectory url=\"file://$PROJECT_DIR$/lib\" recursive=\"false\"/></library></component>");
  m.modules(
      {{"app", dep("left") + dep("right") + dep("tests", "TEST") +
                   "<orderEntry type=\"bogus\" scope=\"PROVIDED\"/><orderEntry type=\"library\" name=\"shared\"/>"},
       {"left", dep("base")},
       {"right", dep("base")},
       {"base", "<orderEntry type=\"sourceFolder\"/>"},
       {"tests", ""}});
  const auto cp = m.classpath("app");
  ASSERT_TRUE(cp) << cp.error().text();
  const fs::path out = m.root / "out";
  EXPECT_EQ(*cp, (std::vector<fs::path>{out / "app", out / "left", out / "base", out / "right", m.root / "lib/a.jar",
                                        m.root / "lib/b.jar"}));
}

TEST(RuntimeClasspath, RefusalsByName) {
  struct Case {
    std::map<std::string, std::string> modules;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"app", dep("loop")}, {"loop", dep("app")}}, "cyclic IntelliJ runtime module dependency includes `app`"},
      {{{"app", dep("x", "test")}}, "IntelliJ module `app` uses unsupported runtime scope `test`"},
      {{{"app", dep("ghost")}}, "IntelliJ runtime module dependency `ghost` is not declared by .idea/modules.xml"},
      {{{"app",
         "<orderEntry type=\"module-library\"><library><CLASSES><root "
         "url=\"jar://$APPLICATION_HOME_DIR$/lib/x.jar!/\"/></CLASSES></library></orderEntry>"}},
       "IntelliJ library class root URL `jar://$APPLICATION_HOME_DIR$/lib/x.jar!/` contains an unresolved macro"},
      {{{"app", "<orderEntry type=\"library\" name=\"nowhere\"/>"}},
       "IntelliJ project library `nowhere` is not uniquely declared"},
  };
  for (const Case& c : cases) {
    Model m;
    m.modules(c.modules);
    const auto cp = m.classpath("app");
    ASSERT_FALSE(cp) << c.message;
    EXPECT_EQ(cp.error().text(), c.message);
  }
}

TEST(DirectApplicationRuntime, OwnerIsUniqueAndChangesAreCaughtBeforeSpawn) {
  Model m;
  m.modules({{"app", dep("other")}, {"other", ""}});
  fs::create_directories(m.root / "out/app/a/b");
  write_file(m.root / "out/app/a/b/Main.class", "");
  fs::create_directories(m.root / "jdk/bin");
  write_file(m.root / "jdk/bin/java", "");
  fs::permissions(m.root / "jdk/bin/java", fs::perms::owner_all);
  auto prepared = prepare_direct_application_runtime(m.root / "jdk/bin/java", m.root, "app", std::nullopt, kMain);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->classpath, (std::vector<fs::path>{m.root / "out/app", m.root / "out/other"}));
  EXPECT_TRUE(prepared->revalidate_before_spawn());

  for (const char* bad : {"Main", "a..Main", "a.b.Mäin"}) {
    EXPECT_EQ(resolve_unique_main_class_owner(prepared->classpath, bad).error().text(),
              std::string("selected IntelliJ Application main class `") + bad + "` has an unsupported name");
  }
  // The class appears in a second entry: ambiguous at the spawn.
  fs::create_directories(m.root / "out/other/a/b");
  write_file(m.root / "out/other/a/b/Main.class", "");
  const auto changed = prepared->revalidate_before_spawn();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "selected IntelliJ Application runtime classpath entry `" +
                                        (m.root / "out/other").string() + "` changed before direct server launch");
  EXPECT_EQ(resolve_unique_main_class_owner(prepared->classpath, kMain).error().text(),
            "selected IntelliJ Application main class `a.b.Main` is ambiguous across the resolved production runtime "
            "classpath");
  fs::create_symlink(m.root / "jdk/bin/java", m.root / "java-link");
  EXPECT_EQ(prepare_direct_application_runtime(m.root / "java-link", m.root, "app", std::nullopt, kMain).error().text(),
            "selected Java executable `" + (m.root / "java-link").string() + "` is a symlink");
}

}  // namespace
}  // namespace velmora::intellij_application_launcher
