// Selection of a project's Application run configuration.

#include "ide_runtime/selected_application.hpp"

#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

// Resolves an Application run configuration by preference: a non-blank given name, then the IDE's
// selection, then a name from the project's list. The given and the listed name both go through
// application_by_name, which turns a MissingRunConfiguration error into an empty result and passes
// other errors on.
Result<std::optional<project::IdeaRunConfiguration>> application_by_name(const project::ZedorizidProject& project,
                                                                         std::string_view name) {
  auto found = project.find_run_configuration_by_type_and_name("Application", name);
  if (found) return std::optional<project::IdeaRunConfiguration>(std::move(*found));
  if (found.error().is<VelmoraError::MissingRunConfiguration>()) return std::nullopt;
  return std::unexpected(std::move(found.error()));
}

}  // namespace

Result<std::optional<project::IdeaRunConfiguration>> selected_application_run_configuration_for_project(
    const std::filesystem::path& project_root, const std::optional<std::string>& application_name) {
  const project::ZedorizidProject project(project_root);
  if (application_name) {
    const auto name = text::trim(*application_name);
    // A given name is final: when no Application has it, the result is empty and the selection is
    // not consulted. A blank name counts as none given.
    if (!name.empty()) return application_by_name(project, name);
  }
  auto selected = TRY(project.find_selected_run_configuration());
  if (selected && selected->is_application_configuration()) return selected;
  const auto names = TRY(project.find_application_run_configuration_names());
  if (names.empty()) return std::nullopt;
  // The first name stands unless one equals "server" in any ASCII case: "App", "Server" gives
  // "Server".
  auto chosen = names.front();
  for (const auto& name : names) {
    if (text::ascii_iequals(name, "server")) {
      chosen = name;
      break;
    }
  }
  return application_by_name(project, chosen);
}

}  // namespace velmora::ide_runtime
