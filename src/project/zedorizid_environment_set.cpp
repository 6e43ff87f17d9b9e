// Setting the Zedorizid environment of an Application.

#include <fmt/format.h>

#include "project/run_configuration_element.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/run_configuration_rewrite_replace.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "text/text.hpp"

namespace velmora::project {

// Does all the work in memory first: it finds the configuration element, computes the new VM
// parameters and splices the edited element back. The file is replaced only at the end, so an
// error in an earlier step leaves it as it was.
Result<std::filesystem::path> ZedorizidProject::set_application_environment(std::string_view application_name,
                                                                            std::string_view environment) const {
  // Trimming comes before the check because white space inside a name is refused: " dev " is
  // accepted as "dev", while a blank name counts as empty.
  std::string_view name = text::trim(environment);
  if (name.empty()) return VelmoraError::message("Application environment cannot be empty");
  TRY(validate_zedorizid_environment_value(name));

  IdeaRunConfiguration configuration = TRY(find_run_configuration_by_type_and_name("Application", application_name));
  const std::filesystem::path& file = configuration.source_path;
  LocatedConfigurationElement located = TRY(locate_configuration_element(file, configuration));
  if (!located.element) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` was not found in {}", application_name, file.string()));
  }

  // An unreadable product name is not an error here; `product` stays empty and the default key
  // becomes gw.pc.env.
  std::optional<std::string> product;
  if (auto read = product_name()) product = std::move(*read);
  std::string vm = TRY(set_zedorizid_environment_in_vm_parameters(configuration.vm_parameters.value_or(""), name,
                                                                  default_zedorizid_environment_key(product)));

  xml_metadata::SourceRange range = located.element->range();
  std::string element =
      TRY(set_vm_parameters_option_value(std::string_view(located.text).substr(range.start, range.size()), vm));
  std::string updated = splice_element_text(located.text, range.start, range.end, element);
  // The splice leaves the text before the element alone, so `range.start` still marks it in
  // `updated`.
  TRY(verify_rewritten_vm_parameters(updated, range.start, vm));
  TRY(atomic_replace_application_xml(file, located.text, updated));
  return file;
}

}  // namespace velmora::project
