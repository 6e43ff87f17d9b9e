#include "native_build_forwarding/compiler_proof.hpp"

#include <fmt/format.h>

#include "ide/native_studio.hpp"
#include "rt/runtime.hpp"

namespace velmora::native_build_forwarding {
namespace {

VelmoraError deadline_exceeded() {
  return VelmoraError::message("native Studio compiler-binding observation exceeded its absolute deadline");
}

}  // namespace

Result<NativeStudioJpsCompilerProbe> probe_exact_native_compiler_once(std::optional<rt::Clock::time_point> deadline,
                                                                      const std::filesystem::path& project_root,
                                                                      const std::string& ide_process_instance,
                                                                      std::uint32_t ide_pid) {
  if (deadline && rt::Clock::now() >= *deadline) return deadline_exceeded();
  // The worker owns copies of its arguments: it may outlive an abandoned wait.
  auto receiver = rt::Runtime::current().blocking(
      [root = project_root, instance = ide_process_instance, ide_pid]() -> Result<NativeStudioJpsCompilerProbe> {
        return headless_jps::probe_exact_native_studio_jps_compiler_binding(root, ide_pid, instance,
                                                                            ide::native_studio::probe);
      });
  auto outcome = receiver.wait(deadline ? rt::Deadline::at(*deadline) : rt::Deadline::never(), rt::Interrupt::none());
  if (auto* result = std::get_if<0>(&outcome)) {
    if (!*result) return std::move(*result).error();
    if (deadline && rt::Clock::now() >= *deadline) return deadline_exceeded();
    return std::move(**result);
  }
  if (std::holds_alternative<rt::Wake>(outcome)) return deadline_exceeded();
  return VelmoraError::message(
      "native Studio compiler-binding observation worker failed: the process-scan worker ended abnormally");
}

Result<NativeCompilerBindingDecision> native_compiler_binding_poll_decision(
    NativeStudioJpsCompilerProbe probe, const std::optional<NativeStudioJpsCompilerBinding>& earlier,
    std::uint64_t prepared_heap_mib, bool replacement, bool terminal_result_present) {
  const auto not_yet = [terminal_result_present]() -> NativeCompilerBindingDecision {
    if (terminal_result_present) return NoCompilerBinding{};
    return CompilerBindingWait{};
  };
  if (!probe.binding) return not_yet();
  const NativeStudioJpsCompilerBinding& found = *probe.binding;
  const bool same_instance = earlier && earlier->pid == found.pid && earlier->instance_id == found.instance_id;
  if (replacement && same_instance) return not_yet();
  if (!found.max_heap_mebibytes || *found.max_heap_mebibytes == prepared_heap_mib) return std::move(*probe.binding);
  if (same_instance) return not_yet();
  if (terminal_result_present) {
    return VelmoraError::message(fmt::format(
        "native Studio Build reached a terminal result with an exact BuildMain heap of {} MiB instead of the prepared "
        "{} MiB",
        *found.max_heap_mebibytes, prepared_heap_mib));
  }
  return CompilerBindingWait{};
}

}  // namespace velmora::native_build_forwarding
