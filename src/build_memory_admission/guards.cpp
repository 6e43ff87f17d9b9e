/*
 * Checks a compiler description before it is used as a binding, and stops an attempt whose window
 * has closed or whose control was retired.
 */
#include "build_memory_admission/guards.hpp"

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission {

Result<ValidatedCompilerBinding> ValidatedCompilerBinding::try_from(const BuildMemoryCompilerBinding& compiler) {
  ProcessBinding binding{compiler.pid, compiler.process_instance_id};
  TRY(validate_process_binding(binding));
  // An empty optional never equals 0, so an unknown heap passes and only an explicit 0 is refused.
  if (compiler.maximum_heap_mebibytes == std::uint64_t{0}) {
    return VelmoraError::message("exact compiler maximum heap must be a non-zero MiB value");
  }
  return ValidatedCompilerBinding{compiler.maximum_heap_mebibytes, std::move(binding)};
}

VelmoraError attempt_retired_error() {
  return VelmoraError::BuildCancelled{"Build-memory admission attempt was permanently retired"};
}

Status admit_guard(const std::optional<std::filesystem::path>& marker, std::optional<rt::Clock::time_point> deadline,
                   const AdmissionAttemptControl* control) {
  // The window is checked first, so its error wins when the attempt is also retired. A null
  // control means there is no retirement to look for.
  TRY(require_active_admission_window(marker, deadline));
  if (control != nullptr && control->state() == AdmissionAttemptControl::State::Retired) return attempt_retired_error();
  return ok();
}

}  // namespace velmora::build_memory_admission
