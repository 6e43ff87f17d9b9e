#pragma once
// Which compile-server extensions the IDE itself would load for a build, and the witness of every
// file that decided it: the disabled-plugin list, each plugin's primary descriptor, the active
// set (listed by the product, not disabled, every required dependency satisfied), the
// compile-server class path JARs of active plugins and of their active optional configurations,
// and every optional file whose appearance could change the result. The capture looks twice and
// refuses a change in between. Reads only.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_capability/metadata_graph_budget.hpp"
#include "jps_capability/product_identity.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps::dynamic_capability {

struct BundledPluginDescriptor {
  std::string identity;
  std::filesystem::path directory;
  std::set<std::string> required_dependencies;
  std::vector<std::pair<std::string, std::string>> optional_configurations;  // (dependency, config file)
  std::vector<std::string> compile_classpaths;
};

struct CapturedCapabilityInputs {
  CapabilityInputWitness witness;
  std::vector<std::filesystem::path> contribution_paths;
};

Result<CapturedCapabilityInputs> capture_capability_inputs_with_hook(const std::filesystem::path& ide_home,
                                                                     const std::filesystem::path& plugin_root,
                                                                     const std::filesystem::path& idea_config_root,
                                                                     const IdeProductIdentity& expected);

Result<std::set<std::string>> read_disabled_plugins(const std::filesystem::path& idea_config_root);
Result<std::vector<std::filesystem::path>> compile_server_contributions_from_descriptors(
    const IdeProductIdentity& identity, const std::set<std::string>& disabled,
    std::vector<BundledPluginDescriptor> descriptors, metadata_graph_budget::GraphBudget& budget);
Result<std::vector<std::string>> compile_classpaths_from_document(const xml_metadata::Document& document,
                                                                  std::string_view label,
                                                                  metadata_graph_budget::GraphBudget& budget);
// The trimmed text of the first child element of that name; nothing when absent or empty.
std::optional<std::string> parse_plugin_descriptor(const xml_metadata::Node& element, std::string_view local_name);

}  // namespace velmora::headless_jps::dynamic_capability
