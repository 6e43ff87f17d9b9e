#pragma once
// A cloned project's IntelliJ run configurations read through its descriptor-bound root, the
// VM_PARAMETERS text taken apart the way the IDE's command line does, and the rewrite of one
// Application's VM_PARAMETERS option inside its XML file that changes only that option's value
// and refuses whenever the file or the argument text cannot be read with certainty.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "project_clone/progress.hpp"
#include "project_clone/secure_root.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project_clone {

using project::IdeaRunConfiguration;

struct CloneVmArgumentToken {
  std::string value;     // as the VM receives it: double quotes removed, \" turned into "
  std::string_view raw;  // the exact input from the argument's first character to its last
};

struct CloneVmPropertyOccurrence {
  std::optional<std::string> value;
  std::size_t start = 0;  // token indexes, end exclusive
  std::size_t end = 0;
};

std::vector<std::filesystem::path> secure_clone_xml_sources(const std::vector<SecureCloneEntry>& entries,
                                                            const std::filesystem::path& directory,
                                                            const std::filesystem::path& workspace_file,
                                                            bool workspace_first);
Staged<std::vector<IdeaRunConfiguration>> parse_secure_clone_run_configurations(
    const SecureCloneRoot& root, const std::vector<std::filesystem::path>& sources,
    const std::optional<std::filesystem::path>& cancel_file);
// The ".idea" group, or when it yields nothing the "modules/configuration/etc" group.
Staged<std::vector<IdeaRunConfiguration>> secure_clone_run_configurations(
    const SecureCloneRoot& root, const std::optional<std::filesystem::path>& cancel_file);

std::optional<std::string> clone_read_option_value(const xml_metadata::Node& configuration, std::string_view name);
bool clone_run_configuration_node_matches(const xml_metadata::Node& configuration, const IdeaRunConfiguration& record);

// `raw` views point into `text`, which must outlive the tokens.
Result<std::vector<CloneVmArgumentToken>> clone_vm_argument_tokens(std::string_view text);
Result<std::vector<CloneVmPropertyOccurrence>> clone_vm_property_matches(std::string_view text, std::string_view key);
std::optional<std::string> clone_extract_vm_property_expression(std::string_view text, std::string_view key);

Result<std::string> set_clone_vm_parameters_option_value(std::string_view element_text, std::string_view value);
using CloneVmPropertyUpdate = std::vector<std::pair<std::string, std::string>>;
Status set_secure_clone_application_vm_properties(const SecureCloneRoot& root, const IdeaRunConfiguration& record,
                                                  const CloneVmPropertyUpdate& update);

std::optional<std::string> clone_xmlish_attribute_value(std::string_view attributes, std::string_view name);

}  // namespace velmora::project_clone
