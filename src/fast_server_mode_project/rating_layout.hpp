#pragma once
// Which rating-resource directories a PolicyCenter project has (found by a no-follow walk of
// config/content and config/import under the configuration module), and whether the IntelliJ
// module file of that module already excludes them. The evidence is taken again right before a
// change is written and must be equal, so a change planned on one layout is never written on
// another.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kConfigurationIml = "modules/configuration/configuration.iml";

struct RatingDirectoryIdentity {
  std::string path;  // relative to the project root; "." for the root itself
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const RatingDirectoryIdentity&) const = default;
};

struct ImlExclusions {
  std::vector<std::string> paths;  // relative to modules/configuration, sorted, unique
  bool operator==(const ImlExclusions&) const = default;
};
struct ImlProblem {
  std::string text;
  bool operator==(const ImlProblem&) const = default;
};

struct RatingLayoutEvidence {
  std::variant<ImlExclusions, ImlProblem> iml_exclusions;
  std::optional<std::string> iml_sha256;
  std::vector<std::string> directories;  // relative to modules/configuration
  std::vector<RatingDirectoryIdentity> identities;
  bool operator==(const RatingLayoutEvidence&) const = default;
};

[[nodiscard]] Result<RatingLayoutEvidence> inspect_rating_layout(const std::filesystem::path& project_root);
[[nodiscard]] Status revalidate_gradle_rating_layout(const std::filesystem::path& project_root,
                                                     const RatingLayoutEvidence& expected);
[[nodiscard]] Status revalidate_gradle_rating_layout_for_apply(const std::filesystem::path& project_root,
                                                               const RatingLayoutEvidence& expected);

// The path below modules/configuration of an `excludeFolder` URL, or none.
std::optional<std::string> normalized_iml_exclusion(std::string_view url);
bool configuration_iml_module_root_url(std::string_view url);
// Equal to one of the paths, or below one of them.
bool rating_directory_is_covered(std::string_view directory, const std::vector<std::string>& paths);

}  // namespace velmora::fast_server_mode_project
