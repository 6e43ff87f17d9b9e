#pragma once
// `set-fast-server-mode`: Fast Server Mode on or off for one Application of a PolicyCenter
// project, in a fixed order over its three layers: the Application's two VM properties (its
// run-configuration file, by compare-and-replace), the runtime JAR's property-gated capability,
// and the project recipe with the native performance patches. The properties belong to the
// Application, the capability and the recipe to the project, so the recipe is restored only when
// no Application requests Fast Server Mode any more. Enabling verifies the result and puts the
// run-configuration file back when a later layer fails; disabling sets both properties false
// first and keeps them so whatever fails afterwards, and never removes the capability.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "ide_runtime/fast_server_mode_properties.hpp"
#include "jar/fast_server_mode.hpp"

namespace velmora::ide_runtime {

// "fast_server_mode_update.v1"; JSON keys in field order, every field always written.
struct FastServerModeUpdateReport {
  bool dry_run = false;
  bool enabled = false;
  bool effective_enabled = false;
  bool projected_effective_enabled = false;
  std::string project_root;
  std::string application_name;
  std::string application_vm_parameters_path;
  bool application_vm_parameters_changed = false;
  jar::FastServerModeCapabilityReport capability;
  jar::FastServerModeReport state;
  fast_server_mode_project::FastServerModeProjectReport project;
  std::string message;
};

void to_json(nlohmann::ordered_json& out, const FastServerModeUpdateReport& report);
nlohmann::ordered_json to_json(const jar::FastServerModeCapabilityReport& report);
nlohmann::ordered_json to_json(const jar::FastServerModeReport& report);

[[nodiscard]] Result<FastServerModeUpdateReport> set_fast_server_mode(ApplicationFastServerModeRequest request);

struct FastServerModeRequestCounts {
  std::size_t current = 0;
  std::size_t requested = 0;
};
// The project's other Application names (distinct, byte for byte) whose both properties read
// true, plus the selected one now (current) or as requested.
[[nodiscard]] Result<FastServerModeRequestCounts> fast_server_mode_request_counts(
    const std::filesystem::path& root, const project::IdeaRunConfiguration& selected, bool enabled);

jar::FastServerModeReport unavailable_fast_server_mode_state(std::string_view error);
jar::FastServerModeCapabilityReport fast_server_mode_capability_from_state(const jar::FastServerModeReport& state,
                                                                           bool dry_run);

// Enabling applies the recipe; disabling restores it only when no Application still requests
// Fast Server Mode, else only inspects it. The native performance rows are appended.
[[nodiscard]] Result<fast_server_mode_project::FastServerModeProjectReport>
fast_server_mode_project_report_for_transition(const std::filesystem::path& root, bool enable,
                                               std::size_t requested_count, bool dry_run);

struct FastServerModeDisableSteps {
  fast_server_mode_project::FastServerModeProjectReport project;
  std::optional<jar::ProductModelVerificationSkipReport> legacy;
};
// The legacy patch's restore (only over an observed "legacy_disabled") and the recipe step; both
// always run.
[[nodiscard]] Result<FastServerModeDisableSteps> run_fast_server_mode_disable_steps(
    const std::filesystem::path& root, std::size_t requested_count, std::string_view skip_validation_status,
    bool dry_run);

// Trimmed; at most 512 characters, "…" appended when cut.
std::string bounded_fast_server_mode_warning(std::string_view text);
// Up to 32 distinct bounded texts join the report's warnings and the config_common row's warning.
void annotate_fast_server_mode_config_warnings(fast_server_mode_project::FastServerModeProjectReport& report,
                                               const std::vector<std::string>& warnings);
void annotate_fast_server_mode_environment_warnings(fast_server_mode_project::FastServerModeProjectReport& report,
                                                    const std::filesystem::path& root,
                                                    const project::IdeaRunConfiguration& configuration, bool enabled);

}  // namespace velmora::ide_runtime
