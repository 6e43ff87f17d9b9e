/*
 * Writes a minimal IDE project to disk as literal XML and property files, the run configuration
 * being the one text with a value filled in: the host JDK's path. The module registry, the .iml
 * and the run configuration all have to name the same module, `configuration`, so a rename must
 * touch each of them.
 */
#include "build_project_fixture.hpp"

#include <fmt/format.h>

#include "temp_dir.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

}  // namespace

// A candidate counts only when it holds a `release` file. The last resort is the default-java
// link, and `canonical` throws when that does not exist either. Links are resolved, so the project
// records the real directory.
fs::path host_jdk_home() {
  for (const char* candidate : {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/java-17-openjdk-arm64"}) {
    if (fs::exists(fs::path(candidate) / "release")) return fs::canonical(candidate);
  }
  return fs::canonical("/usr/lib/jvm/default-java");
}

fs::path write_build_project(const fs::path& root) {
  fs::create_directories(root / "modules/configuration/plugins/Gosu");
  put(root / "modules/configuration/product.properties", "product.name=fixture\n");
  // This text goes through fmt, so a literal brace added to it would have to be doubled.
  put(root / ".idea/runConfigurations/Server.xml", fmt::format(R"(<component name="ProjectRunConfigurationManager">
  <configuration default="false" name="Server" type="Application" factoryName="Application">
    <option name="ALTERNATIVE_JRE_PATH" value="{}" />
    <option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true" />
    <option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain" />
    <module name="configuration" />
    <method v="2" />
  </configuration>
</component>
)",
                                                               host_jdk_home().string()));
  put(root / ".idea/modules.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="ProjectModuleManager">
    <modules>
      <module fileurl="file://$PROJECT_DIR$/modules/configuration/configuration.iml" filepath="$PROJECT_DIR$/modules/configuration/configuration.iml" />
    </modules>
  </component>
</project>
)");
  // With inherit-compiler-output off, the module's own output URL applies, the directory created
  // just below.
  put(root / "modules/configuration/configuration.iml",
      R"(<?xml version="1.0" encoding="UTF-8"?>
<module type="JAVA_MODULE" version="4">
  <component name="NewModuleRootManager" inherit-compiler-output="false">
    <output url="file://$MODULE_DIR$/out/production" />
  </component>
</module>
)");
  fs::create_directories(root / "modules/configuration/out/production");
  put(root / ".idea/compiler.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="CompilerConfiguration">
    <option name="BUILD_PROCESS_HEAP_SIZE" value="4096" />
  </component>
</project>
)");
  put(root / "gradle.properties", "org.gradle.jvmargs=-Xmx2g -Dfile.encoding=UTF-8\n");
  return root;
}

}  // namespace velmora::testing
