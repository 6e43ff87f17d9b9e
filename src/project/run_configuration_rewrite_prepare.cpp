// Preparing an update of several -D properties of one Application (nothing is written).

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "project/run_configuration_element.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration_xml.hpp"
#include "text/text.hpp"

namespace velmora::project {

Result<ApplicationVmParametersUpdate> ZedorizidProject::prepare_application_vm_properties_update(
    const IdeaRunConfiguration& configuration, const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::set<std::string> keys;
  for (const auto& [key, value] : pairs) {
    TRY(validate_vm_property_key(key));
    TRY(validate_vm_property_value(value));
    if (!keys.insert(std::string(text::trim(key))).second) {
      return VelmoraError::message(
          fmt::format("duplicate Application VM property update requested for `-D{}`", text::trim(key)));
    }
  }

  const std::filesystem::path& source = configuration.source_path;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("refusing to update Application VM_PARAMETERS through non-plain file `{}`", source.string()));
  }
  std::filesystem::path root = TRY(canonical_path(root_));
  std::filesystem::path file = TRY(canonical_path(source));
  if (!path_is_under(file, root)) {
    return VelmoraError::message(fmt::format(
        "refusing to update Application VM_PARAMETERS outside project root `{}`: `{}`", root.string(), file.string()));
  }

  LocatedConfigurationElement located = TRY(locate_configuration_element(source, configuration));
  if (!located.element) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` was not found in {}", configuration.name, source.string()));
  }

  std::string previous = configuration.vm_parameters.value_or("");
  std::string vm = previous;
  for (const auto& [key, value] : pairs) vm = TRY(set_vm_property_value(vm, key, value));

  xml_metadata::SourceRange range = located.element->range();
  std::string element =
      TRY(set_vm_parameters_option_value(std::string_view(located.text).substr(range.start, range.size()), vm));
  return ApplicationVmParametersUpdate{source, std::move(previous), std::move(vm),
                                       splice_element_text(located.text, range.start, range.end, element)};
}

}  // namespace velmora::project
