#pragma once
// Where a project's build-broker state lives, computed from the project root and the effective
// user alone: the private state directory "<account home>/Library/Caches/Velmora/HeadlessJPS"
// with the per-project files named by the first 32 hex digits of the SHA-256 of the canonical
// root, and the socket "/tmp/vljps-<euid>/<43 URL-safe Base64 characters>.sock". The
// account home is the account database's, never HOME. Failures are plain message texts.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/private_files.hpp"

namespace velmora::headless_jps {

struct BrokerPaths {
  std::filesystem::path state_directory;
  std::filesystem::path socket_path;
  std::filesystem::path token_path;
  std::filesystem::path lock_path;
  std::filesystem::path fence_path;
  std::filesystem::path shutdown_marker_path;
  std::filesystem::path checkpoint_path;
  std::filesystem::path log_path;
  std::filesystem::path controller_cache_directory;
  // The home these paths were made under when the caller gave one; none for the account
  // database's. The project's Build Accelerator locks live under the same home.
  std::optional<std::filesystem::path> account_home;
};

// The canonical home of the effective user from the account database.
Result<std::filesystem::path> effective_user_home();
// Canonical form of a path that must name a directory ("cannot resolve {} `{}`: {}", ...).
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label);
// Canonical form of a path that must name a non-empty regular file.
Result<std::filesystem::path> canonical_file(const std::filesystem::path& path, std::string_view label);
// Lexical normalisation of an absolute path ("path `{}` is not absolute", "... escapes its root").
Result<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path);
// Whether the path's component list ends with the suffix's, compared whole.
bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix);
// 36 bytes, dashes at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool looks_like_uuid(std::string_view text);
std::string sha256_hex(std::string_view bytes);
// A fresh version-4 UUID, lower case.
Result<std::string> random_uuid();

// Computes the paths; creates and proves the socket directory, not the state directory.
Result<BrokerPaths> broker_paths_without_state_directory_creation(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The same, then the state directory created and proved private.
Result<BrokerPaths> broker_paths(const std::filesystem::path& project_root,
                                 const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
