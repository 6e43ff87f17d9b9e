#pragma once
// Finding the exact `configuration` element of a decoded run configuration again in its file:
// the bounded read (2 MiB) and parse of the file, and the first element that matches the
// record. Read and parse failures pass through; a missing element is left to the caller,
// whose message names it. Also the canonicalisation helper the rewrites share.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project {

struct LocatedConfigurationElement {
  std::string text;  // the whole file as read
  xml_metadata::Document document;
  std::optional<xml_metadata::Node> element;  // none when no element matches the record
};

Result<LocatedConfigurationElement> locate_configuration_element(const std::filesystem::path& file,
                                                                 const IdeaRunConfiguration& configuration);

// std::filesystem::canonical with its failure as the Io error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `path` lies under `root`, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velmora::project
