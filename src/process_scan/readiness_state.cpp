/*
 * Turns a project root, an Application name and a port into the directory and file names of the
 * readiness state. The key functions hash texts joined by zero bytes, and the path functions
 * append a suffix to such a key and resolve the directory. Writers and readers find each other's
 * files only by computing equal keys, so changing the hashed bytes makes existing epochs and
 * stamps unreachable.
 */
#include "process_scan/readiness_state.hpp"

#include <array>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "platform/temp_root.hpp"
#include "process_scan/path_key.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// Only an unset variable gives nothing; one set to an empty text yields an empty path and still
// takes precedence over the later choices.
std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(value);
}

std::string application_key_input(std::string_view project_key, std::string_view application_name) {
  std::string input(project_key);
  // The zero byte marks where the key ends, so that "ab" with "c" and "a" with "bc" hash
  // differently. It is pushed as a character because appending it as a C string would add nothing.
  input.push_back('\0');
  input.append(text::trim(application_name));
  return input;
}

}  // namespace

std::string readiness_project_key(const std::filesystem::path& project_root) {
  return canonical_path_key(project_root);
}

std::filesystem::path default_server_readiness_state_dir() {
  if (auto configured = environment_path("VELMORA_SERVER_READINESS_STATE_DIR")) return *configured;
  if (auto home = environment_path("HOME")) return *home / "Library" / "Caches" / "Velmora" / "server-readiness";
  if (auto profile = environment_path("USERPROFILE")) return *profile / ".velmora" / "server-readiness";
  return platform::temporary_directory() / "Velmora" / "server-readiness";
}

std::filesystem::path resolved_server_readiness_state_dir(const std::optional<std::filesystem::path>& state_dir) {
  return state_dir ? *state_dir : default_server_readiness_state_dir();
}

std::string server_readiness_application_key(std::string_view project_key, std::string_view application_name) {
  return digest::sha256_hex(application_key_input(project_key, application_name));
}

std::string server_readiness_stamp_key(std::string_view project_key, std::string_view application_name,
                                       std::uint16_t port) {
  std::string input = application_key_input(project_key, application_name);
  // A second separator keeps name and port apart: without it "App1" on port 80 and "App" on port
  // 180 would both end in "App180" and share a stamp.
  input.push_back('\0');
  input.append(std::to_string(port));
  return digest::sha256_hex(input);
}

// Computes the path without checking that a stamp exists. The key and suffix must agree with
// stamp_file_name in readiness_stamp.cpp, which builds the same name on its own.
std::filesystem::path server_login_readiness_stamp_path(const std::optional<std::filesystem::path>& state_dir,
                                                        const std::filesystem::path& project_root,
                                                        std::string_view application_name, std::uint16_t port) {
  const std::string key = server_readiness_stamp_key(readiness_project_key(project_root), application_name, port);
  return resolved_server_readiness_state_dir(state_dir) / (key + ".json");
}

std::filesystem::path server_login_readiness_invalidation_epoch_path(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name) {
  const std::string key = server_readiness_application_key(readiness_project_key(project_root), application_name);
  return resolved_server_readiness_state_dir(state_dir) / (key + ".epoch");
}

}  // namespace velmora::process_scan
