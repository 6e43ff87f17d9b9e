#pragma once
// Per-launch server output files: one private file per server launch, in the project's
// modules/configuration/tmp, named after the Application and a random launch id. The name and
// the path checks live in app_owned_log/per_launch_path.hpp, where process scanning reads them
// too; they are this module's functions under the same names.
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

#include "app_owned_log/per_launch_path.hpp"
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

using app_owned_log::app_owned_server_log_file_for_launch;
using app_owned_log::bounded_app_owned_server_log_slug;
using app_owned_log::is_app_owned_per_launch_log;
using app_owned_log::is_valid_app_owned_launch_id;
using app_owned_log::safe_server_log_name;
using app_owned_log::validate_app_owned_log_directory_metadata;
using app_owned_log::validate_exact_app_owned_server_log_path;
using app_owned_log::validate_reserved_app_owned_log_path;

// 16 bytes of system randomness as 32 lower-case hex characters.
Result<std::string> new_server_launch_id();

// Opens (creating tmp with 0700 when missing) the directory chain from the canonical root
// without following links; returns a descriptor of tmp.
Result<platform::UniqueFd> open_or_create_app_owned_log_directory(const std::filesystem::path& canonical_root);

// Creates a fresh empty 0600 file for a new launch (at most 16 attempts on name clashes).
Result<ReservedAppOwnedServerLog> reserve_app_owned_server_log(const std::filesystem::path& project_root,
                                                               std::string_view application_name);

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
