#pragma once
// The rules that say whether a run configuration is an IntelliJ Application and whether it
// is of a wanted type. Pure: they look at the configuration's "type" and "factoryName"
// attributes and at whether it has a "MAIN_CLASS_NAME" option value.

#include <optional>
#include <string_view>

namespace velmora::project::run_configuration_inputs {

// With neither a type nor a factory name, the fallback decides. Otherwise an Application
// when the type is "Application" ignoring ASCII case, or else when the factory name is.
// Nothing is trimmed.
bool is_application_type(std::optional<std::string_view> configuration_type,
                         std::optional<std::string_view> factory_name, bool fallback);

// Whether a configuration is of the wanted type: the wanted text is trimmed (empty never
// matches) and compared ignoring ASCII case with the type, then the factory name; a wanted
// "application" also matches by the Application rule with the main-class flag as fallback.
bool matches_type(std::optional<std::string_view> configuration_type, std::optional<std::string_view> factory_name,
                  bool has_main_class_name, std::string_view wanted);

}  // namespace velmora::project::run_configuration_inputs
