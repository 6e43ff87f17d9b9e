#pragma once
// A copy of the Fast Server Mode fixture project (tests/fixtures/project/fast-server-mode): a
// PolicyCenter project with the Applications "Server" and "Batch Server", each in its own
// run-configuration file. `add_runtime_jar` lays the javac-built fixture runtime of the
// jar.fixture_jars step into its repository (tests that call it carry "RuntimeJar" in their name,
// which makes CTest build that fixture first).

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::testing {

struct FastServerModeProject {
  TempDir tmp;
  std::filesystem::path root = std::filesystem::canonical(tmp.path()) / "project";
  std::filesystem::path server_xml = root / ".idea/runConfigurations/Server.xml";
  std::filesystem::path batch_xml = root / ".idea/runConfigurations/Batch_Server.xml";
  std::filesystem::path jar = root / "repository/com/zedorizid/pc/pc/10.2.3/pc-10.2.3.jar";

  FastServerModeProject() {
    std::filesystem::copy(fixture_dir() / "project" / "fast-server-mode", root,
                          std::filesystem::copy_options::recursive);
  }

#ifdef VELMORA_JAR_FIXTURE_DIR
  // The fixture runtime compiled for `release` (17: the managed capability can be installed; 8:
  // its skip path has no managed shape).
  void add_runtime_jar(int release = 17) const {
    const std::filesystem::path from =
        std::filesystem::path(VELMORA_JAR_FIXTURE_DIR) / ("release-" + std::to_string(release)) / "repository";
    std::filesystem::create_directories(root / "repository");
    std::filesystem::copy(from, root / "repository", std::filesystem::copy_options::recursive);
  }
#endif

  // The original bytes of Server.xml with its VM_PARAMETERS value replaced.
  static std::string server_xml_with_vm(const std::string& original, const std::string& vm) {
    const std::string old = "value=\"-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev\"";
    std::string text = original;
    text.replace(text.find(old), old.size(), "value=\"" + vm + "\"");
    return text;
  }
};

}  // namespace velmora::testing
