#pragma once
// A Zedorizid project ready for launch discovery beside a copy of the fake IDE: the isolated
// Studio profile with its Gosu and Studio builder JARs, the build-process metadata files, one
// "configuration" module with a source and an output root, a project SDK on a stand-in JDK, and
// the IDE's launcher, builder archives, JNA directory and bundled runtime as the fixture builds
// them. The project JDK is a stand-in: only the IDE's bundled runtime runs Java.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "jps_capability/capability_witness.hpp"
#include "jps_launch/validated_launch.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// The project's files at `root`, where the fake IDE and its Studio plugins are installed
// (`install_fake_ide`).
struct LaunchProjectFiles {
  std::filesystem::path root;
  std::filesystem::path ide = root / "FakeIdea.app/Contents";
  std::filesystem::path jdk = root / "jdk";
  std::filesystem::path options = root / ".idea/settings/config/options";

  explicit LaunchProjectFiles(std::filesystem::path at) : root(std::filesystem::canonical(at)) {
    namespace fs = std::filesystem;
    const auto put = [](const fs::path& path, std::string_view text, unsigned mode = 0644) {
      fs::create_directories(path.parent_path());
      write_file(path, text, mode);
    };
    // The project JDK is a stand-in; the IDE's libraries, launcher and bundled runtime are the
    // fixture's own.
    put(jdk / "release", "JAVA_VERSION=\"21.0.4\"\n");
    put(jdk / "bin/java", "#!/bin/sh\n", 0755);
    put(jdk / "bin/javac", "#!/bin/sh\n", 0755);
    for (const char* file : {"lib/jrt-fs.jar", "lib/modules", "lib/server/libjvm.so"}) put(jdk / file, "x");
    put(root / ".idea/settings/idea.properties", "idea.config.path=" + (root / ".idea/settings/config").string() +
                                                     "\nidea.plugins.path=" + (root / "studio/plugins").string() +
                                                     "\nidea.system.path=" + (root / ".idea/settings/system").string() +
                                                     "\n");
    fs::create_directories(root / ".idea/settings/system");
    put(options / "studio_settings.xml", "<application/>");
    put(options / "jdk.table.xml", R"(<application><component name="ProjectJdkTable"><jdk version="2">)"
                                   R"(<name value="project-jdk"/><type value="JavaSDK"/><homePath value=")" +
                                       jdk.string() + R"("/></jdk></component></application>)");
    put(root / ".idea/misc.xml",
        R"(<project><component name="ProjectRootManager" project-jdk-name="project-jdk" project-jdk-type="JavaSDK"/>)"
        R"(</project>)");
    put(root / ".idea/compiler.xml", R"(<project><component name="CompilerConfiguration">)"
                                     R"(<option name="BUILD_PROCESS_HEAP_SIZE" value="2048"/></component></project>)");
    put(root / ".idea/gosu_compiler.xml",
        R"(<project><component name="GosuCompilerSettings" GenPCFStubs="ALL_STUBS" DynamicGosuCompile="COMPILE_ALL" )"
        R"(ExcludeTestsFromCompile="false" SuppressPCFErrors="true"/></project>)");
    put(root / ".idea/modules.xml", R"(<project><component name="ProjectModuleManager"><modules>)"
                                    R"(<module filepath="$PROJECT_DIR$/modules/configuration/configuration.iml"/>)"
                                    R"(</modules></component></project>)");
    module("");
    put(root / "modules/configuration/product.properties", "product.code=cc\n");
    put(root / "project-version.properties", "version=10.2.0\nplatform-version=2024.3\n");
    fs::create_directories(root / "modules/configuration/config/locale");
    fs::create_directories(root / "modules/configuration/src");
  }

  // The configuration module's file, with extra elements inside its root manager.
  void module(std::string_view extra) const {
    std::filesystem::create_directories(root / "modules/configuration");
    write_file(root / "modules/configuration/configuration.iml",
               std::string(R"(<module><component name="NewModuleRootManager">)"
                           R"(<output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">)"
                           R"(<sourceFolder url="file://$MODULE_DIR$/src"/></content>)") +
                   std::string(extra) + "</component></module>");
  }

  // An Application `Server` of the configuration module on the project JDK, running
  // `main_class`, whose one enabled before-launch task is `make`.
  void server_application(std::string_view make, std::string_view main_class = "a.Main") const {
    write_file(
        root / ".idea/workspace.xml",
        std::string(R"(<project><component name="RunManager"><configuration name="Server" type="Application" )"
                    R"(factoryName="Application"><module name="configuration"/><option name="MAIN_CLASS_NAME" )"
                    R"(value=")") +
            std::string(main_class) +
            R"("/><option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/><option name="ALTERNATIVE_JRE_PATH" )"
            R"(value=")" +
            jdk.string() + R"("/><method v="2"><option name=")" + std::string(make) +
            R"(" enabled="true"/></method></configuration></component></project>)");
  }

  // A launch carrying the capability a probe of the IDE as it stands now would give: discovery
  // with it as the frozen launch reuses it, so no JVM runs.
  headless_jps::ValidatedBuildMainLaunch frozen_capability() const {
    namespace dc = headless_jps::dynamic_capability;
    const auto inventory = dc::fingerprint::inventory(ide, root / "studio/plugins", root / ".idea/settings/config");
    EXPECT_TRUE(inventory) << inventory.error().text();
    headless_jps::ValidatedBuildMainLaunch frozen;
    dc::CapabilityInputWitness witness;
    witness.digest = dc::combine_capability_fingerprints(inventory ? inventory->digest : std::string(),
                                                         *dc::fingerprint::optional_candidates({}),
                                                         *dc::fingerprint::contributions({}));
    frozen.capability_witness = witness;
    frozen.capability_fingerprint = witness.digest;
    frozen.builder_classpath = builder_classpath();
    frozen.reflection_opens = {"--add-opens", "jdk.compiler/com.sun.tools.javac.api=ALL-UNNAMED"};
    return frozen;
  }

  // The builder class path a probe of the fake IDE reports.
  std::vector<std::filesystem::path> builder_classpath() const {
    std::vector<std::filesystem::path> entries = fake_ide_builder_libraries(ide);
    for (const std::filesystem::path& entry :
         {root / "studio/plugins/ij-gosu/lib/jps-gosu.jar", root / "studio/plugins/ij-studio/lib/jps-studio.jar",
          ide / "plugins/java/lib/java-compile-server.jar"}) {
      entries.push_back(entry);
    }
    return entries;
  }
};

// The holder of a launch project's temporary directory, made before the files are written.
struct FakeIdeCopyHolder {
  FakeIdeCopy copy;
};

// A launch project in a temporary directory of its own.
struct LaunchProject : FakeIdeCopyHolder, LaunchProjectFiles {
  LaunchProject() : LaunchProjectFiles(copy.dir.path()) {}
};

}  // namespace velmora::testing
