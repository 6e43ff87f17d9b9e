#pragma once
// Three answers about one selected IntelliJ module of a project, read from the same model as the
// runtime classpath: the `.iml` file that defines it, the explicit directory its production
// classes are compiled into, and the directories holding its generated XML module classes
// (gw/internal/xml/modules/XmlModule_*.class under a module-library class root). Results are
// canonical paths; nothing is written.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::intellij_application_launcher {

Result<std::filesystem::path> resolve_selected_module_file(const std::filesystem::path& project_root,
                                                           std::string_view module_name);

Result<std::filesystem::path> resolve_selected_module_production_output(const std::filesystem::path& project_root,
                                                                        std::string_view module_name);

// In the order their class roots appear in the module file; possibly empty.
Result<std::vector<std::filesystem::path>> resolve_selected_module_xml_class_directories(
    const std::filesystem::path& project_root, std::string_view module_name);

}  // namespace velmora::intellij_application_launcher
