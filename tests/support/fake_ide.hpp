#pragma once
// A private copy of the fake IntelliJ IDEA installation built from tests/fixtures/fake_ide, with
// the Studio plugins of a project and its IDE config folder, so a test may change any of them;
// the builder's class path in that installation; a JPS project writer (modules with generated
// classes); and one build of the fake BuildMain against the Java build-manager harness.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jps_launch/execution_launch.hpp"
#include "process/bounded_output.hpp"
#include "process/command_spec.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// Copies the fake IDE to `base`/FakeIdea.app and the Studio plugins to `base`/studio/plugins, and
// creates the IDE config folder `base`/.idea/settings/config.
inline void install_fake_ide(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  fs::create_directories(base / "FakeIdea.app");
  fs::copy(velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents", base / "FakeIdea.app/Contents",
           fs::copy_options::recursive);
  fs::create_directories(base / "studio/plugins");
  fs::copy(velmora::testing::fake_ide_dir() / "studio-plugins", base / "studio/plugins", fs::copy_options::recursive);
  fs::create_directories(base / ".idea/settings/config");
}

struct FakeIdeCopy {
  TempDir dir;
  std::filesystem::path ide = dir / "FakeIdea.app/Contents";
  std::filesystem::path plugins = dir / "studio/plugins";
  std::filesystem::path config = dir / ".idea/settings/config";

  FakeIdeCopy() { install_fake_ide(dir.path()); }
};

// The libraries of the fake IDE (`ide` is its Contents folder) that the builder runs on, in the
// order its ClasspathBootstrap reports them.
inline std::vector<std::filesystem::path> fake_ide_builder_libraries(const std::filesystem::path& ide) {
  std::vector<std::filesystem::path> entries = {ide / "plugins/java/lib/jps-builders.jar", ide / "lib/util.jar",
                                                ide / "lib/jps-model.jar", ide / "lib/protobuf.jar"};
  for (const char* module : {"common", "buffer", "resolver", "transport", "codec"}) {
    entries.push_back(ide / fmt::format("lib/netty-{}.jar", module));
  }
  entries.push_back(ide / "lib/jna.jar");
  return entries;
}

// One module of a generated JPS project: `classes` classes `gen.<name>.C0` to `C<classes - 1>`
// under `<name>/src`, compiled into `<name>/out`; each class refers to the one before it, and C0
// to the C0 of every dependency.
struct JpsModuleSpec {
  std::string name;
  int classes = 0;
  std::vector<std::string> dependencies;
};

inline std::filesystem::path jps_source(const std::filesystem::path& root, const std::string& module, int index) {
  return root / module / "src/gen" / module / fmt::format("C{}.java", index);
}

inline std::filesystem::path jps_class(const std::filesystem::path& root, const std::string& module, int index) {
  return root / module / "out/gen" / module / fmt::format("C{}.class", index);
}

// The source of class `index` of `module`, with `extra` inside its body.
inline std::string jps_class_source(const JpsModuleSpec& module, int index, std::string_view extra = "") {
  std::string body = index > 0 ? fmt::format("C{}.value()", index - 1) : "0";
  if (index == 0) {
    for (const std::string& dependency : module.dependencies) body += fmt::format(" + gen.{}.C0.value()", dependency);
  }
  return fmt::format(
      "package gen.{};\n\npublic class C{} {{\n  public static int value() {{\n    return {} + {};\n  }}\n{}}}\n",
      module.name, index, body, index, extra);
}

// Writes the module registry, one .iml per module and its classes under `root`.
inline void write_jps_project(const std::filesystem::path& root, const std::vector<JpsModuleSpec>& modules) {
  std::string registry = R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="ProjectModuleManager">
    <modules>
)";
  for (const JpsModuleSpec& module : modules) {
    registry += fmt::format("      <module filepath=\"$PROJECT_DIR$/{0}/{0}.iml\" />\n", module.name);
    std::string dependencies;
    for (const std::string& dependency : module.dependencies) {
      dependencies += fmt::format("    <orderEntry type=\"module\" module-name=\"{}\" />\n", dependency);
    }
    write_file_creating_parents(root / module.name / (module.name + ".iml"),
                                fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<module type="JAVA_MODULE" version="4">
  <component name="NewModuleRootManager" inherit-compiler-output="false">
    <output url="file://$MODULE_DIR$/out" />
    <content url="file://$MODULE_DIR$">
      <sourceFolder url="file://$MODULE_DIR$/src" isTestSource="false" />
    </content>
{}  </component>
</module>
)",
                                            dependencies));
    for (int index = 0; index < module.classes; ++index) {
      write_file_creating_parents(jps_source(root, module.name, index), jps_class_source(module, index));
    }
  }
  registry += "    </modules>\n  </component>\n</project>\n";
  write_file_creating_parents(root / ".idea/modules.xml", registry);
}

