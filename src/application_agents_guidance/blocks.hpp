#pragma once
// The rendered Markdown block of each guidance item: a fixed frame (start marker, heading, the
// "Velmora manages this section." line, rule lines, end marker) around fixed rules and the
// project's values. Rendering is deterministic, so a current block compares equal byte for
// byte; values that could break the Markdown or forge a marker are refused before rendering.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::application_agents_guidance {

// The Java runtime facts of the selected Application, as the block and the report show them.
struct ApplicationAgentsJavaRuntimeGuidance {
  std::string source;
  std::optional<std::string> requested_name;
  std::optional<std::string> version;
  std::optional<std::string> feature_version;
  std::optional<std::string> source_file;
  bool operator==(const ApplicationAgentsJavaRuntimeGuidance&) const = default;
};

using GuidancePorts = std::map<std::string, std::uint16_t>;  // ascending byte order of the names

std::string build_managed_block(std::string_view application_name, std::string_view application_xml,
                                const GuidancePorts& ports,
                                const std::optional<ApplicationAgentsJavaRuntimeGuidance>& java_runtime);
std::string build_incremental_build_managed_block();
std::string build_gosu_property_null_safety_managed_block();
std::string build_boolean_comparisons_managed_block();
std::string build_zedorizid_ust_reading_managed_block();
Result<std::string> build_build_accelerator_managed_block(const std::filesystem::path& helper_path,
                                                          const std::filesystem::path& project_root,
                                                          std::string_view application_name,
                                                          const std::filesystem::path& ide_app_path);

// Fails with "Application guidance {label} contains unsafe managed Markdown content" for a
// control character, U+007F..U+009F, U+2028, U+2029 or "<!-- velmora:" (and for invalid UTF-8).
Status validate_managed_markdown_value(std::string_view label, std::string_view value);
Status validate_managed_markdown_dynamic_values(
    std::string_view application_name, std::string_view application_xml, const GuidancePorts& ports,
    const std::optional<ApplicationAgentsJavaRuntimeGuidance>& java_runtime);

// A path of a command line as checked text (UTF-8, at most 32768 bytes, safe Markdown).
Result<std::string> guidance_command_path(std::string_view label, std::string_view path_bytes);
// One POSIX single-quoted shell word.
std::string shell_quote_argument(std::string_view text);
// The canonical path of the running engine executable (a regular file).
Result<std::filesystem::path> resolve_current_velmora_executable();
// The canonical path of an absolute `.app` directory holding Contents/Resources/product-info.json.
Result<std::filesystem::path> validate_guidance_ide_app_path(const std::filesystem::path& ide_app_path);

}  // namespace velmora::application_agents_guidance
