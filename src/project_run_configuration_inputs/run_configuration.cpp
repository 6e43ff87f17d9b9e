/*
 * Applies the Application rule to a decoded record; a main class that is present but empty still
 * counts for the fallback.
 */
#include "project_run_configuration_inputs/run_configuration.hpp"

#include "project_run_configuration_inputs/application_type.hpp"

namespace velmora::project {

bool IdeaRunConfiguration::is_application_configuration() const {
  return run_configuration_inputs::is_application_type(configuration_type, factory_name, main_class_name.has_value());
}

}  // namespace velmora::project
