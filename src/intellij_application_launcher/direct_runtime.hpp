#pragma once
// What a direct `java` launch of an Application relies on, prepared from the project's IntelliJ
// model and re-checked right before the spawn: the exact Java executable, the module's production
// runtime classpath and the one classpath entry that provides the main class. Every path is
// captured as an exact identity (no link, canonical, its metadata recorded), so anything changed
// between preparation and spawn is refused instead of launched. Reads the file system only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::intellij_application_launcher {

struct ExactPathIdentity {
  std::filesystem::path canonical_path;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;  // seconds, nanoseconds
  std::uint64_t size = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t link_count = 0;
  std::uint32_t owner_uid = 0;
  std::uint16_t mode = 0;
  bool is_directory = false;

  // A regular file or directory at a canonical path (no link anywhere on the way).
  static Result<ExactPathIdentity> capture(const std::filesystem::path& path, std::string_view label);
  // "{label} `{}` changed before direct server launch" when any field differs now.
  Status revalidate(std::string_view label) const;
  bool operator==(const ExactPathIdentity&) const = default;
};

struct MainClassOwner {
  std::filesystem::path runtime_root;
  std::optional<ExactPathIdentity> class_file;  // absent for a JAR
  bool operator==(const MainClassOwner&) const = default;
};

struct DirectApplicationRuntimeGuard {
  ExactPathIdentity java_executable;
  std::vector<ExactPathIdentity> classpath;
  std::string main_class_name;
  MainClassOwner main_class_owner;
};

struct PreparedDirectApplicationRuntime {
  std::vector<std::filesystem::path> classpath;
  DirectApplicationRuntimeGuard guard;

  // Every identity again, then the main class owner, which must be the same.
  Status revalidate_before_spawn() const;
};

Result<PreparedDirectApplicationRuntime> prepare_direct_application_runtime(
    const std::filesystem::path& java_executable, const std::filesystem::path& project_root,
    std::string_view module_name, const std::optional<std::filesystem::path>& ide_app, std::string_view main_class);

Result<MainClassOwner> resolve_unique_main_class_owner(const std::vector<std::filesystem::path>& classpath,
                                                       std::string_view main_class);

// The canonical Contents/lib/idea_rt.jar of an IntelliJ .app bundle.
Result<std::filesystem::path> resolve_idea_runtime_jar(const std::filesystem::path& ide_app);

}  // namespace velmora::intellij_application_launcher
