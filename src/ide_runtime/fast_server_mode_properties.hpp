#pragma once
// Fast Server Mode as one Application asks for it: the two VM properties `gw.pm.skipvalidation`
// and `gw.pm.boost` in its IntelliJ run configuration, the PolicyCenter-only precondition, the
// guarded rewrite of the run-configuration file, and `set-fast-server-mode-properties`, which
// changes those two properties and nothing else (no runtime JAR, no project recipe).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::ide_runtime {

inline constexpr std::string_view kSkipValidationProperty = "gw.pm.skipvalidation";
inline constexpr std::string_view kBoostProperty = "gw.pm.boost";

// The request of the three Application-level Fast Server Mode commands.
struct ApplicationFastServerModeRequest {
  std::filesystem::path project_root;  // as given on the command line
  std::string application_name;
  bool enabled = false;
  bool dry_run = false;
};

// The leading fields of the Application-level update reports, in their JSON order after
// `schema_version`.
struct ApplicationUpdateFields {
  bool dry_run = false;
  bool enabled = false;
  std::string project_root;  // canonical
  std::string application_name;
  std::string application_vm_parameters_path;
  bool application_vm_parameters_changed = false;
};
// A fresh object with `schema_version` and those fields.
nlohmann::ordered_json application_update_json(std::string_view schema, const ApplicationUpdateFields& fields);

// "fast_server_mode_properties_update.v1"; JSON keys in field order.
struct FastServerModePropertiesUpdateReport : ApplicationUpdateFields {
  std::string message;
};

void to_json(nlohmann::ordered_json& out, const FastServerModePropertiesUpdateReport& report);

// Refuses a project whose product.name is not PolicyCenter, naming the root and the name read.
[[nodiscard]] Status ensure_productmodel_verification_skip_policycenter(const std::filesystem::path& project_root);

// Source path, name, type, factory name, main class and VM parameters all equal.
bool same_run_configuration_identity(const project::IdeaRunConfiguration& a, const project::IdeaRunConfiguration& b);
// Both properties read true (trimmed, "true" in any ASCII case).
bool application_requests_fast_server_mode(const project::IdeaRunConfiguration& configuration);
// Enabled: both read true; disabled: neither does.
bool application_fast_server_mode_properties_match(const project::IdeaRunConfiguration& configuration, bool enabled);

// Replaces the run-configuration file only while it still holds `expected` (64 MiB bound); any
// failure is the "refusing to replace Application XML `{path}` while {operation}: ..." refusal and
// the other writer's bytes stay.
[[nodiscard]] Status replace_open_ide_file_atomically_if_unchanged(const std::filesystem::path& path,
                                                                   std::string_view expected,
                                                                   std::string_view replacement,
                                                                   std::string_view operation);

// `set-fast-server-mode-properties`. Nothing is written in a dry run or when the properties
// already match the requested state.
[[nodiscard]] Result<FastServerModePropertiesUpdateReport> set_fast_server_mode_properties(
    ApplicationFastServerModeRequest request);

// What the three commands share before they act: the validated canonical root, the trimmed
// name and the Application it names. `missing_name` is the command's refusal of an empty name.
struct SelectedFastServerModeApplication {
  std::filesystem::path root;
  std::string name;
  project::IdeaRunConfiguration configuration;
};
[[nodiscard]] Result<SelectedFastServerModeApplication> select_fast_server_mode_application(
    const ApplicationFastServerModeRequest& request, std::string_view missing_name);

}  // namespace velmora::ide_runtime
