#pragma once
// The per-launch server log: one private file per server launch, in the project's
// modules/configuration/tmp, named after the Application and a random launch id. Here are its
// name and the checks that a path is exactly such a file; reserving and opening one is the
// logs module's (logs/app_owned_log.hpp), which offers these functions in its namespace too.
// Process scanning reads a launch's log by the same rules, below the logs module.
//
// The directory chain and the files are never repaired: a chain that is a link, foreign
// owned or writable by others is refused. All operations are synchronous, take no lock and
// may run on any thread.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::app_owned_log {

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

// The reserved path lies in root/modules/configuration/tmp and every directory of the chain
// is real, canonical and private.
Status validate_reserved_app_owned_log_path(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& path);

// The path is exactly the per-launch file of this project and Application, a private
// single-link 0600 regular file of the effective user.
Status validate_exact_app_owned_server_log_path(const std::filesystem::path& project_root,
                                                std::string_view application_name, const std::filesystem::path& path);

}  // namespace velmora::app_owned_log
