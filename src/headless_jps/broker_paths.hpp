#pragma once
// Where a project's build-broker state lives, computed from the project root and the effective
// user alone: the private state directory "<account home>/Library/Caches/Velmora/HeadlessJPS"
// with the per-project files named by the first 32 hex digits of the SHA-256 of the canonical
// root, and the socket "<temp root>/vljps-<euid>/<43 URL-safe Base64 characters>.sock". The
// account home is the account database's, never HOME. Failures are plain message texts.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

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
};

// The canonical home of the effective user from the account database.
Result<std::filesystem::path> effective_user_home();
// Canonical form of a path that must name a directory ("cannot resolve {} `{}`: {}", ...).
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label);
// Creates (0700, no link followed anywhere on the way) and proves a private directory.
Status ensure_private_directory(const std::filesystem::path& path);

// Computes the paths; creates and proves the socket directory, not the state directory.
Result<BrokerPaths> broker_paths_without_state_directory_creation(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The same, then the state directory created and proved private.
Result<BrokerPaths> broker_paths(const std::filesystem::path& project_root,
                                 const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