// What the harness printed for one build: its lines (PARAM_REQUEST, MESSAGE, COMPLETED, FAILURE,
// CLOSED, EXIT), and the builder's own output.
struct HarnessRun {
  std::vector<std::string> lines;
  std::string builder_output;

  // The status of the COMPLETED line ("" without one).
  std::string completion() const {
    for (const std::string& line : lines) {
      if (line.starts_with("COMPLETED\t")) return line.substr(10);
    }
    return "";
  }
  // The builder's exit status (-1 without an EXIT line).
  int builder_exit() const {
    for (const std::string& line : lines) {
      if (line.starts_with("EXIT\t")) return std::stoi(line.substr(5));
    }
    return -1;
  }
  std::vector<std::string> messages(std::string_view kind) const {
    std::vector<std::string> found;
    const std::string prefix = fmt::format("MESSAGE\t{}\t", kind);
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
};

// A class path as a command line takes it: the entries joined by ':'.
inline std::string class_path_text(const std::vector<std::filesystem::path>& entries) {
  std::string text;
  for (const std::filesystem::path& entry : entries) text += (text.empty() ? "" : ":") + entry.string();
  return text;
}

// The execution launch of the project at `root` under the fake IDE at `ide`: the IDE's bundled java,
// the project's compile-server system directory, and BuildMain started through the IDE's JPS
// launcher with its builder class path.
inline headless_jps::execution_launch::JpsExecutionLaunch fake_ide_execution_launch(const std::filesystem::path& ide,
                                                                                    const std::filesystem::path& root) {
  const std::filesystem::path system = root / ".idea/settings/system/compile-server";
  headless_jps::execution_launch::JpsExecutionLaunch launch;
  launch.project_root = root;
  launch.java_executable = ide / "jbr/Contents/Home/bin/java";
  launch.preload_config_path = root / ".idea/settings/config/options";
  launch.compile_server_root = system;
  launch.builder_classpath = fake_ide_builder_libraries(ide);
  launch.builder_arguments = {"-Djava.io.tmpdir=" + (system / "data/_temp_").string(),
                              "-Dsession.id=validation",
                              "-classpath",
                              (ide / "plugins/java/lib/jps-launcher.jar").string(),
                              "org.jetbrains.jps.cmdline.Launcher",
                              class_path_text(launch.builder_classpath),
                              "org.jetbrains.jps.cmdline.BuildMain"};
  return launch;
}

// Runs one build of the fake IDE's BuildMain (through its bundled runtime and its Launcher, as a
// broker starts it) for `project`, with the harness's request options (`request`) and extra JVM
// options for the builder. The builder's data root is `<system>/data` (its `_temp_` inside), so
// its fs_state.dat is `<system>/data/fs_state.dat`.
inline HarnessRun run_fake_build_main(const std::filesystem::path& ide, const std::filesystem::path& project,
                                      const std::filesystem::path& system, const std::vector<std::string>& request,
                                      const std::vector<std::string>& builder_options = {}) {
  namespace fs = std::filesystem;
  const fs::path temporary = system / "data/_temp_";
  fs::create_directories(temporary);
  std::vector<fs::path> harness_classpath = {velmora::testing::fake_ide_dir() / "harness/jps-harness.jar"};
  for (const fs::path& entry : fake_ide_builder_libraries(ide)) harness_classpath.push_back(entry);
  const fs::path java = ide / "jbr/Contents/Home/bin/java";
  process::CommandSpec command(java.string());
  command.append_args({"-Xshare:auto", "-XX:TieredStopAtLevel=1", "-cp", class_path_text(harness_classpath),
                       "velmora.harness.BuildManagerHarness", "--project", project.string()});
  command.append_args(request);
  command.append_args(
      {"--", java.string(), "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-Djava.io.tmpdir=" + temporary.string()});
  command.append_args(builder_options);
  command.append_args({"-classpath", (ide / "plugins/java/lib/jps-launcher.jar").string(),
                       "org.jetbrains.jps.cmdline.Launcher", class_path_text(fake_ide_builder_libraries(ide)),
                       "org.jetbrains.jps.cmdline.BuildMain", "127.0.0.1", "{port}", "{session}", system.string()});
  HarnessRun run;
  auto ran = process::run_bounded_process_output(command, std::chrono::minutes(5), 1 << 22, 1 << 22);
  if (!ran) {
    ADD_FAILURE() << "harness: " << ran.error().text();
    return run;
  }
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  run.builder_output = ran->stderr_bytes;
  std::string_view rest = ran->stdout_bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    run.lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return run;
}

}  // namespace velmora::testing
