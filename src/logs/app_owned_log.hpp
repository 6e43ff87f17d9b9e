#pragma once
// Per-launch server output files: one private file per server launch, in the project's
// modules/configuration/tmp, named after the Application and a random launch id.
//
// The directory chain and the files are never repaired: a chain that is a link, foreign
// owned or writable by others is refused, and every step after the reservation compares
// the frozen identity (device, inode, owner) and the link count. All operations are
// synchronous, take no lock and may run on any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::logs {

struct AppOwnedLogIdentity {
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner_uid = 0;
  bool operator==(const AppOwnedLogIdentity&) const = default;
};

struct ReservedAppOwnedServerLog {
  std::optional<AppOwnedLogIdentity> identity;  // always present when reserved here
  std::string launch_id;
  std::filesystem::path path;  // absolute, under the canonical project root
};

// 16 bytes of system randomness as 32 lower-case hex characters.
Result<std::string> new_server_launch_id();

// Exactly 32 characters of 0-9 and a-f (upper-case hex is refused).
bool is_valid_app_owned_launch_id(std::string_view text) noexcept;

// Lower-case ASCII letters, digits and '_' kept, everything else '-', runs of '-' folded,
// '-' stripped at both ends; "server" when nothing is left.
std::string safe_server_log_name(std::string_view name);
// The safe name cut to 160 bytes, trailing '-' stripped again, "server" when empty.
std::string bounded_app_owned_server_log_slug(std::string_view name);

// root/modules/configuration/tmp/velmora-server-{slug}--{digest16}--{launch id}.log;
// pure construction, no file-system access.
std::filesystem::path app_owned_server_log_file_for_launch(const std::filesystem::path& project_root,
                                                           std::string_view application_name,
                                                           std::string_view launch_id);

// True for a path relative to a project root that names a per-launch file
// (modules/configuration/tmp/<per-launch name>); touches no file.
bool is_app_owned_per_launch_log(const std::filesystem::path& relative);

// The ownership and mode test of one directory of the chain: owned by the effective user,
// writable neither by group nor by others.
Status validate_app_owned_log_directory_metadata(mode_t mode, uid_t owner);

// Opens (creating tmp with 0700 when missing) the directory chain from the canonical root
// without following links; returns a descriptor of tmp.
Result<platform::UniqueFd> open_or_create_app_owned_log_directory(const std::filesystem::path& canonical_root);

// The reserved path lies in root/modules/configuration/tmp and every directory of the chain
// is real, canonical and private.
Status validate_reserved_app_owned_log_path(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& path);

// Creates a fresh empty 0600 file for a new launch (at most 16 attempts on name clashes).
Result<ReservedAppOwnedServerLog> reserve_app_owned_server_log(const std::filesystem::path& project_root,
                                                               std::string_view application_name);

// The path is exactly the per-launch file of this project and Application, a private
// single-link 0600 regular file of the effective user.
Status validate_exact_app_owned_server_log_path(const std::filesystem::path& project_root,
                                                std::string_view application_name, const std::filesystem::path& path);

// The exact validation, and the file is still empty.
Status validate_reusable_app_owned_server_log(const std::filesystem::path& project_root,
                                              std::string_view application_name, const std::filesystem::path& path);

// The exact validation, then the file's device, inode and owner.
Result<AppOwnedLogIdentity> validated_app_owned_server_log_identity(const std::filesystem::path& project_root,
                                                                    std::string_view application_name,
                                                                    const std::filesystem::path& path);

// Opens the reserved, still empty file for writing (no create, no truncate) after proving it
// is the reservation's exact file; the descriptor is close-on-exec.
Result<platform::UniqueFd> open_reserved_app_owned_server_log_for_direct_capture(
    const std::filesystem::path& project_root, std::string_view application_name, const std::filesystem::path& path,
    const std::optional<AppOwnedLogIdentity>& reserved_identity);

}  // namespace velmora::logs
