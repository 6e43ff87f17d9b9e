/*
 * Gathers the memory inputs of a launch from one run configuration, giving the same VM argument
 * text to both heap validators and adding the environment value if one resolves.
 */
#include "server_memory_monitor/server_launch_memory.hpp"

#include "ide_runtime/java_selection.hpp"
#include "project/zedorizid_environment.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::server_memory_monitor {

Result<ServerApplicationMemoryInputs> resolve_server_application_memory_inputs(
    const std::filesystem::path& /*canonical_root*/, const project::IdeaRunConfiguration& application,
    const ide_runtime::IntellijJavaRuntime& /*runtime*/) {
  const std::string vm_arguments = application.vm_parameters.value_or("");
  // Runs before the limit check, so a failure in the heap bounds is the one reported when both
  // would fail. Absent VM parameters are checked as an empty text.
  const ApplicationHeapBounds bounds = TRY(validated_translated_application_heap_bounds(vm_arguments));
  ServerApplicationMemoryInputs inputs;
  inputs.server_memory_limit_bytes = TRY(validate_server_memory_limit(vm_arguments));
  inputs.xmx_bytes = bounds.max_heap_bytes;
  inputs.xms_bytes = bounds.initial_heap_bytes.value_or(0);
  if (auto assignment = project::resolve_zedorizid_environment_assignment_for_run_configuration(application)) {
    inputs.environment = std::move(assignment->value);
  }
  return inputs;
}

}  // namespace velmora::server_memory_monitor
