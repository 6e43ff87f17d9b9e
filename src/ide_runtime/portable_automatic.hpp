#pragma once
// The automatic portable runtime of Open IDE and the server start: the artifact built at run
// time for a Java requirement (a Temurin JDK found through the Adoptium API, or a JetBrains
// Runtime from the fixed release table with the SHA-512 of its ".checksum" file), the local
// switch VELMORA_AUTO_PORTABLE_RUNTIME, and the resolution chain that ends in an automatic
// install under the default directories.
//
// Both services answer the host's system and architecture (os=linux, "x64"/"aarch64" in their
// names). The Adoptium query goes through the same client and rules as the download: redirects
// by hand under the download rules, the same time-outs, a body of at most 1 MiB. Blocks the
// calling thread while it talks to the network or installs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/open_ide_runtime.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/portable_download.hpp"
#include "ide_runtime/version_rules.hpp"

namespace velmora::ide_runtime {

struct AdoptiumPackage {
  std::string link;
  std::string checksum;
  std::optional<std::uint64_t> size;
};
struct AdoptiumBinary {
  AdoptiumPackage package;
};
struct AdoptiumAsset {
  std::optional<AdoptiumBinary> binary;
  std::vector<AdoptiumBinary> binaries;

  Result<AdoptiumPackage> into_preferred_package() &&;
};

inline constexpr std::size_t kAdoptiumResponseLimit = 1 << 20;
inline constexpr std::size_t kJetbrainsChecksumLimit = 16'384;

// The name Adoptium and JetBrains give the host's architecture ("x64", "aarch64").
Result<std::string> jetbrains_jbr_architecture();
std::string adoptium_assets_query_url(std::uint32_t feature_version);
Result<std::vector<AdoptiumAsset>> read_adoptium_assets(std::string_view body);
Result<AdoptiumAsset> fetch_adoptium_asset(std::uint32_t feature_version, const RuntimeDownloadOptions& options = {});
Result<PortableRuntimeArtifact> automatic_temurin_jdk_artifact(std::uint32_t feature_version,
                                                               const RuntimeDownloadOptions& options = {});
// The JBR version and build of the release table (17, 21, 25).
Result<std::pair<std::string, std::string>> select_jetbrains_jbr_release(std::uint32_t feature_version);
std::string jetbrains_jbr_archive_name(std::string_view version, std::string_view build, std::string_view architecture);
Result<std::string> parse_jetbrains_checksum(std::string_view text, std::string_view expected_file_name);
Result<PortableRuntimeArtifact> automatic_jetbrains_jbr_artifact(std::uint32_t feature_version,
                                                                 const RuntimeDownloadOptions& options = {});
Result<PortableRuntimeArtifact> automatic_portable_runtime_artifact(std::uint32_t feature_version, bool jetbrains_runtime,
                                                                    const RuntimeDownloadOptions& options = {});

struct AutoPortableRuntimeOutcome {
  RuntimeCandidate candidate;
  std::string install_path;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
  bool provisioned = false;
};

// On unless VELMORA_AUTO_PORTABLE_RUNTIME is 0, no, off or false (trimmed, any case).
bool auto_portable_runtime_provisioning_allowed();
Result<AutoPortableRuntimeOutcome> ensure_portable_jdk_with_mode(const JavaRuntimeRequirement& requirement,
                                                                 const RuntimeDownloadOptions& options = {});

// The server start's resolution: the project's own selection, the profile's runtime, an
// installed runtime for the requirement, else the automatic portable runtime.
Result<IntellijJavaRuntime> ensure_intellij_java_runtime(const std::filesystem::path& project_root,
                                                         const project::IdeaRunConfiguration* application,
                                                         const RuntimeDownloadOptions& options = {});

// The provisioning Open IDE is given: the switch above and ensure_portable_jdk_with_mode.
const PortableRuntimeProvisioning& automatic_portable_runtime_provisioning();

}  // namespace velmora::ide_runtime
