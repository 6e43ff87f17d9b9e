#pragma once
// Which JPS compile server a running native Studio runs for a project: none, or exactly one
// builder bound to its process instance. Build forwarding watches that builder and accounts for
// its heap; every refusal means the binding could not be proven.
//
// Blocking: process observations, exact argument reads, the native Studio probe given and up to
// three 25 ms pauses between passes. Callers bound it with their own deadline.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "process_scan/standalone_jps_observation.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::headless_jps {

struct NativeStudioJpsCompilerBinding {
  std::uint32_t pid = 0;
  std::string instance_id;
  std::optional<std::uint64_t> max_heap_mebibytes;

  friend bool operator==(const NativeStudioJpsCompilerBinding&, const NativeStudioJpsCompilerBinding&) = default;
};

// Bound to one builder, or no compiler (the Studio runs no JPS builder for the project).
struct NativeStudioJpsCompilerProbe {
  std::optional<NativeStudioJpsCompilerBinding> binding;

  friend bool operator==(const NativeStudioJpsCompilerProbe&, const NativeStudioJpsCompilerProbe&) = default;
};

// One pass over a stable observation already taken. Every refusal is a Message beginning
// "native Studio JPS binding" (or "native Studio profile belongs to a different process
// instance" when the probe proves another instance).
Result<NativeStudioJpsCompilerProbe> probe_exact_native_studio_jps_compiler_binding_from_observation(
    const process_scan::StableStandaloneJpsObservation& stable, const std::filesystem::path& project_root,
    std::uint32_t studio_pid, std::string_view studio_instance_id, const ide::native_studio::Probe& probe);

// Up to four passes, each with a fresh stable observation, 25 ms apart; the first success or
// the fourth pass's error.
Result<NativeStudioJpsCompilerProbe> probe_exact_native_studio_jps_compiler_binding(
    const std::filesystem::path& project_root, std::uint32_t studio_pid, std::string_view studio_instance_id,
    const ide::native_studio::Probe& probe, const process_scan::ObservationSource& observe = {});

}  // namespace velmora::headless_jps
