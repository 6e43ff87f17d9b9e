#pragma once
// Finding run configurations of a project: the free functions of the lookup. The lookups
// that start from a project are members of ZedorizidProject (project/zedorizid_project.hpp).
//
// Every lookup works on one source group, the first of .idea and modules/configuration/etc
// that holds a configuration; the two are never merged. Files are read afresh on every call
// (2 MiB each); read and parse failures pass through unchanged. Nothing is written.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "project_run_configuration_inputs/source_group.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project {

class ZedorizidProject;

inline constexpr std::size_t kMaxRunConfigurationOrderRefs = 4096;

// The IDE's display order: the trimmed, non-empty "itemvalue" of the "item" elements below
// the first RunManager or ProjectRunConfigurationManager component that has any, over the
// given files in order (missing files skipped). Fails on an "item" met after 4,096
// references ("project run-configuration order limit exceeded").
Result<std::vector<std::string>> run_configuration_order_refs_from_sources(
    const std::vector<std::filesystem::path>& files);

// Whether a selected or order reference (type, dot, name; or a bare name) names the
// configuration. The reference is trimmed; an empty one matches nothing.
bool run_configuration_matches_selected_ref(const IdeaRunConfiguration& configuration, std::string_view reference);

// The smallest position of a reference that matches an Application of exactly that name;
// none when no reference matches one.
std::optional<std::size_t> application_order_index(std::string_view name,
                                                   const std::vector<IdeaRunConfiguration>& configurations,
                                                   const std::vector<std::string>& references);

// Whether a "configuration" element is the one the record was decoded from: same name,
// type, factory name, VM_PARAMETERS and MAIN_CLASS_NAME values (each absent on both sides or
// exactly equal), and not a template.
bool run_configuration_node_matches(xml_metadata::Node element, const IdeaRunConfiguration& configuration);

}  // namespace velmora::project

namespace velmora::project::run_configuration_inputs {

// The ordered source files of one group of the project (sources_under of its root). It takes
// the project, so it lives with the project rather than with the decoding below it.
Result<std::vector<std::filesystem::path>> sources(const ZedorizidProject& project, SourceGroup group);

}  // namespace velmora::project::run_configuration_inputs
