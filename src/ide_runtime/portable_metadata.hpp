#pragma once
// The metadata of an app-owned portable Java runtime (".zedorizid-portable-runtime.json" in
// its install directory) and the shared validators of runtime identity: the artifact id rule,
// the checksum normalisers and the architecture aliases. Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

inline constexpr std::string_view kPortableInstallMetadataFileName = ".zedorizid-portable-runtime.json";
inline constexpr std::string_view kPortableInstallSchema = "portable_toolchain_install.v1";

struct PortableRuntimeInstallMetadata {
  std::string schema_version;
  std::string artifact_id;
  std::string name;
  RuntimeCandidateKind kind = RuntimeCandidateKind::Jdk;
  std::optional<std::string> version;
  std::string sha256;
  std::optional<std::string> sha512;
  std::optional<std::string> architecture;
  std::string source;
  std::uint64_t installed_at_unix_ms = 0;

  bool operator==(const PortableRuntimeInstallMetadata&) const = default;
};

// Strict read of the metadata file's text: every member may be missing (empty text, kind
// "jdk", absent, 0); a repeated member ("duplicate field `{}`") or a kind other than "jdk" or
// "jbr" fails.
Result<PortableRuntimeInstallMetadata> read_portable_install_metadata(std::string_view text);
// The file's JSON, indented, optional members left out when absent.
std::string to_json_text(const PortableRuntimeInstallMetadata& metadata, bool pretty);

// The trimmed id when it is 1 to 96 bytes of ASCII letters, digits, "-", "." and "_", does not
// begin with "." and holds no "..".
Result<std::string> validate_portable_runtime_id(std::string_view raw);

// Trimmed, ASCII lower-cased, and exactly 64 (128) hexadecimal digits.
Result<std::string> normalize_sha256(std::string_view text);
Result<std::string> normalize_sha512(std::string_view text);

// Equal after trimming and ASCII lower-casing, or the aliases x64/x86_64 and arm64/aarch64.
bool runtime_architecture_alias_matches(std::string_view a, std::string_view b);
// The alias match against the host's architecture (host_runtime_architecture).
bool runtime_architecture_matches_current(std::string_view architecture);
// The host's processor architecture as runtimes name it ("x86_64", "aarch64", ...).
std::string_view host_runtime_architecture() noexcept;

// HOME/Library/Application Support/Velmora/portable-toolchains; nothing without a home.
std::optional<std::filesystem::path> portable_toolchain_install_root_for_home(
    const std::optional<std::filesystem::path>& home);

// Checks installed metadata against the artifact it should hold; the first failed check is
// the error.
Status validate_portable_runtime_metadata(const std::filesystem::path& install_path,
                                          const PortableRuntimeArtifact& artifact,
                                          const PortableRuntimeInstallMetadata& metadata);

// Rebuilds the artifact of an install directory from its metadata alone, then checks the
// metadata against it.
Result<PortableRuntimeArtifact> reusable_portable_runtime_artifact_from_metadata(
    const std::filesystem::path& install_path, const PortableRuntimeInstallMetadata& metadata);

// The base addresses the rebuilt artifact names as its download service.
inline constexpr std::string_view kAdoptiumApiBaseUrl = "https://api.adoptium.net/";
inline constexpr std::string_view kJetbrainsRuntimeBaseUrl = "https://cache-redirector.jetbrains.com/";

}  // namespace velmora::ide_runtime
