// Binding, inspecting and saving the whole VM-arguments text of an Application, and the
// one-property write.

#include <fmt/format.h>

#include "project/application_vm_arguments.hpp"
#include "project/bounded_read.hpp"
#include "project/plain_path.hpp"
#include "project/run_configuration_element.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/run_configuration_rewrite_replace.hpp"
#include "project/vm_parameters_option.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::project {

// Finds the configuration by name, checks that its file is a plain one of this project, then takes
// text, revision and element range from one read, so that the offsets and the digest describe the
// same bytes. The save relies on that when it splices and replaces.
Result<BoundApplicationVmArguments> ZedorizidProject::bind_application_vm_arguments(
    std::string_view application_name) const {
  IdeaRunConfiguration configuration = TRY(find_run_configuration_by_type_and_name("Application", application_name));
  std::filesystem::path root = TRY(canonical_path(root_));
  std::filesystem::path file = TRY(canonical_path(configuration.source_path));
  TRY(validate_plain_project_file_path(root, file, "Application VM arguments"));
  LocatedConfigurationElement located = TRY(locate_configuration_element(file, configuration));
  if (!located.element) {
    return VelmoraError::message(
        fmt::format("selected Application `{}` was not found in its IntelliJ XML", application_name));
  }
  BoundApplicationVmArguments bound;
  bound.xml_path = std::move(file);
  // A missing option and an empty one both bind as "", so callers can't tell them apart.
  bound.vm_arguments = read_option_value(*located.element).value_or("");
  // The digest and the offsets are taken before `located.text` is moved into the result below.
  bound.revision = application_vm_arguments_revision(located.text);
  bound.configuration_begin = located.element->range().start;
  bound.configuration_end = located.element->range().end;
  bound.xml_text = std::move(located.text);
  return bound;
}

Result<ApplicationVmArgumentsSnapshot> ZedorizidProject::inspect_application_vm_arguments(
    std::string_view application_name) const {
  BoundApplicationVmArguments bound = TRY(bind_application_vm_arguments(application_name));
  return application_vm_arguments_snapshot(application_name, bound.vm_arguments, bound.revision);
}

Result<ApplicationVmArgumentsSnapshot> ZedorizidProject::set_application_vm_arguments(
    std::string_view application_name, std::string_view expected_revision, std::string_view vm_arguments) const {
  // A malformed revision fails here, before any project file is looked up.
  std::string expected = TRY(normalize_application_vm_arguments_revision(expected_revision));
  BoundApplicationVmArguments bound = TRY(bind_application_vm_arguments(application_name));
  // The revision covers the whole file, so a change to another configuration in the same XML also
  // refuses the save.
  if (bound.revision != expected) {
    return VelmoraError::message(fmt::format(
        "refusing to save VM arguments for Application `{}` because its IntelliJ XML changed after the editor was "
        "opened",
        application_name));
  }
  // Unchanged text returns before validation and writes nothing, so text already in the file is
  // accepted even if it would fail the checks for an edit.
  if (vm_arguments == bound.vm_arguments) {
    return application_vm_arguments_snapshot(application_name, bound.vm_arguments, bound.revision);
  }
  TRY(validate_application_vm_arguments_edit(bound.vm_arguments, vm_arguments));

  // A view into `bound.xml_text`, which must therefore stay unmodified until the rewrite is done.
  std::string_view element =
      std::string_view(bound.xml_text)
          .substr(bound.configuration_begin, bound.configuration_end - bound.configuration_begin);
  std::string rewritten = TRY(set_vm_parameters_option_value(element, vm_arguments));
  std::string updated =
      splice_element_text(bound.xml_text, bound.configuration_begin, bound.configuration_end, rewritten);
  // The element's start offset still holds in the new text, because the splice replaces bytes only
  // from that offset on. The check comes before the replace, so a bad rewrite never reaches the
  // file.
  TRY(verify_rewritten_vm_parameters(updated, bound.configuration_begin, vm_arguments));
  // The bound text goes along as the expected old content, since the file may have changed after
  // it was read.
  TRY(atomic_replace_application_xml(bound.xml_path, bound.xml_text, updated));

  // Binding again reads the saved file back: it confirms the stored arguments and yields the new
  // revision, which the caller needs for its next save. A failure from here on is reported after
  // the file has already been replaced.
  BoundApplicationVmArguments saved = TRY(bind_application_vm_arguments(application_name));
  if (saved.vm_arguments != vm_arguments) {
    return VelmoraError::message(
        fmt::format("VM arguments for Application `{}` could not be verified after save", application_name));
  }
  return application_vm_arguments_snapshot(application_name, saved.vm_arguments, saved.revision);
}

// Writes one property through the same prepare and replace steps as a larger update and returns
// the path of the XML file. Unlike the whole-text save, it takes no expected revision.
Result<std::filesystem::path> ZedorizidProject::set_application_vm_property(const IdeaRunConfiguration& configuration,
                                                                            std::string_view key,
                                                                            std::string_view value) const {
  // Read before preparing, so the replace compares against bytes no newer than the update's.
  std::string before = TRY(read_bounded_project_text(configuration.source_path, kRunConfigurationFileLimit));
  ApplicationVmParametersUpdate update =
      TRY(prepare_application_vm_properties_update(configuration, {{std::string(key), std::string(value)}}));
  TRY(atomic_replace_application_xml(update.xml_path, before, update.updated_xml));
  return update.xml_path;
}

}  // namespace velmora::project
