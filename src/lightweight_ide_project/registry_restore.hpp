#pragma once
// The end of the project layer's Registry restore: once every tracked entry is back, the
// scaffolding the mode created (the Registry component, the root's expansion, the file itself)
// goes again as far as the captured shape says it did not exist; and the dry run of the whole
// restore on top of the other layers' candidate. Nothing here writes.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"
#include "lightweight_ide_project/project_state.hpp"
#include "lightweight_ide_project/properties_registry.hpp"

namespace velmora::lightweight_ide_project {

// "Lightweight IDE found an ambiguous change in its project optimization settings for `{root}`; no
// file was changed".
VelmoraError ambiguous_project_change(const std::filesystem::path& project_root);

// The final text, or none when the file must not exist.
Result<std::optional<std::string>> cleanup_restored_registry(const std::filesystem::path& project_root,
                                                             const RegistryObservation& restored,
                                                             const ProjectOptimizationState& state);

Result<std::optional<std::string>> preflight_combined_registry_restore(const ProjectOptimizationContext& context,
                                                                       const std::optional<std::string>& candidate);

}  // namespace velmora::lightweight_ide_project
