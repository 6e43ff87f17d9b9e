#pragma once
// The project's output and source roots from its IntelliJ module files, known exactly before any
// build: where the builder may write, what counts as source. In a Zedorizid customer project (one
// with a "configuration" module) every module's first content root also gets its
// "plugins/Gosu/idea-gclasses" output. Roots need not exist; lists are sorted in component order.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/application_scope.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps {

namespace module_roots {

using RootsResult = std::expected<std::vector<std::filesystem::path>, application_scope::ModuleFilesFailure>;

RootsResult discover_outputs(const std::filesystem::path& project_root);
RootsResult discover_sources(const std::filesystem::path& project_root);
// The element's "url", a file URL rendered inside the project.
Result<std::filesystem::path> local_root(const xml_metadata::Node& element,
                                         const std::filesystem::path& module_directory,
                                         const std::filesystem::path& project_root, std::string_view label);
Result<std::filesystem::path> module_directory(const xml_metadata::Document& module, const std::filesystem::path& path);

}  // namespace module_roots

Result<std::vector<std::filesystem::path>> discover_output_roots(const std::filesystem::path& project_root);
Result<std::vector<std::filesystem::path>> discover_source_roots(const std::filesystem::path& project_root);

}  // namespace velmora::headless_jps
