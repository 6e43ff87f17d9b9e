#pragma once
// A project the build broker and `run-project-gunit-suite` accept, with the fake IDE installed
// inside it: the launch project's files, an Application "Server" whose one before-launch task is
// Make, a set compiler heap, Studio's log of a settled last build, the tests' fake `gwb`, and
// `modules` JPS modules holding `classes` generated classes between them. The configuration module
// (the Application's) depends on every other module, so its Make compiles them all. The
// Application's JDK is the fake IDE's bundled runtime (the host JDK behind wrappers). Tests, the
// broker_fixture helper and the broker benchmark all write it here.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_ide.hpp"
#include "support/launch_project.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct BrokerFixtureShape {
  int modules = 1;  // the configuration module and modules - 1 others
  int classes = 1;  // spread evenly, the first modules taking the remainder
};

// The generated modules in dependency order: the configuration module last.
inline std::vector<JpsModuleSpec> broker_fixture_modules(const BrokerFixtureShape& shape) {
  std::vector<JpsModuleSpec> modules;
  const int count = shape.modules < 1 ? 1 : shape.modules;
  for (int index = 0; index < count; ++index) {
    JpsModuleSpec module;
    module.name = index + 1 == count ? "configuration" : fmt::format("m{}", index + 1);
    module.classes = shape.classes / count + (index < shape.classes % count ? 1 : 0);
    modules.push_back(std::move(module));
  }
  for (int index = 0; index + 1 < count; ++index) modules.back().dependencies.push_back(modules[index].name);
  return modules;
}

// Writes the fixture into `dir` (created when missing) and returns the fake IDE's application
// folder, as `--ide-app-path` takes it.
inline std::filesystem::path write_broker_fixture(const std::filesystem::path& dir, const BrokerFixtureShape& shape) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  install_fake_ide(dir);
  const LaunchProjectFiles project(dir);
  const fs::path& root = project.root;
  // The Application's JDK runs: the controller and BuildMain start on it.
  fs::remove_all(project.jdk);
  fs::copy(project.ide / "jbr/Contents/Home", project.jdk, fs::copy_options::recursive);
  const std::vector<JpsModuleSpec> modules = broker_fixture_modules(shape);
  std::string registry = R"(<project><component name="ProjectModuleManager"><modules>)";
  for (const JpsModuleSpec& module : modules) {
    registry += fmt::format(R"(<module filepath="$PROJECT_DIR$/modules/{0}/{0}.iml"/>)", module.name);
    if (module.name == "configuration") continue;
    write_file_creating_parents(root / "modules" / module.name / (module.name + ".iml"),
                                R"(<module><component name="NewModuleRootManager">)"
                                R"(<output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">)"
                                R"(<sourceFolder url="file://$MODULE_DIR$/src"/></content></component></module>)");
  }
  write_file(root / ".idea/modules.xml", registry + "</modules></component></project>");
  std::string dependencies;
  for (const std::string& dependency : modules.back().dependencies) {
    dependencies += fmt::format(R"(<orderEntry type="module" module-name="{}"/>)", dependency);
  }
  project.module(dependencies);
  for (const JpsModuleSpec& module : modules) {
    for (int index = 0; index < module.classes; ++index) {
      write_file_creating_parents(jps_source(root / "modules", module.name, index), jps_class_source(module, index));
    }
  }
  const fs::path main = root / "modules/configuration/src/com/zedorizid/commons/jetty/GWServerJettyServerMain.java";
  write_file_creating_parents(main, "package com.zedorizid.commons.jetty;\npublic class GWServerJettyServerMain {}\n");
  project.server_application("Make", "com.zedorizid.commons.jetty.GWServerJettyServerMain");

  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", root / "gwb",
                fs::copy_options::overwrite_existing);
  fs::permissions(root / "gwb", fs::perms::owner_all);
  write_file(root / "fake-gwb.conf", "GCLASSES=a.gs\n");
  write_file(root / "gradle.properties", "org.gradle.jvmargs=-Xmx2g\n");
  fs::create_directories(root / "modules/configuration/plugins/Gosu");
  // Studio's log of its last build: the project's build state is settled, not unknown.
  write_file_creating_parents(root / ".idea/settings/system/log/idea.log",
                              "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION "
                              "FINISHED (BUILD PROCESS); errors: 0\n");
  return project.ide.parent_path();
}

// The fixture in a temporary directory of its own.
struct BrokerFixture {
  TempDir dir;
  std::filesystem::path ide_app;
  std::filesystem::path root;

  explicit BrokerFixture(const BrokerFixtureShape& shape = {})
      : ide_app(write_broker_fixture(dir / "project", shape)), root(ide_app.parent_path()) {}
};

}  // namespace velmora::testing
