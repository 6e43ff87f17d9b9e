/*
 * Gives MissingOrStale for every selection; the parameters stay unnamed because none is read, and
 * no error is returned.
 */
#include "build_accelerator_commands/guidance.hpp"

namespace velmora::application_agents_guidance {

Result<BuildAcceleratorGuidanceState> inspect_build_accelerator_guidance_state_for_selected_ide(
    const std::filesystem::path&, std::string_view, const std::filesystem::path&) {
  return BuildAcceleratorGuidanceState::MissingOrStale;
}

}  // namespace velmora::application_agents_guidance
