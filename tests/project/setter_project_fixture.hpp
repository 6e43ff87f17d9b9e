#pragma once
// A project in a temporary directory whose .idea/workspace.xml holds the Application "Server"
// (with the given VM_PARAMETERS attribute text) between a comment and a second configuration,
// with CRLF line ends, so tests can compare whole files after an edit.

#include <filesystem>
#include <string>

#include "project/zedorizid_project.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct SetterProject {
  TempDir tmp;
  std::filesystem::path root = tmp / "p";
  std::filesystem::path workspace = root / ".idea" / "workspace.xml";
  project::ZedorizidProject project{root};

  // `server_options` is the text of the Server configuration's children.
  static std::string workspace_text(const std::string& server_options) {
    return "<?xml version=\"1.0\"?>\r\n<project version=\"4\">\r\n  <!-- kept -->\r\n"
           "  <component name=\"RunManager\">\r\n"
           "    <configuration name=\"Server\" type=\"Application\" factoryName=\"Application\">\r\n" +
           server_options +
           "    </configuration>\r\n"
           "    <configuration name=\"Other\" type=\"Application\">\r\n"
           "      <option name=\"VM_PARAMETERS\" value=\"-Dgw.port=1234\" />\r\n"
           "    </configuration>\r\n  </component>\r\n</project>\r\n";
  }
  static std::string vm_option(const std::string& escaped) {
    return "      <option name=\"VM_PARAMETERS\" value=\"" + escaped + "\" />\r\n";
  }

  explicit SetterProject(const std::string& server_options, const std::string& product = "PolicyCenter") {
    std::filesystem::create_directories(root / ".idea");
    std::filesystem::create_directories(root / "modules" / "configuration");
    write_file(root / "modules" / "configuration" / "product.properties", "product.name=" + product + "\n");
    write_file(workspace, workspace_text(server_options));
  }

  project::IdeaRunConfiguration server() const {
    auto found = project.find_run_configuration_by_type_and_name("Application", "Server");
    EXPECT_TRUE(found) << (found ? "" : found.error().text());
    return found ? *found : project::IdeaRunConfiguration{};
  }
};

}  // namespace velmora::testing
