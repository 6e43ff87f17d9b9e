/*
 * Looks up the VM_PARAMETERS value of a configuration node and returns it as an independent
 * string, or none without one.
 */
#include "project/vm_parameters_option.hpp"

#include "project_run_configuration_inputs/run_configuration_xml.hpp"

namespace velmora::project {

std::optional<std::string> read_option_value(xml_metadata::Node configuration) {
  const auto value = read_option_value_ref(configuration, "VM_PARAMETERS");
  if (!value) return std::nullopt;
  return std::string{*value};
}

}  // namespace velmora::project
