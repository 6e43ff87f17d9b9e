#pragma once
// The Groovy script a running Studio executes for one native build: the template the engine
// carries, filled with the request's 22 inputs. Texts and paths travel URL-safe Base64
// encoded (no padding), numbers in decimal, so no value can end a Groovy string. The template
// opens with one "// velmora-input NAME VALUE" comment per input, in the table's order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ide_runtime/native_build_result.hpp"

namespace velmora::ide_runtime {

inline constexpr std::uint64_t kNativeBuildTimeoutSeconds = 1500;
inline constexpr std::uint64_t kNativeBuildCancellationTimeoutSeconds = 30;

struct IdeProjectBuildScriptInputs {
  std::string request_id;
  std::filesystem::path project_root;
  std::string application_name;
  std::filesystem::path result_path;
  std::uint32_t ide_pid = 0;
  std::filesystem::path idea_properties_path;
  std::filesystem::path idea_config_path;
  std::filesystem::path idea_system_path;
  std::uint64_t build_process_heap_mib = 0;
  std::uint64_t safe_heap_ceiling_mib = 0;
  std::optional<std::filesystem::path> cancel_file;
  NativeBeforeLaunchBuildKind before_launch_task;
  bool wait_for_active_build = false;
};

std::string render_ide_project_build_script(const IdeProjectBuildScriptInputs& inputs);

// The template, byte for byte.
std::string_view ide_project_build_script_template();

}  // namespace velmora::ide_runtime
