#pragma once
// A Zedorizid project ready for launch discovery beside a copy of the fake IDE: the isolated
// Studio profile with its Gosu and Studio builder JARs, the build-process metadata files, one
// "configuration" module with a source and an output root, a project SDK on a stand-in JDK, and
// the IDE's launcher, builder archives, JNA directory and bundled runtime. The runtimes' files
// are stand-ins: nothing here runs Java.

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct LaunchProject {
  FakeIdeCopy copy;
  std::filesystem::path root = std::filesystem::canonical(copy.dir.path());
  std::filesystem::path ide = root / "FakeIdea.app/Contents";
  std::filesystem::path jdk = root / "jdk";
  std::filesystem::path options = root / ".idea/settings/config/options";

  LaunchProject() {
    namespace fs = std::filesystem;
    const auto put = [](const fs::path& path, std::string_view text, unsigned mode = 0644) {
      fs::create_directories(path.parent_path());
      write_file(path, text, mode);
    };
    for (const fs::path& home : {jdk, ide / "jbr/Contents/Home"}) {
      put(home / "release", "JAVA_VERSION=\"21.0.4\"\n");
      put(home / "bin/java", "#!/bin/sh\n", 0755);
      put(home / "bin/javac", "#!/bin/sh\n", 0755);
      for (const char* file : {"lib/jrt-fs.jar", "lib/modules", "lib/server/libjvm.so"}) put(home / file, "x");
    }
    for (const fs::path& file :
         {ide / "lib/protobuf.jar", ide / "lib/jps-model.jar", ide / "plugins/java/lib/jps-launcher.jar",
          ide / "lib/jna/amd64/libjnidispatch.so", root / "studio/plugins/ij-gosu/lib/jps-gosu.jar",
          root / "studio/plugins/ij-studio/lib/jps-studio.jar"}) {
      put(file, "jar");
    }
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

  // The builder class path a probe of the fake IDE reports.
  std::vector<std::filesystem::path> builder_classpath() const {
    return {ide / "plugins/java/lib/jps-builders.jar", ide / "lib/protobuf.jar", ide / "lib/jps-model.jar",
            root / "studio/plugins/ij-gosu/lib/jps-gosu.jar", root / "studio/plugins/ij-studio/lib/jps-studio.jar"};
  }
};

}  // namespace velmora::testing
