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

// Finds the rewritten element by its start offset, which still holds because the splice leaves the
// bytes before the element alone. Only direct children are checked, while the rewrite edits the
// first matching tag in the element's text; if that tag sits deeper, a direct option that still
// has the old value is refused here.
Status verify_rewritten_vm_parameters(std::string_view updated_xml, std::size_t element_start,
                                      std::string_view vm_parameters) {
  auto parsed = xml_metadata::parse(updated_xml);
  if (!parsed) {
    return VelmoraError::message(
        fmt::format("refusing to save malformed IntelliJ Application XML: {}", parsed.error().text()));
  }
  std::optional<xml_metadata::Node> element;
  for (xml_metadata::Node node : parsed->root().descendants()) {
    if (node.is_element() && node.range().start == element_start) {
      element = node;
      break;
    }
  }
  // Every VM_PARAMETERS option counts: a second one (IntelliJ keeps the last) must not
  // silently hold the old value.
  bool found = false;
  bool holds = element.has_value();
  if (element) {
    for (xml_metadata::Node child : element->children()) {
      if (!child.has_local_name("option") || child.attribute("name") != "VM_PARAMETERS") continue;
      found = true;
      // A missing value attribute reads as the empty string, so it passes only when vm_parameters
      // is empty. One option that differs keeps the result false.
      holds = holds && child.attribute("value").value_or("") == vm_parameters;
    }
  }
  if (!found || !holds) {
    return VelmoraError::message(
        "refusing to save IntelliJ Application XML whose VM_PARAMETERS would not read back "
        "as written");
  }
  return ok();
}

// Checks the pairs, then the file, then builds the new text in memory, so a bad key, value or
// duplicate fails before the file system is touched.
Result<ApplicationVmParametersUpdate> ZedorizidProject::prepare_application_vm_properties_update(
    const IdeaRunConfiguration& configuration, const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::set<std::string> keys;
  for (const auto& [key, value] : pairs) {
    TRY(validate_vm_property_key(key));
    TRY(validate_vm_property_value(value));
    // Keys are compared trimmed, so `a` and ` a ` in one request are duplicates.
    if (!keys.insert(std::string(text::trim(key))).second) {
      return VelmoraError::message(
          fmt::format("duplicate Application VM property update requested for `-D{}`", text::trim(key)));
    }
  }

  const std::filesystem::path& source = configuration.source_path;
  struct stat st {};
  // lstat does not follow a symbolic link at the last component, so a link is refused even when it
  // points to a regular file.
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("refusing to update Application VM_PARAMETERS through non-plain file `{}`", source.string()));
  }
  // Both paths are brought to canonical form, since comparing a raw path with a canonical one
  // could refuse a file that does lie under the root.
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
  // Each pair is applied to the result of the one before, so all changes end up in a single
  // rewrite.
  for (const auto& [key, value] : pairs) vm = TRY(set_vm_property_value(vm, key, value));

  // The range counts bytes of located.text, so slicing and splicing must both use that same text.
  xml_metadata::SourceRange range = located.element->range();
  std::string element =
      TRY(set_vm_parameters_option_value(std::string_view(located.text).substr(range.start, range.size()), vm));
  std::string updated = splice_element_text(located.text, range.start, range.end, element);
  TRY(verify_rewritten_vm_parameters(updated, range.start, vm));
  return ApplicationVmParametersUpdate{source, std::move(previous), std::move(vm), std::move(updated)};
}

}  // namespace velmora::project
