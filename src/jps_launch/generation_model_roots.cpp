/*
 * Lists the paths to watch for a launch. Fixed names, SDK tables, module files and the selected
 * run configuration are gathered into one ordered set, then normalized and checked against the
 * project root. The result is a sorted list without duplicates, or the first failure. The list
 * mirrors the inputs that the model fingerprint reads, so an input added to one normally belongs
 * in the other too; otherwise its change would alter the fingerprint without being watched.
 */
#include "jps_launch/generation_model_roots.hpp"

#include <fmt/format.h>

#include <set>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/source_group.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace generation_model_roots {

// No path is tested for existence, so a file created later is already covered. Failures keep their
// class here, which the wrapper below reduces to text.
std::expected<std::vector<fs::path>, application_scope::ModuleFilesFailure> discover(
    const fs::path& project_root, const fs::path& ide_options_directory,
    const std::optional<fs::path>& run_configuration_file) {
  using application_scope::ModuleFilesFailure;
  // Collected into a set, then checked in its order.
  std::set<fs::path, path_root_index::ComponentLess> collected;
  for (const char* relative :
       {".idea/compiler.xml", ".idea/gosu_compiler.xml", ".idea/misc.xml", ".idea/modules.xml",
        ".idea/settings/idea.properties", ".idea/settings/config/options/studio_settings.xml", "gradle.properties",
        "modules/configuration/product.properties", "project-version.properties", ".idea/.name", ".idea/encodings.xml",
        ".idea/jarRepositories.xml", ".idea/validation.xml", ".idea/excludeFromValidation.xml",
        ".idea/gosu-classpath.xml", ".idea/libraries", ".idea/artifacts"}) {
    collected.insert(project_root / relative);
  }
  for (const char* name : {"path.macros.xml", "applicationLibraries.xml", "jdk.table.xml", "filetypes.xml",
                           "encoding.xml", "IntelliLang.xml", "other.xml"}) {
    // These go through the same containment check as the rest, so the options directory must
    // itself lie within the project root.
    collected.insert(ide_options_directory / name);
  }
  collected.insert(project_root / ".idea/workspace.xml");
  collected.insert(project_root / ".idea/runConfigurations");
  namespace inputs = project::run_configuration_inputs;
  // The same condition as in the fingerprint walk: these two are inputs only when the selected
  // configuration comes from that source group.
  if (run_configuration_file &&
      inputs::contains_source(inputs::SourceGroup::ConfigurationEtc, project_root, *run_configuration_file)) {
    collected.insert(project_root / "modules/configuration/etc/workspace.xml");
    collected.insert(project_root / "modules/configuration/etc/runConfigurations");
  }
  for (const fs::path& table : ide_runtime::project_jdk_table_paths(project_root)) collected.insert(table);
  const auto modules = application_scope::module_files(project_root);
  if (!modules) return std::unexpected(modules.error());
  collected.insert(modules->begin(), modules->end());
  if (run_configuration_file) collected.insert(*run_configuration_file);

  // A second set is needed because two different spellings can normalize to the same path and must
  // then appear once.
  std::set<fs::path, path_root_index::ComponentLess> roots;
  for (const fs::path& path : collected) {
    const auto normalized = normalize_absolute_path(path);
    if (!normalized)
      return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Invalid, normalized.error().text()});
    // The project root is compared as passed, so callers should supply it already normalized. With
    // several escaping paths, the first in component order is the one reported.
    if (!path_root_index::lies_under_or_equals(*normalized, project_root)) {
      return std::unexpected(ModuleFilesFailure{
          ModuleFilesFailure::Class::Invalid,
          fmt::format("JPS generation model watcher input `{}` escapes the project", paths::display(*normalized))});
    }
    roots.insert(*normalized);
  }
  return std::vector<fs::path>(roots.begin(), roots.end());
}

}  // namespace generation_model_roots

// Keeps only the text of a failure; a caller that needs its class has to use discover.
Result<std::vector<fs::path>> discover_generation_model_watch_roots(
    const fs::path& project_root, const fs::path& ide_options_directory,
    const std::optional<fs::path>& run_configuration_file) {
  auto roots = generation_model_roots::discover(project_root, ide_options_directory, run_configuration_file);
  if (!roots) return VelmoraError::message(roots.error().text);
  return std::move(*roots);
}

}  // namespace velmora::headless_jps
