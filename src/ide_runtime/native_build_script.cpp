/*
 * Produces the script text for one build request by filling named placeholders in a fixed
 * template. Each input is first turned into text, with strings and paths encoded and numbers and
 * flags written plainly, and the pairs are then substituted one after another. The size limits
 * written into the script match those applied when its result is read and shown.
 */
#include "ide_runtime/native_build_script.hpp"

#include <array>
#include <utility>

#include "paths/display.hpp"
#include "text/base64url.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that contained its own placeholder
  // could not make the loop run forever.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string encoded_path(const fs::path& path) { return text::base64url_encode(paths::display(path)); }

}  // namespace

std::string render_ide_project_build_script(const IdeProjectBuildScriptInputs& in) {
  std::string text(ide_project_build_script_template());
  // Must name the same file as the workspace's marker path, which is also forwarded.marker beside
  // the result file.
  const fs::path forwarded = fs::path(in.result_path).replace_filename("forwarded.marker");
  // The result size limit equals the one enforced by the workspace reader, and the diagnostic
  // limits equal those of the result message; keep them in step. An absent before-launch task or
  // cancel file becomes empty text.
  const std::array<std::pair<std::string_view, std::string>, 22> values{{
      {"__MAX_BUILD_RESULT_BYTES__", "2097152"},
      {"__MAX_COMPILER_DIAGNOSTICS__", "1024"},
      {"__MAX_COMPILER_MESSAGE_CHARS__", "2048"},
      {"__MAX_COMPILER_PATH_CHARS__", "1024"},
      {"__MAX_COMPILER_PREFIX_CHARS__", "128"},
      {"__MAX_COMPILER_DIAGNOSTICS_BYTES__", "524288"},
      {"__REQUEST_ID__", text::base64url_encode(in.request_id)},
      {"__PROJECT_ROOT__", encoded_path(in.project_root)},
      {"__APPLICATION_NAME__", text::base64url_encode(in.application_name)},
      {"__BEFORE_LAUNCH_TASK_ID__", text::base64url_encode(in.before_launch_task.value_or(""))},
      {"__RESULT_PATH__", encoded_path(in.result_path)},
      {"__FORWARDED_PATH__", encoded_path(forwarded)},
      {"__IDE_PID__", std::to_string(in.ide_pid)},
      {"__IDEA_PROPERTIES_PATH__", encoded_path(in.idea_properties_path)},
      {"__IDEA_CONFIG_PATH__", encoded_path(in.idea_config_path)},
      {"__IDEA_SYSTEM_PATH__", encoded_path(in.idea_system_path)},
      {"__BUILD_PROCESS_HEAP_MIB__", std::to_string(in.build_process_heap_mib)},
      {"__SAFE_BUILD_PROCESS_HEAP_CEILING_MIB__", std::to_string(in.safe_heap_ceiling_mib)},
      {"__CANCEL_FILE__", in.cancel_file ? encoded_path(*in.cancel_file) : std::string()},
      {"__TIMEOUT_SECONDS__", std::to_string(kNativeBuildTimeoutSeconds)},
      {"__CANCELLATION_TIMEOUT_SECONDS__", std::to_string(kNativeBuildCancellationTimeoutSeconds)},
      {"__WAIT_FOR_ACTIVE_BUILD__", in.wait_for_active_build ? "true" : "false"},
  }};
  for (const auto& [placeholder, value] : values) replace_all(text, placeholder, value);
  return text;
}

}  // namespace velmora::ide_runtime
