/*
 * Writes the smallest files that make a folder count as a project with run configurations, and
 * reads modes back, so that a test can build a source tree and then compare the clone with it.
 */
#pragma once
// Small project trees for the clone tests, written into a test's temporary folder.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::project_clone::testing {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

// root/modules/configuration/product.properties, nothing else.
inline void write_project_marker(const fs::path& root) {
  write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
}

// One Application run configuration file under .idea/runConfigurations.
inline void write_application(const fs::path& root, const std::string& file, const std::string& name,
                              const std::string& vm_parameters, const std::string& extra = "") {
  // The arguments go into the XML unescaped, so callers must pass text that is already valid
  // there; extra is placed after the VM parameters.
  write_file_creating_parents(
      root / ".idea/runConfigurations" / file,
      "<component name=\"ProjectRunConfigurationManager\">\n"
      "  <configuration default=\"false\" name=\"" +
          name +
          "\" type=\"Application\" factoryName=\"Application\">\n"
          "    <option name=\"MAIN_CLASS_NAME\" value=\"com.example.Main\" />\n"
          "    <option name=\"VM_PARAMETERS\" value=\"" +
          vm_parameters + "\" />\n" + extra +
          "    <method v=\"2\" />\n"
          "  </configuration>\n"
          "</component>\n");
}

// Uses lstat, so a symlink reports its own mode, and keeps the set-id and sticky bits. A path that
// cannot be examined gives 0.
inline unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

}  // namespace velmora::project_clone::testing
