#pragma once
// The checks that turn what the capability probe's foreign code reported into trusted values:
// JAR paths that are real, bounded, canonical files directly inside a root the caller resolved
// itself; reflection opens limited to javac's packages of jdk.compiler; provider JARs declaring
// exactly this IDE as their Build-SDK; and BuildMain's terminal ABI classes byte-identical to the
// tested ones. Paths compare component by component. Each check returns one error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::dynamic_capability {

inline constexpr std::uint64_t EXTERNAL_JAR_MAX_BYTES = 536'870'912;

Result<std::filesystem::path> validate_external_jar(const std::filesystem::path& path,
                                                    const std::filesystem::path& trusted_root, std::string_view label);
// The canonical JARs directly inside a library directory, each checked as an external JAR inside
// it, sorted in component order; more than 2,048 fail with `count_message`.
Result<std::vector<std::filesystem::path>> collect_library_jars(const std::filesystem::path& library,
                                                                std::string_view visit_label,
                                                                std::string_view jar_label,
                                                                std::string_view count_message);
Status require_relative_path(const std::filesystem::path& path, std::string_view label);
// Each entry directly inside the first root equal to its parent; canonical paths in report order.
Result<std::vector<std::filesystem::path>> validate_probe_paths(const std::vector<std::string>& entries,
                                                                const std::vector<std::filesystem::path>& roots,
                                                                std::string_view label);
Result<std::filesystem::path> validate_single_probe_path(const std::optional<std::string>& reported,
                                                         const std::filesystem::path& plugin_library,
                                                         std::string_view label);
Status validate_provider_build_sdk(const std::vector<std::filesystem::path>& classpath,
                                   const std::filesystem::path& plugin_library,
                                   const std::filesystem::path& provider_jar, std::string_view expected);
Status validate_reflection_opens(const std::vector<std::string>& arguments);
Status validate_terminal_abi(const std::filesystem::path& jps_builders_jar);
// A main attribute of the JAR's manifest; nothing without a manifest or without the attribute.
Result<std::optional<std::string>> read_manifest_attribute(const std::filesystem::path& jar, std::string_view name);

struct TerminalAbiClass {
  std::string_view entry;
  std::string_view sha256;
};
// The tested BuildMain classes, in the order they are checked.
const std::vector<TerminalAbiClass>& terminal_abi_classes();

}  // namespace velmora::headless_jps::dynamic_capability
