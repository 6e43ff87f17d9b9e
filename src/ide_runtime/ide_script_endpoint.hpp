#pragma once
// The command endpoint that a running Studio publishes in its project-local profile, inspected
// read-only: every endpoint file must be a private, single-link regular file of this user,
// unchanged while it is read, and the endpoint must provably belong to the exact Studio
// process. Any doubt is a refusal text, never a guess; nothing is created, changed or
// connected to.
//
// Two generations exist. Unix: the system directory's ".port" is the socket itself, or a small
// redirect file naming a socket in "/tmp" when the socket path would be too long; the config
// directory's ".lock" holds the Studio's pid. Legacy: "port" in the config and system
// directories (a loopback TCP port) and "token" in the system directory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"

namespace velmora::ide_runtime {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The profile to inspect (absolute paths).
struct ValidatedIdeScriptProfile {
  std::filesystem::path properties_path;
  std::filesystem::path config_path;
  std::filesystem::path system_path;
};

struct UnixIdeScriptEndpoint {
  bool redirected = false;
  std::optional<FileIdentity> redirect_file_identity;  // only when redirected
  std::filesystem::path socket_path;                   // ".port" itself or the canonical redirect target
  std::filesystem::path lock_path;
  std::filesystem::path config_path;
  std::filesystem::path system_path;
  FileIdentity socket_identity;
  FileIdentity lock_identity;
  friend bool operator==(const UnixIdeScriptEndpoint&, const UnixIdeScriptEndpoint&) = default;
};

struct LegacyIdeScriptEndpoint {
  std::filesystem::path config_path;
  std::filesystem::path system_path;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  friend bool operator==(const LegacyIdeScriptEndpoint&, const LegacyIdeScriptEndpoint&) = default;
};

using MacosIdeScriptEndpoint = std::variant<UnixIdeScriptEndpoint, LegacyIdeScriptEndpoint>;

enum class MacosIdeScriptEndpointState { present, absent, unsafe };

struct MacosIdeScriptEndpointInspection {
  MacosIdeScriptEndpointState state = MacosIdeScriptEndpointState::absent;
  std::optional<MacosIdeScriptEndpoint> endpoint;  // only for `present`
  std::string message;                             // only for `unsafe`
};

// The pid in an IDE ".lock" file: UTF-8, trimmed, an unsigned 32-bit decimal with an optional
// leading "+", not zero. Message errors otherwise.
Result<std::uint32_t> parse_macos_ide_script_pid(std::string_view bytes);

// Inspects the profile's endpoint for the exact Studio process `pid`. Never fails: a problem
// is `unsafe` with its message, no endpoint file of either generation is `absent`. Blocks on
// small file reads and one bounded search of the socket and listener tables (0.75 s).
MacosIdeScriptEndpointInspection inspect_macos_ide_script_endpoint(const ValidatedIdeScriptProfile& profile,
                                                                   std::uint32_t pid);

// The bytes of an endpoint file, read without following a final link: a regular single-link
// file of the effective user, without group or other write permission (with `owner_only`,
// without any group or other permission), of 1 to 512 bytes, the same file through the path
// and the descriptor, and unchanged by the read. I/O errors for failed calls, Message errors
// for the checks.
Result<std::string> read_macos_ide_activation_file(const std::filesystem::path& path, bool owner_only);

// A legacy port text: UTF-8, trimmed, an unsigned 16-bit decimal with an optional "+", not 0.
Result<std::uint16_t> parse_macos_legacy_ide_script_port(std::string_view bytes);

// The legacy token, read owner-only: UTF-8, trimmed, 1 to 256 bytes from '!' to '~'. The
// token is a secret: it never appears in an error.
Result<std::string> read_macos_legacy_ide_script_token(const std::filesystem::path& path);

// The socket path of a redirect file: "/tmp/.ij_redirected_port_{pid}_{n}" with n a decimal
// number not starting with 0, the text without surrounding white space or NUL.
Result<std::string> parse_macos_redirected_ide_script_socket_path(std::string_view bytes, std::uint32_t pid);

// The one process that holds the Unix socket bound at `socket_path`, or nothing (no holder,
// several, or a search that could not be completed within 0.75 s). Read from /proc/net/unix
// and the descriptor tables the caller may read.
std::optional<std::uint32_t> exact_macos_unix_socket_owner_pid(const std::filesystem::path& socket_path);

}  // namespace velmora::ide_runtime
