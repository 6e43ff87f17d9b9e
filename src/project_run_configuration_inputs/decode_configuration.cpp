/*
 * Builds one owned record from a configuration element in two stages. Named options are first
 * looked up one by one through the shared readers, where the first of a name counts; the loop then
 * walks the children in order, keeps a generic copy of each element and sorts the known kinds into
 * their own fields. The module name is settled last, since it has two possible sources.
 */
#include "project_run_configuration_inputs/decode.hpp"

#include "project_run_configuration_inputs/run_configuration_xml.hpp"
#include "text/text.hpp"

namespace velmora::project::run_configuration_inputs {
namespace {

std::optional<std::string> owned(std::optional<std::string_view> value) {
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

IdeaBeforeLaunchTask before_launch_task(xml_metadata::Node option, std::string_view name) {
  IdeaBeforeLaunchTask task;
  task.name = std::string(name);
  const auto enabled = option.attribute("enabled");
  // A missing "enabled" means enabled; a present one must read "true" in some ASCII case, so "1"
  // or an empty value disables the task.
  task.enabled = !enabled || text::ascii_iequals(*enabled, "true");
  task.attributes = read_attribute_map(option);
  task.env = read_env_vars(option);
  for (const auto child : option.children()) {
    if (child.is_element()) task.children.push_back(read_before_launch_child_node(child));
  }
  return task;
}

IdeaRunnerSettings runner_settings(xml_metadata::Node element, std::string_view runner_id) {
  IdeaRunnerSettings settings;
  settings.runner_id = std::string(runner_id);
  for (const auto option : element.children()) {
    if (!option.has_local_name("option")) continue;
    if (const auto name = option.attribute("name")) {
      settings.options.insert_or_assign(std::string(*name), std::string(option.attribute("value").value_or("")));
    }
  }
  return settings;
}

}  // namespace

IdeaRunConfiguration decode_configuration(const std::filesystem::path& source_path, xml_metadata::Node element,
                                          std::string_view name) {
  IdeaRunConfiguration c;
  c.source_path = source_path;
  c.name = std::string(name);
  c.configuration_type = owned(element.attribute("type"));
  c.factory_name = owned(element.attribute("factoryName"));
  c.attributes = read_attribute_map(element);
  // These lookups stop at the first option of a name, unlike the options map below: with
  // VM_PARAMETERS given as "-Xmx1g" and then "-Xmx2g", vm_parameters holds "-Xmx1g" and options
  // holds "-Xmx2g".
  c.vm_parameters = owned(read_option_value_ref(element, "VM_PARAMETERS"));
  c.main_class_name = owned(read_option_value_ref(element, "MAIN_CLASS_NAME"));
  c.program_parameters = owned(read_option_value_ref(element, "PROGRAM_PARAMETERS"));
  c.working_directory = owned(read_option_value_ref(element, "WORKING_DIRECTORY"));
  c.alternative_jre_path_enabled = read_bool_option(element, "ALTERNATIVE_JRE_PATH_ENABLED", false);
  c.alternative_jre_path = owned(read_option_value_ref(element, "ALTERNATIVE_JRE_PATH"));
  c.allow_running_in_parallel = read_bool_option(element, "ALLOW_RUNNING_IN_PARALLEL", false);
  c.pass_parent_envs = read_bool_option(element, "PASS_PARENT_ENVS", true);
  c.env = read_env_vars(element);

  for (const auto child : element.children()) {
    if (!child.is_element()) continue;
    c.children.push_back(read_run_configuration_child_node(child));
    if (child.has_local_name("option")) {
      if (const auto option_name = child.attribute("name")) {
        // An option without "value" is stored as an absent value under its name, so it stays
        // distinct from an empty one.
        c.options.insert_or_assign(std::string(*option_name), owned(child.attribute("value")));
      }
    } else if (child.has_local_name("module")) {
      // The first module with a "name" wins; one without it leaves the field open for a later
      // module.
      if (!c.module_name) c.module_name = owned(child.attribute("name"));
    } else if (child.has_local_name("method")) {
      for (const auto option : child.children()) {
        if (!option.has_local_name("option")) continue;
        if (const auto task_name = option.attribute("name"))
          c.before_launch.push_back(before_launch_task(option, *task_name));
      }
    } else if (child.has_local_name("RunnerSettings")) {
      if (const auto runner_id = child.attribute("RunnerId"))
        c.runner_settings.push_back(runner_settings(child, *runner_id));
    } else if (child.has_local_name("ConfigurationWrapper")) {
      if (!c.configuration_wrapper_runner_id) c.configuration_wrapper_runner_id = owned(child.attribute("RunnerId"));
    }
  }
  // Must follow the loop, or the option would beat a module child; an empty module name still
  // counts as present and blocks it.
  if (!c.module_name) c.module_name = owned(read_option_value_ref(element, "MODULE_NAME"));
  return c;
}

}  // namespace velmora::project::run_configuration_inputs
