#pragma once
// Where the server login-readiness state lives and how its files are named.
//
// State directory: VELMORA_SERVER_READINESS_STATE_DIR when set (its value unchanged), else
// HOME/Library/Caches/Velmora/server-readiness, else USERPROFILE/.velmora/server-readiness,
// else the system temporary directory's Velmora/server-readiness. Every readiness operation
// takes an optional directory; absent means this default. The lifecycle notifications and the
// control server keep files of their own in the same directory.
//
// Keys (64 lowercase hexadecimal characters of SHA-256):
//   Application key: project key, 0x00, the Application name trimmed of Unicode white space;
//   stamp key: the same, 0x00, the UI port in decimal.
// Files, directly in the directory: "{application key}.epoch", "{application key}.login-probe.lock",
// "{application key}.readiness.lock" and "{stamp key}.json".
//
// Everything here is pure apart from the real-path lookup of the project key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::process_scan {

// The canonical path key of the project root; the lifecycle notification files use it too.
std::string readiness_project_key(const std::filesystem::path& project_root);

// Reads the environment; never fails.
std::filesystem::path default_server_readiness_state_dir();
std::filesystem::path resolved_server_readiness_state_dir(const std::optional<std::filesystem::path>& state_dir);

std::string server_readiness_application_key(std::string_view project_key, std::string_view application_name);
std::string server_readiness_stamp_key(std::string_view project_key, std::string_view application_name,
                                       std::uint16_t port);

std::filesystem::path server_login_readiness_stamp_path(const std::optional<std::filesystem::path>& state_dir,
                                                        const std::filesystem::path& project_root,
                                                        std::string_view application_name, std::uint16_t port);
std::filesystem::path server_login_readiness_invalidation_epoch_path(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name);

}  // namespace velmora::process_scan
