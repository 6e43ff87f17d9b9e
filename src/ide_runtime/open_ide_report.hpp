#pragma once
// The Open IDE request and its one result, the "open_ide.v1" report: what was resolved (IDE,
// Java runtime, launch plan), what was or would be changed, and what the user should read. Also
// the prepared files a launch adds to its plan, and the report that says no running Studio was
// there to focus.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"
#include "ide_runtime/records.hpp"
#include "jar/fast_server_mode.hpp"

namespace velmora::project {
struct IdeaRunConfiguration;
}

namespace velmora::ide_runtime {

struct OpenIdeRequest {
  std::filesystem::path project_root;
  std::optional<std::string> application_name;
  std::optional<std::filesystem::path> ide_app_path;
  bool dry_run = false;
  std::optional<bool> power_save_mode;
  std::optional<bool> skip_productmodel_verification;
  // Only bring the project's running Studio to the front; never start one.
  bool focus_existing_only = false;
  // The project modes to switch at launch; an absent one is left as it is.
  std::optional<bool> lightweight_ide;
  std::optional<bool> build_accelerator;
};

inline constexpr std::string_view kOpenIdeSchemaVersion = "open_ide.v1";

struct OpenIdeReport {
  bool dry_run = false;
  bool launched = false;
  std::string project_root;
  std::optional<std::string> application_name;
  std::string ide_app_path;
  std::optional<bool> power_save_mode;
  std::optional<jar::ProductModelVerificationSkipReport> skip_productmodel_verification;
  // The Lightweight IDE ("lightweight_ide.v1") and Build Accelerator ("build_accelerator.v2")
  // reports as their own writers render them: both modules sit above this one.
  std::optional<nlohmann::ordered_json> lightweight_ide;
  std::optional<nlohmann::ordered_json> build_accelerator;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  std::optional<std::string> launch_kind;
  std::optional<std::string> ide_selection_source;
  std::optional<std::string> java_home;
  std::optional<std::string> runtime_source;
  std::optional<std::string> runtime_requested_name;
  std::optional<std::string> bundled_runtime_id;
  std::optional<OpenIdeProfileResolution> profile_resolution;
  std::vector<OpenIdeDiagnostic> diagnostics;
  std::string message;
};

// Keys in the report's fixed order; absent values and empty lists and maps left out.
void to_json(nlohmann::ordered_json& out, const OpenIdeReport& report);

// Appends the launch's prepared files in order: idea.properties (overwriting existing values
// when `overwrite_existing`), the debug-log settings, the Application's run configuration with
// the ProductModel verification switch when one is requested, and, with `align_gradle_jvm` and a
// runtime with a Java home, gradle.xml; each with its diagnostics. The first failure is returned (what
// was appended stays).
[[nodiscard]] Status add_open_ide_prepared_files(OpenIdeLaunchPlan& plan, const std::filesystem::path& project_root,
                                                 const IntellijJavaRuntime* java_runtime,
                                                 std::optional<bool> power_save_mode,
                                                 const project::IdeaRunConfiguration* run_configuration,
                                                 std::optional<bool> skip_productmodel_verification,
                                                 bool align_gradle_jvm, bool overwrite_existing,
                                                 std::vector<OpenIdeDiagnostic>& diagnostics);

// The report that no Studio was focused: launched false, no command, the launch kind
// "existing_ide_unavailable", the given code's diagnostic (after an "existing_ide_unavailable"
// one unless that is the code) and the summary as message.
OpenIdeReport existing_ide_unavailable_report(const OpenIdeRequest& request, const std::filesystem::path& project_root,
                                              const IdeInstallation& installation, std::string_view selection_source,
                                              const OpenIdeProfileResolution& profile_resolution,
                                              const project::IdeaRunConfiguration* application,
                                              std::vector<OpenIdeDiagnostic> diagnostics, std::string_view code,
                                              std::string_view detail, std::string_view summary);

}  // namespace velmora::ide_runtime
