#pragma once
// The one JPS build process (BuildMain) of the exact Studio and project, looked for once on
// the blocking pool within an absolute deadline, and the decision one such look supports:
// wait, no binding, or bind the reservation to that process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error/result.hpp"
#include "jps_ownership/jps_compiler_binding.hpp"
#include "rt/deadline.hpp"

namespace velmora::native_build_forwarding {

using headless_jps::NativeStudioJpsCompilerBinding;
using headless_jps::NativeStudioJpsCompilerProbe;

Result<NativeStudioJpsCompilerProbe> probe_exact_native_compiler_once(std::optional<rt::Clock::time_point> deadline,
                                                                      const std::filesystem::path& project_root,
                                                                      const std::string& ide_process_instance,
                                                                      std::uint32_t ide_pid);

struct CompilerBindingWait {};
struct NoCompilerBinding {};
using NativeCompilerBindingDecision = std::variant<CompilerBindingWait, NoCompilerBinding, NativeStudioJpsCompilerBinding>;

Result<NativeCompilerBindingDecision> native_compiler_binding_poll_decision(
    NativeStudioJpsCompilerProbe probe, const std::optional<NativeStudioJpsCompilerBinding>& earlier,
    std::uint64_t prepared_heap_mib, bool replacement, bool terminal_result_present);

}  // namespace velmora::native_build_forwarding
