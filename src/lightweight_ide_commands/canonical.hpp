#pragma once
// The Lightweight IDE mode on the canonical gwb launch profile (`.idea/settings/config`), the one a
// Studio started through the project's gwb wrapper reads: the switch under the same locks, pointer
// and safety stages as the set command, its dry run (with the project layer and the shared
// inspection profile predicted across a move of ownership), and the background operations of the
// launched Studio: record and refresh the runtime proof of "-XX:+UseStringDeduplication" and
// re-apply the generated project settings, each only while the canonical profile owns the mode.
// Called by the Studio launch; the background operations run on its threads while Studio runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide_commands/report.hpp"
#include "lightweight_ide_project/assessment.hpp"

namespace velmora::lightweight_ide {

struct CanonicalGwbLightweightIdeRequest {
  std::filesystem::path project_root;
  std::optional<std::string> launch_build;
  std::optional<std::string> ide_app_path;
  bool enabled = false;
};

Result<LightweightIdeReport> set_canonical_gwb_lightweight_ide(const CanonicalGwbLightweightIdeRequest& request);
Result<LightweightIdeReport> preflight_canonical_gwb_lightweight_ide(const CanonicalGwbLightweightIdeRequest& request);
Result<lightweight_ide_project::ProjectOptimizationOutcome> preflight_canonical_gwb_project_transition(
    const LightweightIdeContext& owner, const LightweightIdeContext& canonical, bool enabled);
Status preflight_canonical_gwb_inspection_transition(const LightweightIdeContext& canonical, bool enabled);

Result<bool> record_canonical_gwb_lightweight_runtime_proof(const std::filesystem::path& project_root,
                                                            const std::optional<std::string>& launch_build,
                                                            const std::optional<std::string>& ide_app_path,
                                                            std::uint32_t pid, const std::string& process_instance_id);
Result<std::optional<LightweightIdeReport>> refresh_canonical_gwb_lightweight_runtime_proof(
    const std::filesystem::path& project_root, const std::optional<std::string>& launch_build,
    const std::optional<std::string>& ide_app_path);
Result<bool> reapply_canonical_gwb_lightweight_project_settings(const std::filesystem::path& project_root,
                                                                const std::optional<std::string>& launch_build,
                                                                const std::optional<std::string>& ide_app_path);

}  // namespace velmora::lightweight_ide
