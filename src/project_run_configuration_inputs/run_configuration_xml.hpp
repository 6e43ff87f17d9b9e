#pragma once
// How run configurations are found in a parsed IntelliJ XML document and how their parts
// are read. Elements are matched by local name (case-sensitive, any prefix), attributes by
// unprefixed name. Reading never fails: missing pieces give absent values or defaults. The
// decoding beside it and the project's rewrites share these rules (namespace project).

#include <optional>
#include <string_view>
#include <vector>

#include "project_run_configuration_inputs/run_configuration.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project {

// The "configuration" elements inside every "component" named "RunManager" or
// "ProjectRunConfigurationManager", in document order. A configuration inside two nested
// matching components is yielded once for each.
std::vector<xml_metadata::Node> run_configuration_nodes(const xml_metadata::Document& document);

// The "value" of the first direct child "option" whose "name" is exactly `name`; absent when
// there is none or when that first one has no "value".
std::optional<std::string_view> read_option_value_ref(xml_metadata::Node element, std::string_view name);

// The option's value compared with "true" ignoring ASCII case; `fallback` when absent.
bool read_bool_option(xml_metadata::Node element, std::string_view name, bool fallback);

// Every "env" with a "name" in every direct child "envs": name -> "value" ("" when it has
// none); a later duplicate wins.
TextMap read_env_vars(xml_metadata::Node element);

// The element converted recursively: local name, attributes, trimmed text, child elements.
IdeaRunConfigurationChild read_run_configuration_child_node(xml_metadata::Node element);
IdeaBeforeLaunchChild read_before_launch_child_node(xml_metadata::Node element);

// Every attribute of the element: local name -> value (a later duplicate local name wins).
TextMap read_attribute_map(xml_metadata::Node element);

// True when the element's "default" attribute is "true" ignoring ASCII case (a template).
bool is_template_configuration_node(xml_metadata::Node element);

}  // namespace velmora::project
