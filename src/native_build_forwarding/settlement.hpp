#pragma once
// The rules on either side of the moment a native build's request may have reached the IDE.
// Before: the conservative memory reservation is settled, and a failed settlement is added to
// the build's error. After: for a build with a cancel marker every error says the outcome is
// unproved (BuildCancellationFailed), so no fallback follows. And after a valid result: the
// out-of-memory kind this exact build's scoped log text shows.

#include <atomic>
#include <optional>
#include <string_view>

#include "build_memory_admission/admission.hpp"
#include "build_memory_tuning/failure_kind.hpp"
#include "error/result.hpp"
#include "ide_runtime/native_build_logs.hpp"
#include "ide_runtime/native_build_result.hpp"
#include "native_build_forwarding/compiler_proof.hpp"
#include "native_build_forwarding/prepared_build.hpp"

namespace velmora::native_build_forwarding {

using build_memory_tuning::BuildMemoryFailureKind;

// The admission's settlement of this build's reservation, without a successor.
Status settle_native_build_reservation(const build_memory_admission::BuildMemoryAdmission& admission,
                                       const PreparedIntellijIncrementalBuild& prepared,
                                       const std::optional<NativeStudioJpsCompilerBinding>& observation);

VelmoraError settle_unforwarded_native_build_memory_error(const build_memory_admission::BuildMemoryAdmission& admission,
                                                          const PreparedIntellijIncrementalBuild& prepared,
                                                          const std::optional<NativeStudioJpsCompilerBinding>& observation,
                                                          VelmoraError error);
VelmoraError fence_post_forward_native_build_error(bool has_cancel_marker, VelmoraError error);
VelmoraError resolve_native_ide_script_forwarding_error(const DeliveryStartedFlag& delivery_started,
                                                        bool has_cancel_marker, VelmoraError error,
                                                        const build_memory_admission::BuildMemoryAdmission& admission,
                                                        const PreparedIntellijIncrementalBuild& prepared,
                                                        const std::optional<NativeStudioJpsCompilerBinding>& observation);

std::optional<BuildMemoryFailureKind> classify_terminal_native_build_memory_failure(
    const ide_runtime::IdeProjectBuildScriptResult& record, std::string_view script_path_bytes,
    const std::optional<ide_runtime::NativeBuildLogAppend>& logs);
std::optional<BuildMemoryFailureKind> unique_native_build_memory_failure_kind(std::string_view idea_part,
                                                                              std::string_view build_part);

}  // namespace velmora::native_build_forwarding
