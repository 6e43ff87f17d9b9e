/*
 * Reads a run-configuration file afresh and finds the element that an already decoded record
 * describes, matching by its values and not by a remembered position. The path helpers beside it
 * turn library results into the project's own error and yes/no forms.
 */
#include "project/run_configuration_element.hpp"

#include <system_error>

#include "paths/paths.hpp"
#include "project/bounded_read.hpp"
#include "project/run_configuration_lookup.hpp"
#include "project_run_configuration_inputs/run_configuration_xml.hpp"

namespace velmora::project {

Result<LocatedConfigurationElement> locate_configuration_element(const std::filesystem::path& file,
                                                                 const IdeaRunConfiguration& configuration) {
  std::string text = TRY(read_bounded_project_text(file, kRunConfigurationFileLimit));
  auto parsed = xml_metadata::parse(text);
  if (!parsed) return parsed.error().to_velmora_error();
  LocatedConfigurationElement located{std::move(text), std::move(*parsed), std::nullopt};
  // The first match in node order wins, so of two identical elements the earlier is returned.
  for (xml_metadata::Node node : run_configuration_nodes(located.document)) {
    if (run_configuration_node_matches(node, configuration)) {
      located.element = node;
      break;
    }
  }
  return located;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // The error_code overload reports failure without throwing; a path that doesn't exist is such a
  // failure.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return canonical;
}

// The root counts as under itself: the remainder is then empty but still present.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  return paths::strip_prefix(path.native(), root.native()).has_value();
}

}  // namespace velmora::project
