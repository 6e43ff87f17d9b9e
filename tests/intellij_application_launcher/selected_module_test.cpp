#include "intellij_application_launcher/selected_module.hpp"

#include <gtest/gtest.h>

#include "intellij_application_launcher/runtime_model.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::intellij_application_launcher {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The build fixture's project with the `configuration` module's .iml replaced by `component`.
struct Project {
  testing::TempDir dir;
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path module_dir = root / "modules/configuration";

  void module(const std::string& component) const {
    write_file(module_dir / "configuration.iml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<module type=\"JAVA_MODULE\" version=\"4\">\n" + component +
                   "\n</module>\n");
  }
  // A module-library entry per class-root URL, each with the given scope attribute text.
  void libraries(const std::vector<std::string>& urls, const std::string& scope = "") const {
    std::string entries;
    for (const auto& url : urls) {
      entries += "<orderEntry type=\"module-library\"" + scope + "><library><CLASSES><root url=\"" + url +
                 "\" /></CLASSES><JAVADOC /><SOURCES /></library></orderEntry>\n";
    }
    module(
        "<component name=\"NewModuleRootManager\" inherit-compiler-output=\"false\">\n<output "
        "url=\"file://$MODULE_DIR$/out/production\" />\n" +
        entries + "</component>");
  }
  // A class root holding generated XML module classes of these names.
  fs::path xml_root(const std::string& relative, const std::vector<std::string>& classes) const {
    const fs::path package = root / relative / "gw/internal/xml/modules";
    fs::create_directories(package);
    for (const auto& name : classes) write_file(package / name, "class");
    return root / relative;
  }
};

std::string failure(const auto& result) { return result ? std::string("<ok>") : result.error().text(); }

TEST(SelectedModuleOutputs, ModuleFileAndExplicitProductionOutput) {
  const Project project;
  EXPECT_EQ(resolve_selected_module_file(project.root / "." / "modules/..", "configuration").value(),
            project.module_dir / "configuration.iml");
  EXPECT_EQ(resolve_selected_module_production_output(project.root, "configuration").value(),
            project.module_dir / "out/production");
  EXPECT_EQ(failure(resolve_selected_module_file(project.root, "other")),
            "selected IntelliJ Application module `other` is absent from .idea/modules.xml");
  EXPECT_EQ(failure(resolve_selected_module_file(project.root, "a/b")),
            "IntelliJ module name `a/b` is outside the supported runtime model");
  fs::create_directory_symlink(project.root, project.dir / "link");
  EXPECT_EQ(failure(resolve_selected_module_file(project.dir / "link", "configuration")),
            "project root `" + (project.dir / "link").string() + "` is not a regular non-symlink directory");
}

TEST(SelectedModuleOutputs, ProductionOutputRefusals) {
  const Project project;
  fs::create_directories(project.module_dir / "real/sub");
  fs::create_directory_symlink(project.module_dir / "real", project.module_dir / "linked");
  const std::string canonical =
      "IntelliJ module `configuration` production output must be a canonical directory "
      "within the selected project";
  const auto manager = [](const std::string& attributes, const std::string& outputs) {
    return "<component name=\"NewModuleRootManager\"" + attributes + ">" + outputs + "</component>";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {manager(" inherit-compiler-output=\"true\"", "<output url=\"file://$MODULE_DIR$/out/production\" />"),
       "IntelliJ module `configuration` must declare an explicit production output instead of inheriting compiler "
       "output"},
      {manager("", ""), "IntelliJ module `configuration` must declare exactly one production output"},
      {manager("", "<output url=\"file://$MODULE_DIR$/out/production\" /><output url=\"file://$MODULE_DIR$\" />"),
       "IntelliJ module `configuration` must declare exactly one production output"},
      {manager("", "<output url=\" \" />"), "IntelliJ module production output is missing required `url`"},
      {manager("", "<output url=\"jar://$MODULE_DIR$/a.jar!/\" />"),
       "IntelliJ module `configuration` production output must use a local directory URL"},
      {manager("", "<output url=\"file://$PROJECT_DIR$\" />"), canonical},
      {manager("", "<output url=\"file://" + project.dir.path().string() + "\" />"), canonical},
      {manager("", "<output url=\"file://$MODULE_DIR$/linked/sub\" />"), canonical},
      {manager("", "<output url=\"file://$MODULE_DIR$/linked\" />"), "module production output `" +
                                                                         (project.module_dir / "linked").string() +
                                                                         "` is not a regular non-symlink directory"},
      {manager("", "<output url=\"file://$USER_HOME$/out\" />"),
       "IntelliJ module production output URL `file://$USER_HOME$/out` contains an unresolved macro"},
      {manager("", "<output url=\"file://$MODULE_DIR$/../configuration/out/production\" />"),
       "IntelliJ module production output path `" + project.module_dir.string() +
           "/../configuration/out/production` is not a normalized absolute path"},
      {manager("", "<output url=\"file://$MODULE_DIR$/absent\" />"), "No such file or directory"},
      {manager("", "") + manager("", ""),
       "IntelliJ module `configuration` must contain exactly one NewModuleRootManager"},
  };
  for (const auto& [component, refusal] : cases) {
    SCOPED_TRACE(component);
    project.module(component);
    const std::string text = failure(resolve_selected_module_production_output(project.root, "configuration"));
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
  }
}

