#pragma once
// Which IDE profile a project's Studio uses for its plug-ins: the per-user configuration
// directory, or the project-local one its `.idea/settings/idea.properties` names through
// `idea.config.path` and `idea.plugins.path`. Every path the project names stays inside the
// project root: no link on the way, no escape through "..", no file where a directory belongs.
// Reads only; synchronous; takes no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_plugins {

inline constexpr std::uint64_t kMaxIdeaPropertiesBytes = 262'144;

struct ActivePluginProfile {
  std::filesystem::path config_directory;
  std::filesystem::path plugins_directory;
  std::optional<std::filesystem::path> confinement_root;  // set when the project names the profile
};

// The canonical root, which must be a directory.
[[nodiscard]] Result<std::filesystem::path> canonical_project_root(const std::filesystem::path& root);

[[nodiscard]] Result<ActivePluginProfile> resolve_active_plugin_profile(const std::filesystem::path& project_root,
                                                                        const std::filesystem::path& default_config);

// One path value of the properties file, expanded and checked to lie inside the project.
[[nodiscard]] Result<std::filesystem::path> resolve_project_profile_path(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& config_directory,
    std::string_view value, std::string_view key, const std::filesystem::path& properties_path);

// The key's value from a subset of the Java properties format that refuses ambiguity (a key
// twice, a continued value, a bad Unicode escape); nothing when the key never occurs.
[[nodiscard]] Result<std::optional<std::string>> read_unique_idea_property(
    std::string_view text, std::string_view key, const std::filesystem::path& properties_path);

// The path, lexically normalised, strictly below the root, reached through no link, and a real
// directory when it exists.
[[nodiscard]] Result<std::filesystem::path> validate_project_directory_path(const std::filesystem::path& project_root,
                                                                            const std::filesystem::path& path,
                                                                            std::string_view label);

// Every component of the path below the root is an ordinary name and no link (up to the first
// one that does not exist).
[[nodiscard]] Status validate_project_path_components(const std::filesystem::path& project_root,
                                                      const std::filesystem::path& path, std::string_view label);


}  // namespace velmora::ide_plugins
