#pragma once
// What the project's PolicyCenter runtime JAR can do for Fast Server Mode, and what a given
// Application's VM parameters make of it.
//
// The capability, the verification skip state and the native performance patches are real
// (performance/apply.cpp completes a recipe report with the native rows). Turning a capability report into an Application's report is pure and complete here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "json/value.hpp"

namespace velmora::jar {

inline constexpr std::string_view kFastServerModeCapabilitySchema = "fast_server_mode_capability.v1";
inline constexpr std::string_view kFastServerModeSchema = "fast_server_mode.v1";

struct FastServerModeCapabilityReport {
  std::string schema_version{kFastServerModeCapabilitySchema};
  bool dry_run = true;
  bool supported = false;
  std::string capability_status;       // native, managed_available, managed, unsupported, unsupported_no_jar
  std::string boost_status;            // native, managed, managed_available, unsupported, unsupported_no_jar
  std::string skip_validation_status;  // the same, or legacy_disabled
  std::optional<std::string> jar_path;
  std::optional<std::string> backup_path;
  std::vector<std::string> changed_entries;
  std::string message;

  bool operator==(const FastServerModeCapabilityReport&) const = default;
};

struct FastServerModeReport {
  std::string schema_version{kFastServerModeSchema};
  bool supported = false;
  bool effective_enabled = false;
  bool boost_property_enabled = false;
  bool skip_validation_property_enabled = false;
  bool boost_effective_enabled = false;
  bool skip_validation_effective_enabled = false;
  std::string capability_status;
  std::string boost_status;
  std::string skip_validation_status;
  std::optional<std::string> jar_path;
  std::optional<std::string> backup_path;
  std::string message;

  bool operator==(const FastServerModeReport&) const = default;
};

// The ProductModel verification skip state. JSON keys in field order; `jar_path` and
// `backup_path` written as null when absent, `changed_entries` left out when empty.
struct ProductModelVerificationSkipReport {
  bool enabled = false;
  bool dry_run = true;
  std::optional<std::string> jar_path;
  std::optional<std::string> backup_path;
  std::string status;
  std::vector<std::string> changed_entries;
  std::string message;

  bool operator==(const ProductModelVerificationSkipReport&) const = default;
};

// The project's canonical runtime `pc-*.jar` and its Fast Server Mode capability (capability.cpp);
// with `dry_run` it only inspects, without locks. Otherwise a "managed_available" JAR gets the
// managed instrumentation under both JAR locks, with an exact backup, post-write verification and
// an exact rollback on failure. A non-PolicyCenter project is refused.
Result<FastServerModeCapabilityReport> ensure_fast_server_mode_capability(const std::filesystem::path& project_root,
                                                                          bool dry_run);
// The dry-run capability turned into the Application's report.
Result<FastServerModeReport> inspect_fast_server_mode_for_application(const std::filesystem::path& project_root,
                                                                      const std::optional<std::string>& vm_parameters);

// An Application's report: `gw.pm.boost` and `gw.pm.skipvalidation` count as set when their
// trimmed value is "true" in any ASCII case; a path is effective when the runtime is supported,
// its property is set and its status is "managed" or "native". Never fails.
FastServerModeReport fast_server_mode_report_from_capability(FastServerModeCapabilityReport capability,
                                                             const std::optional<std::string>& vm_parameters);

// True when the VM parameters set the property to "true" (trimmed, ASCII case ignored).
bool vm_property_is_true(const std::optional<std::string>& vm_parameters, std::string_view property);

// The runtime JAR's verification skip for an Application, inspected only (productmodel_skip.cpp):
// a non-PolicyCenter project is refused; without a runtime JAR the status is "inactive_no_jar".
Result<ProductModelVerificationSkipReport> inspect_productmodel_verification_skip_for_application(
    const std::filesystem::path& project_root, const std::optional<std::string>& vm_parameters);

namespace performance {
// Completes a recipe report with the reviewed native performance patches of the project's
// runtime JARs: transition 1 enables them, 0 restores, 2 only inspects (performance/apply.cpp).
Status append_to_project(const std::filesystem::path& project_root,
                         fast_server_mode_project::FastServerModeProjectReport& report, int transition, bool dry_run);
}  // namespace performance

nlohmann::ordered_json to_json(const ProductModelVerificationSkipReport& report);
// `enabled`, `dry_run`, `status` and `message` are required; the paths may be absent or null;
// `changed_entries` defaults to empty. Unknown keys are skipped.
Result<ProductModelVerificationSkipReport> read_productmodel_verification_skip_report(const json::Value& value);

}  // namespace velmora::jar
