/*
 * Finds configuration elements in a parsed document and reads their parts into views or owned
 * maps. The finder walks the whole tree for run-manager components and then each one's subtree,
 * while the option readers look at direct children. The boolean reader builds on the option
 * lookup, and the child conversion calls the attribute reader and itself.
 */
#include "project_run_configuration_inputs/run_configuration_xml.hpp"

#include <utility>

#include "text/text.hpp"

namespace velmora::project {
namespace {

bool is_run_manager_component(const xml_metadata::Node& node) {
  if (!node.has_local_name("component")) return false;
  const auto name = node.attribute("name");
  return name && (*name == "RunManager" || *name == "ProjectRunConfigurationManager");
}

}  // namespace

std::vector<xml_metadata::Node> run_configuration_nodes(const xml_metadata::Document& document) {
  std::vector<xml_metadata::Node> out;
  for (const auto node : document.root().descendants()) {
    if (!is_run_manager_component(node)) continue;
    bool self = true;
    for (const auto inner : node.descendants()) {
      // The exchange clears the flag and yields its old value, so the first node visited, the
      // component itself, is passed over.
      if (!std::exchange(self, false) && inner.has_local_name("configuration")) out.push_back(inner);
    }
  }
  return out;
}

std::optional<std::string_view> read_option_value_ref(xml_metadata::Node element, std::string_view name) {
  for (const auto child : element.children()) {
    // An absent "name" equals no text, not even an empty one. The first match ends the search even
    // without a "value", so a later option of that name is not consulted.
    if (child.has_local_name("option") && child.attribute("name") == name) return child.attribute("value");
  }
  return std::nullopt;
}

bool read_bool_option(xml_metadata::Node element, std::string_view name, bool fallback) {
  const auto value = read_option_value_ref(element, name);
  // The fallback covers an absent value only; a present "yes" or "" gives false even when the
  // fallback is true.
  return value ? text::ascii_iequals(*value, "true") : fallback;
}

TextMap read_env_vars(xml_metadata::Node element) {
  TextMap out;
  for (const auto envs : element.children()) {
    if (!envs.has_local_name("envs")) continue;
    for (const auto env : envs.children()) {
      if (!env.has_local_name("env")) continue;
      const auto name = env.attribute("name");
      if (!name) continue;
      out.insert_or_assign(std::string(*name), std::string(env.attribute("value").value_or("")));
    }
  }
  return out;
}

IdeaRunConfigurationChild read_run_configuration_child_node(xml_metadata::Node element) {
  IdeaRunConfigurationChild out;
  out.name = std::string(element.local_name());
  out.attributes = read_attribute_map(element);
  if (const auto raw = element.text()) {
    const auto trimmed = text::trim(*raw);
    if (!trimmed.empty()) out.text = std::string(trimmed);
  }
  for (const auto child : element.children()) {
    if (child.is_element()) out.children.push_back(read_run_configuration_child_node(child));
  }
  return out;
}

IdeaBeforeLaunchChild read_before_launch_child_node(xml_metadata::Node element) {
  return read_run_configuration_child_node(element);
}

TextMap read_attribute_map(xml_metadata::Node element) {
  TextMap out;
  for (const auto& attribute : element.attributes()) {
    // Prefixes are dropped from the key, so a:id="1" followed by b:id="2" leaves one entry, id
    // with "2".
    out.insert_or_assign(std::string(attribute.local_name()), attribute.value);
  }
  return out;
}

bool is_template_configuration_node(xml_metadata::Node element) {
  const auto value = element.attribute("default");
  return value && text::ascii_iequals(*value, "true");
}

}  // namespace velmora::project
