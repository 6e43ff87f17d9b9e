#pragma once
// The proofs that a native build may go to one Studio process: the process is still the
// project's high-confidence Studio with one exact instance, it owns the project-local profile
// (idea.properties with its config and system directories inside the project), and the
// profile publishes a supported command endpoint. Inspections give ready or an unavailable
// reason; validations succeed or fail. They hold no state and change nothing.
//
// The project's Studio selection and its build slot belong to the project build command,
// which hands them in as `StudioChecks`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "ide_runtime/ide_script_endpoint.hpp"
#include "ide_runtime/native_build_inspection.hpp"
#include "ide_runtime/records.hpp"
#include "native_build_forwarding/prepared_build.hpp"

namespace velmora::native_build_forwarding {

struct StudioChecks {
  // The pid is still the high-confidence Studio of this project and IDE app.
  std::function<Status(std::uint32_t pid, const std::filesystem::path& root, const ide_runtime::IdeInstallation&)>
      validate_existing_project_studio_pid;
  // The project's build slot is free (root, Application, operation name, wait for an active build).
  std::function<Status(const std::filesystem::path& root, const std::string& application, std::string_view operation,
                       bool wait_for_active_build)>
      ensure_native_studio_build_slot_for;
};

using IdeScriptProfileInspection = std::variant<ide_runtime::ValidatedIdeScriptProfile, ide_runtime::UnavailableNativeRoute>;

Result<IdeScriptProfileInspection> inspect_ide_script_profile_for_running_studio(
    const StudioChecks& checks, std::uint32_t pid, const std::filesystem::path& root,
    const ide_runtime::IdeInstallation& installation);
Result<ide_runtime::ValidatedIdeScriptProfile> validate_ide_script_profile_for_running_studio(
    const StudioChecks& checks, std::uint32_t pid, const std::filesystem::path& root,
    const ide_runtime::IdeInstallation& installation);
Status ensure_prepared_ide_script_profile_unchanged(const PreparedIntellijIncrementalBuild& prepared,
                                                    const ide_runtime::ValidatedIdeScriptProfile& profile);

// The pid's instance identifier, read before and after the Studio validation and equal both times.
Result<std::string> require_current_native_studio_process_instance(const StudioChecks& checks, std::uint32_t pid,
                                                                   const std::filesystem::path& root,
                                                                   const ide_runtime::IdeInstallation& installation);
Status require_prepared_native_studio_process_instance(const StudioChecks& checks,
                                                       const PreparedIntellijIncrementalBuild& prepared);

// The endpoint the profile publishes for the pid, or the refusal text.
std::variant<PreparedIdeScriptForwarder, std::string> inspect_ide_script_forwarder(
    std::uint32_t pid, const ide_runtime::ValidatedIdeScriptProfile& profile);

// "-Didea.properties.file=" and `path` as one whole word of the command line: before and after
// it nothing, white space or a quote.
bool command_line_contains_exact_system_property_path(std::string_view command_line, std::string_view path);

}  // namespace velmora::native_build_forwarding
