/*
 * Classifies a run configuration from its type and factory name texts, reading nothing else and
 * keeping nothing.
 */
#include "project_run_configuration_inputs/application_type.hpp"

#include "text/text.hpp"

namespace velmora::project::run_configuration_inputs {

bool is_application_type(std::optional<std::string_view> configuration_type,
                         std::optional<std::string_view> factory_name, bool fallback) {
  if (!configuration_type && !factory_name) return fallback;
  if (configuration_type && text::ascii_iequals(*configuration_type, "Application")) return true;
  return factory_name && text::ascii_iequals(*factory_name, "Application");
}

bool matches_type(std::optional<std::string_view> configuration_type, std::optional<std::string_view> factory_name,
                  bool has_main_class_name, std::string_view wanted) {
  const std::string_view w = text::trim(wanted);
  if (w.empty()) return false;
  if (configuration_type && text::ascii_iequals(*configuration_type, w)) return true;
  if (factory_name && text::ascii_iequals(*factory_name, w)) return true;
  // The type and factory name were already compared above, so this step adds the case where both
  // are absent: wanted " Application " with neither name and a main class gives true, while type
  // "JUnit" with a main class gives false.
  if (text::ascii_iequals(w, "application")) {
    return is_application_type(configuration_type, factory_name, has_main_class_name);
  }
  return false;
}

}  // namespace velmora::project::run_configuration_inputs
