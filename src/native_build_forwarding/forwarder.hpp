#pragma once
// The one hand-over of a native build's script to the running Studio: admission and the
// endpoint's identity re-proved just before, the transport bounded by 1560 s overall, the
// endpoint proved again after the reply. Never starts, activates or falls back to an IDE.

#include <cstdint>
#include <stop_token>
#include <string>

#include "error/result.hpp"
#include "ide_runtime/native_build_workspace.hpp"
#include "native_build_forwarding/prepared_build.hpp"

namespace velmora::native_build_forwarding {

inline constexpr std::uint64_t kForwarderDeadlineSeconds = 1560;

struct IdeProjectBuildLauncherOutput {
  std::string status;  // "IntelliJ command exit code {}"
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

Result<IdeProjectBuildLauncherOutput> run_ide_project_build_forwarder(
    const PreparedIntellijIncrementalBuild& prepared, const ide_runtime::IdeProjectBuildWorkspace& workspace,
    const DeliveryStartedFlag& delivery_started, std::stop_token stop = {});

}  // namespace velmora::native_build_forwarding
