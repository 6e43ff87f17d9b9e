#pragma once
// Everything one web resources run depends on, bound through descriptors before the run: the
// project directory, the project SDK's Java home, the project-managed Node/npm runtime, Studio's
// minify switch and a private, unlinked snapshot of the verified `gwb` wrapper (so the script
// that runs is byte for byte the script that was checked). Between the steps the project path is
// proven again and again to name the bound directory, and the build slot is claimed before and
// after (no project build in Studio or by a build helper). Synchronous; takes no lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process/bound_java_home.hpp"
#include "process/bound_node_toolchain.hpp"

namespace velmora::commands {

inline constexpr std::size_t kWebResourcesWrapperLimit = 4194304;
inline constexpr std::string_view kWebResourcesSnapshotPrefix = ".velmora-web-resources-";

struct BoundProjectWebResourcesPlan {
  std::filesystem::path project_root;  // canonical
  process::BoundJavaHome java_home;
  process::BoundProjectNodeToolchain node;
  platform::UniqueFd project_directory;  // numbered 3 or higher
  platform::UniqueFd wrapper_snapshot;   // read-only, unlinked
  bool minify_web_resources = true;

  Status revalidate_for_run() const;
  // The Minimal UI Theme's build: revalidates, then runs the prepared child in a session and
  // process group of its own under the supervised runner (no private registry, no lease, no
  // marker); the engine's interruption ends and settles the whole group. A status other than 0
  // is CommandFailed "gwb webResources" with both outputs; an interruption is a refusal.
  Status run() const;
};

Result<BoundProjectWebResourcesPlan> prepare_project_web_resources_bound_from_path(const std::filesystem::path& path);

// The path still names the bound directory, a current-user-owned one without group/other write.
Status revalidate_bound_web_resources_project_path(const std::filesystem::path& project_root, int directory_fd);
Status validate_bound_web_resources_directory(const std::filesystem::path& project_root, std::uint32_t mode,
                                              std::uint32_t owner);
// The Java home of the project's configured SDK; never the engine's own Java.
Result<std::filesystem::path> project_web_resources_java_home(const std::filesystem::path& project_root);

Result<platform::UniqueFd> prepare_bound_project_web_resources_wrapper(const std::filesystem::path& project_root,
                                                                       int directory_fd);
Result<std::string> read_bounded_web_resources_wrapper(const std::filesystem::path& project_root, int wrapper_fd);
Status validate_web_resources_wrapper_source(const std::filesystem::path& project_root, std::string_view bytes);
// A read-only descriptor of a private file in the temporary directory that no longer has a name.
Result<platform::UniqueFd> create_anonymous_web_resources_snapshot(const std::filesystem::path& project_root,
                                                                   std::string_view bytes);

// Studio's MinifyWebResources switch, read through the bound project directory; true when the
// settings are absent or unusable.
Result<bool> studio_minify_web_resources_bound(const std::filesystem::path& project_root, int directory_fd);
Result<bool> parse_studio_minify_web_resources(const std::filesystem::path& display_path, std::string_view text);

}  // namespace velmora::commands
