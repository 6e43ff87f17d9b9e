#pragma once
// A project with an active inspection profile, for the inspection allowlist tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "lightweight_ide/context.hpp"
#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide::testing {

// A profile with a comment, odd spacing and quotes, an approved inspection set off at another
// severity, an approved one with only its class, and an unapproved one enabled with an enabled scope.
inline const std::string kUserInspectionProfile =
    "<component name=\"InspectionProjectProfileManager\">\n"
    "  <profile version=\"1.0\">\n"
    "    <option name=\"myName\" value=\"Project Default\" />\n"
    "    <!-- the team's choices -->\n"
    "    <inspection_tool class=\"FinalMethod\" enabled=\"false\" level=\"ERROR\" enabled_by_default=\"false\" />\n"
    "    <inspection_tool class=\"UnusedDeclaration\"   enabled='true' level=\"WEAK WARNING\" "
    "enabled_by_default=\"true\">\n"
    "      <scope name=\"Tests\" level=\"WARNING\" enabled=\"true\" />\n"
    "    </inspection_tool>\n"
    "    <inspection_tool class=\"Finalize\" />\n"
    "  </profile>\n"
    "</component>\n";

class InspectionProject : public ProjectTest {
 protected:
  std::filesystem::path profile_path = context.inspection_profiles_dir / "Project_Default.xml";

  void SetUp() override { put_profile("Project_Default.xml", kUserInspectionProfile); }

  void put_profile(const std::string& name, const std::string& text) const {
    velmora::testing::write_file_creating_parents(context.inspection_profiles_dir / name, text);
  }
  void put_selector(const std::string& text) const {
    velmora::testing::write_file_creating_parents(context.inspection_profiles_settings_path, text);
  }
  std::string profile() const { return velmora::testing::read_file(profile_path); }
  std::optional<std::string> state_text() const {
    if (!std::filesystem::exists(context.inspection_provenance_path)) return std::nullopt;
    return velmora::testing::read_file(context.inspection_provenance_path);
  }
};

// "<component …><profile><option myName/>{tools}</profile></component>" with each tool on its own line.
inline std::string profile_with_tools(const std::string& tools, const std::string& name = "Project Default") {
  return "<component name=\"InspectionProjectProfileManager\">\n  <profile version=\"1.0\">\n    <option "
         "name=\"myName\" value=\"" +
         name + "\" />\n" + tools + "  </profile>\n</component>\n";
}

// Every file below `root` with its bytes, by its path relative to `root`.
inline std::map<std::string, std::string> project_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), root).string()] = velmora::testing::read_file(entry.path());
    }
  }
  return files;
}

}  // namespace velmora::lightweight_ide::testing