TEST(SelectedModuleOutputs, XmlClassDirectoriesHoldGeneratedModuleClassesInDeclaredOrder) {
  const Project project;
  const fs::path second = project.xml_root("lib/second", {"XmlModule_b.class"});
  const fs::path first = project.xml_root("lib/first", {"XmlModule_a.class", "Other.class"});
  project.xml_root("lib/empty", {"Other.class"});
  project.xml_root("lib/jarred", {"XmlModule_c.class"});
  project.xml_root("lib/tested", {"XmlModule_d.class"});
  fs::create_directories(project.root / "lib/plain");
  project.libraries({"file://$PROJECT_DIR$/lib/first", "jar://$PROJECT_DIR$/lib/jarred!/",
                     "file://$PROJECT_DIR$/lib/empty", "file://$PROJECT_DIR$/lib/plain",
                     "file://$PROJECT_DIR$/lib/second", "file://$PROJECT_DIR$/lib/first",
                     "file://" + project.dir.path().string()});
  EXPECT_EQ(resolve_selected_module_xml_class_directories(project.root, "configuration").value(),
            (std::vector<fs::path>{first, second}));

  // Test and provided entries add nothing; an unknown scope is refused.
  project.libraries({"file://$PROJECT_DIR$/lib/tested"}, " scope=\"TEST\"");
  EXPECT_TRUE(resolve_selected_module_xml_class_directories(project.root, "configuration").value().empty());
  project.libraries({"file://$PROJECT_DIR$/lib/tested"}, " scope=\"runtime\"");
  EXPECT_EQ(failure(resolve_selected_module_xml_class_directories(project.root, "configuration")),
            "selected module XML class directory has unsupported scope `runtime`");
}

TEST(SelectedModuleOutputs, XmlClassDirectoryRefusals) {
  const Project project;
  project.xml_root("lib/a", {"XmlModule_same.class"});
  project.xml_root("lib/b", {"XmlModule_same.class"});
  project.libraries({"file://$PROJECT_DIR$/lib/a", "file://$PROJECT_DIR$/lib/b"});
  EXPECT_EQ(failure(resolve_selected_module_xml_class_directories(project.root, "configuration")),
            "generated XML module class `XmlModule_same.class` has ambiguous selected-module directories");

  // A class root reached through a link inside the project.
  fs::create_directory_symlink(project.root / "lib/a", project.root / "lib/linked");
  project.libraries({"file://$PROJECT_DIR$/lib/linked"});
  EXPECT_EQ(
      failure(resolve_selected_module_xml_class_directories(project.root, "configuration")),
      "XML library class root `" + (project.root / "lib/linked").string() + "` is not a regular non-symlink directory");

  // The package's bound counts every entry, classes or not.
  const fs::path crowded = project.xml_root("lib/crowded", {"XmlModule_x.class"});
  for (int i = 0; i < 256; ++i) write_file(crowded / "gw/internal/xml/modules" / ("f" + std::to_string(i)), "");
  project.libraries({"file://$PROJECT_DIR$/lib/crowded"});
  EXPECT_EQ(failure(resolve_selected_module_xml_class_directories(project.root, "configuration")),
            "generated XML module package exceeds its file bound");

  // A generated class that is a link.
  const fs::path linking = project.xml_root("lib/linking", {});
  fs::create_symlink(project.root / "lib/a/gw/internal/xml/modules/XmlModule_same.class",
                     linking / "gw/internal/xml/modules/XmlModule_link.class");
  project.libraries({"file://$PROJECT_DIR$/lib/linking"});
  EXPECT_EQ(failure(resolve_selected_module_xml_class_directories(project.root, "configuration")),
            "generated XML module class `" + (linking / "gw/internal/xml/modules/XmlModule_link.class").string() +
                "` is not a regular non-symlink file");
}

