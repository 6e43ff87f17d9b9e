#pragma once
// The Fast Server Mode summary of each Application of a PolicyCenter project: whether its
// runtime can honour the two property-gated start-up accelerations (ProductModel verification
// skip, bulk loading), whether the Application asks for them, whether they are effective,
// whether the project recipe is on and fully applied, and which warnings explain a partial
// state. Building a summary never changes the project and never fails: every problem becomes
// a status, a component state or a warning.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "jar/fast_server_mode.hpp"
#include "json/value.hpp"

namespace velmora::ide_discovery {

using fast_server_mode_project::FastServerModeProjectComponentReport;

inline constexpr std::size_t kFastServerModeWarningChars = 512;
inline constexpr std::size_t kFastServerModeMaxWarnings = 32;

// One Application's Fast Server Mode state. JSON keys in field order; `jar_path`,
// `backup_path`, `components` and `warnings` are left out when absent or empty.
struct IdeDiscoveryFastServerMode {
  bool supported = false;
  bool effective_enabled = false;
  bool fully_optimized = false;
  bool project_recipe_enabled = false;
  std::string status;  // unsupported, enabled, partial, disabled, inspection_unavailable, enabled_with_warnings
  std::string capability_status;
  std::string boost_status;
  std::string skip_validation_status;
  bool boost_property_enabled = false;
  bool skip_validation_property_enabled = false;
  bool boost_effective_enabled = false;
  bool skip_validation_effective_enabled = false;
  std::optional<std::string> jar_path;
  std::optional<std::string> backup_path;
  std::vector<FastServerModeProjectComponentReport> components;
  std::vector<std::string> warnings;
  std::string message;

  // The record of an Application whose runtime capability could not be inspected: every status
  // "inspection_unavailable", the property flags read from the VM parameters, and the error's
  // text in the message.
  static IdeDiscoveryFastServerMode inspection_unavailable(const std::optional<std::string>& vm_parameters,
                                                           const VelmoraError& error);

  bool operator==(const IdeDiscoveryFastServerMode&) const = default;
};

// The conversion of an Application's runtime report (consumed) into a fresh record.
IdeDiscoveryFastServerMode fast_server_mode_from_report(jar::FastServerModeReport report);

// The two Application components, verification skip first.
std::vector<FastServerModeProjectComponentReport> application_fast_server_mode_components(
    const IdeDiscoveryFastServerMode& record);
FastServerModeProjectComponentReport application_fast_server_mode_component(std::string_view id, std::string_view title,
                                                                            std::string_view effect,
                                                                            bool property_enabled,
                                                                            bool effective_enabled,
                                                                            std::string_view runtime_status);

// Trimmed, cut to its first 512 characters (Unicode scalar values) with "…" appended when cut.
std::string bounded_fast_server_mode_warning(std::string_view text);

// The project recipe: its report, or the text of the failure that prevented it.
using FastServerModeProjectRecipe = std::variant<fast_server_mode_project::FastServerModeProjectReport, std::string>;

// How environment overrides are inspected (the recipe engine's inspection unless a caller
// supplies its own).
using EnvironmentOverrideInspection =
    std::function<Result<std::vector<fast_server_mode_project::FastServerModeEnvironmentOverride>>(
        const std::filesystem::path&, std::string_view)>;

// Completes a record with the project recipe, the Application's environment findings and the
// resulting warnings, `fully_optimized`, status and message.
IdeDiscoveryFastServerMode compose_fast_server_mode_report(
    IdeDiscoveryFastServerMode record, const std::optional<std::string>& environment,
    const std::optional<std::string>& environment_warning, const std::filesystem::path& project_root,
    const FastServerModeProjectRecipe& recipe,
    const EnvironmentOverrideInspection& inspect_overrides =
        fast_server_mode_project::inspect_fast_server_mode_environment_overrides);

// The ProductModel verification skip report derived from the selected Application's record.
jar::ProductModelVerificationSkipReport productmodel_verification_skip_from_fast_server_mode(
    const IdeDiscoveryFastServerMode& record);

// The per-Application summaries of one project and the selected Application's record.
struct ApplicationFastServerModes {
  std::map<std::string, IdeDiscoveryFastServerMode> by_application;  // byte order of the names
  IdeDiscoveryFastServerMode selected;
};

// For every Application of the VM parameter map: the record from the capability (or, when its
// inspection failed, the inspection-unavailable record), composed with the Application's
// environment, environment warning and the recipe. The selected Application's record is the
// map's, or built the same way without VM parameters when the map has none for it.
ApplicationFastServerModes application_fast_server_modes(
    const Result<jar::FastServerModeCapabilityReport>& capability,
    const std::map<std::string, std::optional<std::string>>& vm_parameters,
    const std::map<std::string, std::string>& application_environments,
    const std::map<std::string, std::string>& environment_warnings, const std::filesystem::path& project_root,
    const FastServerModeProjectRecipe& recipe, const std::string& selected_application,
    const EnvironmentOverrideInspection& inspect_overrides =
        fast_server_mode_project::inspect_fast_server_mode_environment_overrides);

nlohmann::ordered_json to_json(const IdeDiscoveryFastServerMode& record);
// The reading form: required keys as written except `project_recipe_enabled` (false),
// `jar_path`, `backup_path` (absent), `components`, `warnings` (empty) and `fully_optimized`
// (when absent: `effective_enabled` and neither `components` nor `warnings` present).
Result<IdeDiscoveryFastServerMode> read_ide_discovery_fast_server_mode(const json::Value& value);

}  // namespace velmora::ide_discovery
