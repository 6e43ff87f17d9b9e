#pragma once
// A Gradle init script an administrator installed for the engine: the file and every directory
// from "/" down are walked by descriptors that never follow a link, every level must belong to
// root and be writable by root only, the file must be root's, read-only, single-linked, at most
// 262144 bytes and byte for byte the engine's own script; then the file and the chain are looked
// at again. The installer is a self-checking shell script that carries the script's bytes and
// replaces the file by one rename; only `install-gradle-bootstrap` runs it with root's rights.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::gradle_bootstrap {

inline constexpr std::size_t kBootstrapBound = 262144;

struct TrustedBootstrap {
  std::string_view file_name;         // "velmora-init-v1.gradle"
  std::string_view temporary_prefix;  // ".velmora-init-v1"
  std::string_view script;            // the embedded bytes
  std::string_view failure_prefix;    // "trusted Gradle bootstrap validation failed: "
};

std::filesystem::path bootstrap_path(const TrustedBootstrap& bootstrap);
VelmoraError bridge_error(const TrustedBootstrap& bootstrap, std::string_view reason);

Status validate_trusted_file(const TrustedBootstrap& bootstrap, const struct stat& status);
bool same_file_snapshot(const struct stat& a, const struct stat& b);
Status revalidate_unix_directory_chain(const TrustedBootstrap& bootstrap, int root,
                                       const std::vector<platform::UniqueFd>& chain);
// The full check from `root` (the system's "/" unless a test gives its own tree).
Status verify_trusted_bootstrap_installation(const TrustedBootstrap& bootstrap, int root);
Status verify_trusted_bootstrap_installation(const TrustedBootstrap& bootstrap);

// The installer shell script for the bootstrap.
std::string privileged_install_shell(const TrustedBootstrap& bootstrap);
// The pipeline that runs a rendered installer: its base64 decoded into /bin/sh.
std::string privileged_command(std::string_view shell);
// Runs the installer as root: directly when the engine is root, through pkexec when it is
// installed, else refuses with the command-failure error naming the need for root.
Status run_privileged_install(std::string_view shell);
// Verifies; installs as root only when the check fails, then verifies again: the bootstrap's path.
Result<std::filesystem::path> install_trusted_bootstrap(const TrustedBootstrap& bootstrap);

}  // namespace velmora::gradle_bootstrap