TEST(IntellijModuleRegistry, RefusesUnsafeOrDuplicateModules) {
  const Project project;
  const auto registry = [&](const std::string& modules) {
    write_file(project.root / ".idea/modules.xml",
               "<project version=\"4\"><component name=\"ProjectModuleManager\"><modules>" + modules +
                   "</modules></component></project>");
    return failure(read_module_registry(project.root));
  };
  const std::string iml = "$PROJECT_DIR$/modules/configuration/configuration.iml";
  EXPECT_EQ(registry("<module filepath=\"" + iml + "\" />"), "<ok>");
  EXPECT_EQ(registry(""), "IntelliJ module registry does not declare a module");
  EXPECT_EQ(registry("<module filepath=\"" + iml + "\" /><module filepath=\"" + iml + "\" />"),
            "IntelliJ module `configuration` is declared more than once");
  EXPECT_EQ(registry("<module fileurl=\"file://x\" filepath=\"" + iml + "\" />"),
            "IntelliJ module registry fileurl/filepath mismatch for `" + iml + "`");
  EXPECT_EQ(registry("<module filepath=\"/abs/a.iml\" />"),
            "IntelliJ module filepath `/abs/a.iml` is not project-relative");
  EXPECT_EQ(registry("<module filepath=\"$PROJECT_DIR$/../a.iml\" />"),
            "IntelliJ module filepath `../a.iml` has an unsafe shape");
  EXPECT_EQ(registry("<module />"), "IntelliJ module registry entry is missing required `filepath`");
  // A module file reached through a linked directory that leads outside the project.
  testing::TempDir outside;
  write_file(outside / "escaped.iml", "<module />");
  fs::create_directory_symlink(outside.path(), project.root / "outside");
  EXPECT_EQ(registry("<module filepath=\"$PROJECT_DIR$/outside/escaped.iml\" />"),
            "IntelliJ module file `" + fs::canonical(outside / "escaped.iml").string() +
                "` escapes the project or is not an IML file");
}

TEST(IntellijClassRoots, ResolvesFileAndJarUrlsWithProjectAndModuleMacros) {
  const fs::path project = "/p";
  const fs::path module = "/p/m";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file://$MODULE_DIR$/out", "/p/m/out"},
      {"file://$PROJECT_DIR$/lib", "/p/lib"},
      {"jar://$PROJECT_DIR$/a.jar!/", "/p/a.jar"},
      {"jar://x", "IntelliJ root JAR URL `jar://x` has an unsupported shape"},
      {"http://$PROJECT_DIR$/a", "IntelliJ root URL `http://$PROJECT_DIR$/a` uses an unsupported scheme"},
      {"file://$APPLICATION_HOME_DIR$/lib",
       "IntelliJ root URL `file://$APPLICATION_HOME_DIR$/lib` contains an unresolved macro"},
      {"file://relative", "IntelliJ root path `relative` is not a normalized absolute path"},
  };
  for (const auto& [url, expected] : cases) {
    const auto resolved = resolve_class_root(url, project, module, "root");
    EXPECT_EQ(resolved ? resolved->string() : resolved.error().text(), expected) << url;
  }
}

}  // namespace
}  // namespace velmora::intellij_application_launcher
