#pragma once
// The allowlist of portable runtime artifacts: the artifact record as JSON, the allowlist file,
// the selection of one artifact by id with every rule it must pass (id, name, URL, digests, size,
// Java home path, architecture), the URL rules every download hop is held to, and the download
// plan an install reports before it downloads anything. Pure apart from the root checks of the
// plan and reading the allowlist file; any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"

namespace velmora::ide_runtime {

// The hosts an artifact or a download hop may name; any host ending in ".adoptium.net" too.
inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubObjectHost = "objects.githubusercontent.com";
inline constexpr std::string_view kGithubReleaseAssetHost = "release-assets.githubusercontent.com";
inline constexpr std::string_view kAdoptiumApiHost = "api.adoptium.net";
inline constexpr std::string_view kAdoptiumDomain = "adoptium.net";
inline constexpr std::string_view kJetbrainsRuntimeHost = "cache-redirector.jetbrains.com";
inline constexpr std::string_view kCloudFrontHost = "d2xrhe97vsfxuc.cloudfront.net";

struct PortableRuntimeDownloadPlan {
  std::string schema_version;
  std::string artifact_id;
  std::string url;
  std::string sha256;
  std::optional<std::string> sha512;
  std::string checksum_kind;
  std::string checksum_value;
  PortableRuntimeArchiveFormat archive_format = PortableRuntimeArchiveFormat::tar_gz;
  std::uint64_t max_bytes = 0;
  std::string install_path;
  std::string staging_root;
  std::vector<std::string> steps;

  bool operator==(const PortableRuntimeDownloadPlan&) const = default;
};

nlohmann::ordered_json to_json(const PortableRuntimeDownloadPlan& plan);
std::string to_json_text(const PortableRuntimeDownloadPlan& plan, bool pretty);
std::string to_json_text(const PortableRuntimeArtifact& artifact, bool pretty);
std::string_view to_text(PortableRuntimeArchiveFormat format) noexcept;

// One artifact record; every key may be missing (kind "jdk", format "tar_gz").
Result<PortableRuntimeArtifact> read_portable_runtime_artifact(std::string_view text);
// The file named by --allowlist: an array of artifacts, else {"artifacts": [...]}.
Result<std::vector<PortableRuntimeArtifact>> read_portable_runtime_allowlist(const std::filesystem::path& path);

Result<PortableRuntimeArtifact> select_allowlisted_portable_artifact(const std::vector<PortableRuntimeArtifact>& list,
                                                                     std::string_view requested_id);
Status validate_allowlisted_portable_runtime_artifact(const PortableRuntimeArtifact& artifact);
Status validate_runtime_artifact_url(std::string_view url);
Status validate_runtime_download_url(std::string_view url);
// `download_rules`: the release-asset host may carry a query or fragment.
Status validate_runtime_artifact_url_inner(std::string_view url, bool download_rules);
Status validate_runtime_artifact_checksums(const PortableRuntimeArtifact& artifact);
Result<std::string> artifact_checksum_kind(const PortableRuntimeArtifact& artifact);
Result<std::string> artifact_checksum_value(const PortableRuntimeArtifact& artifact);
Result<PortableRuntimeDownloadPlan> portable_runtime_download_plan(const PortableRuntimeArtifact& artifact,
                                                                   const std::filesystem::path& install_root,
                                                                   const std::filesystem::path& state_dir);

}  // namespace velmora::ide_runtime
