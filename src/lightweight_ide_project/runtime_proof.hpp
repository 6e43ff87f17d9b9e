#pragma once
// The runtime proof that the exact running Studio carries "-XX:+UseStringDeduplication", recorded
// in the project state, and the re-application of the generated project settings while Studio
// runs. Callers hold the project and profile locks; a running Studio is expected.

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide_project/project_context.hpp"

namespace velmora::lightweight_ide_project {

// True when a proof was written; false without a project state or when the same proof is stored.
Result<bool> record_runtime_proof_for_selected_ide(const ProjectOptimizationContext& context,
                                                   const std::optional<std::string>& ide_app_path, std::uint32_t pid,
                                                   const std::string& process_instance_id);

// True when a generated setting or the stored state changed.
Result<bool> reapply_generated_settings_for_selected_ide(const ProjectOptimizationContext& context,
                                                         const std::optional<std::string>& ide_app_path);

}  // namespace velmora::lightweight_ide_project
