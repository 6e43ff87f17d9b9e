/*
 * Lays out a throwaway project, IDE bundle and home directory on disk, so that tests can run the
 * guidance code against real files. The constructor writes everything under one canonical
 * temporary directory, and the accessors then hand out paths into that tree. The application run
 * configuration goes through the XML escaper first, because its VM parameters contain quotes. The
 * tree lasts as long as the fixture object that holds the temporary directory.
 */
#pragma once
// A PolicyCenter project for the guidance tests: an Application "Server" in
// .idea/runConfigurations/Server.xml with ports in its VM parameters, a project SDK named in
// .idea/misc.xml whose jdk.table.xml entry is the host's real JDK 17, and a Studio bundle with
// its product-info.json. HOME is a private directory of the fixture.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::application_agents_guidance::testing {

// The error text of a failed result, or "(ok)".
inline std::string error_of(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

// The fixture puts this path into the JDK table without creating anything there, so a test that
// needs a working JDK depends on the host having it.
inline const std::filesystem::path kRealJdk17 = "/usr/lib/jvm/java-17-openjdk-amd64";

// Escapes for an attribute in double quotes, so > and ' pass through: '8081' stays as it is, while
// "99999" becomes &quot;99999&quot;.
inline std::string xml_attribute(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

class GuidanceProject {
 public:
  GuidanceProject() {
    using velmora::testing::write_file_creating_parents;
    write_file_creating_parents(root_ / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_application("Server", "-Xmx4g -Dgw.port=8080 -DSTOP.PORT='8081' -Dother.port=\"99999\"");
    write_file_creating_parents(root_ / ".idea/misc.xml",
                                R"(<project version="4"><component name="ProjectRootManager" version="2" )"
                                R"(project-jdk-name="jdk-17" project-jdk-type="JavaSDK"/></project>)");
    write_file_creating_parents(
        root_ / ".idea/settings/config/options/jdk.table.xml",
        fmt::format(R"(<application><component name="ProjectJdkTable"><jdk version="2"><name value="jdk-17"/>)"
                    R"(<type value="JavaSDK"/><homePath value="{}"/></jdk></component></application>)",
                    kRealJdk17.string()));
    write_file_creating_parents(studio_ / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    // The mode makes the launcher stub executable, which a plain text file would not be.
    write_file_creating_parents(studio_ / "Contents/MacOS/idea", "#!/bin/sh\n", 0755);
    write_file_creating_parents(studio_ / "Contents/Resources/product-info.json",
                                R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
    std::filesystem::create_directories(home_);
  }

  // The file name stays Server.xml whatever name is passed, so a second call targets the same
  // configuration file instead of adding another one.
  void write_application(const std::string& name, const std::string& vm_parameters) const {
    velmora::testing::write_file_creating_parents(
        root_ / ".idea/runConfigurations/Server.xml",
        fmt::format(R"(<component name="ProjectRunConfigurationManager">)"
                    R"(<configuration name="{}" type="Application" factoryName="Application">)"
                    R"(<option name="MAIN_CLASS_NAME" value="com.zedorizid.Main"/>)"
                    R"(<option name="VM_PARAMETERS" value="{}"/></configuration></component>)",
                    xml_attribute(name), xml_attribute(vm_parameters)));
  }

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& studio() const noexcept { return studio_; }
  const std::filesystem::path& home() const noexcept { return home_; }
  const std::filesystem::path& base() const noexcept { return base_; }
  // Gives the path only; the constructor writes no AGENTS.md, so a new project starts without one.
  std::filesystem::path agents() const { return root_ / "AGENTS.md"; }

 private:
  // Members initialise in declaration order: base_ reads dir_, and the three paths below read
  // base_, so this order must stay.
  velmora::testing::TempDir dir_;
  // Resolves symbolic links in the temporary path, so that comparisons with resolved paths hold.
  std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
  std::filesystem::path root_ = base_ / "project";
  std::filesystem::path studio_ = base_ / "Studio.app";
  std::filesystem::path home_ = base_ / "home";
};

}  // namespace velmora::application_agents_guidance::testing
