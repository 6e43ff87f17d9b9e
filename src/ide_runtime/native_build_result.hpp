#pragma once
// The one record the IDE build script writes back into its request workspace
// ("ide_project_build_result.v2"), the proof that it answers this exact request and is
// consistent, and the text the engine reports for a finished build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_runtime {

inline constexpr std::string_view kIdeProjectBuildResultSchema = "ide_project_build_result.v2";

struct NativeCompilerDiagnostic {
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::string> location_prefix;
  bool truncated = false;
};

struct IdeProjectBuildScriptResult {
  std::string schema_version;
  std::string request_id;
  std::string requested_project_root;
  std::optional<std::string> matched_project_root;
  std::uint32_t ide_pid = 0;
  bool profile_verified = false;
  bool project_files_refreshed = false;
  std::optional<std::string> before_launch_task_id;
  std::uint64_t requested_build_process_heap_mib = 0;
  std::optional<std::uint64_t> applied_build_process_heap_mib;
  bool build_memory_configuration_changed = false;
  bool preloaded_build_retirement_required = false;
  bool preloaded_build_retirement_requested = false;
  bool preloaded_build_retirement_completed = false;
  bool completed = false;
  bool success = false;
  bool aborted = false;
  bool cancellation_settled = false;
  bool has_errors = false;
  std::optional<std::string> error_code;
  std::vector<NativeCompilerDiagnostic> compiler_diagnostics;
  std::uint64_t compiler_diagnostics_omitted = 0;
  std::optional<std::string> compiler_diagnostics_capture_error;
  std::string message;
};

// Absent for a direct Build Project, else "Make", "MakeNoErrorCheck", "MakeIncludingOSGi" or
// "MakeIncludingOSGiNoErrorCheck".
using NativeBeforeLaunchBuildKind = std::optional<std::string>;

// The record of a result file's text: unknown keys are skipped; a repeated key, a missing
// required key or a wrong type is the JSON reader's error.
Result<IdeProjectBuildScriptResult> decode_ide_project_build_script_result(std::string_view text);

// The checks in their fixed order; the first failure is the error (BuildCancellationFailed
// for the script's three cancellation failure codes, Message otherwise).
Status validate_ide_project_build_script_result(const IdeProjectBuildScriptResult& record, std::string_view request_id,
                                                const std::filesystem::path& project_root, std::uint32_t ide_pid,
                                                const NativeBeforeLaunchBuildKind& before_launch_task,
                                                bool has_cancel_marker, std::uint64_t requested_heap_mib,
                                                std::uint64_t heap_ceiling_mib);

// The record's message, with its compiler diagnostics for a failed build (bounded).
std::string native_build_result_message(const IdeProjectBuildScriptResult& record);

}  // namespace velmora::ide_runtime
