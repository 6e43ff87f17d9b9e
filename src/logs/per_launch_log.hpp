#pragma once
// Names of the engine-owned per-launch server output files: one file per server launch,
// inside the project at modules/configuration/tmp, named
//   "velmora-server-{slug}--{application digest}--{launch id}.log"
// where the slug is a bounded, file-name-safe form of the Application name, the application
// digest the first 8 bytes of SHA-256 of the Application name's bytes as given (16 lower-case
// hexadecimal characters), and the launch id 32 lower-case hexadecimal characters.
// Pure functions: nothing here touches the file system or fails.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::logs {

// Exactly 32 characters, each 0-9 or a-f (upper-case hexadecimal is refused).
bool is_valid_app_owned_launch_id(std::string_view text) noexcept;

// ASCII letters lower-cased, digits and "_" kept, every other character (any non-ASCII one
// included) "-"; runs of "-" collapsed, "-" stripped from both ends; "server" when empty.
std::string safe_server_log_name(std::string_view name);

// The safe name cut to its first 160 bytes, trailing "-" stripped again; "server" when empty.
std::string bounded_app_owned_server_log_slug(std::string_view name);

// project_root / "modules" / "configuration" / "tmp" / the per-launch file name, with the root
// as passed.
std::filesystem::path app_owned_server_log_file_for_launch(const std::filesystem::path& project_root,
                                                           std::string_view application_name,
                                                           std::string_view launch_id);

}  // namespace velmora::logs
