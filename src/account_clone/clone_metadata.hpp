#pragma once
// The private metadata every clone archive carries as ".velmora-clone/clone-metadata.json": where
// the project lived on the source, and (version 2) the directory name, archive name, source IDE
// instance and the database artifact, all of which stay inside the encryption. Read strictly from
// a decrypted archive, checked, and reconciled with the signed manifest; plus the names that turn
// a project name into a safe, unused target directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account_clone/archive_file.hpp"
#include "error/result.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

inline constexpr std::string_view kCloneMetadataV1 = "clone_archive_metadata.v1";
inline constexpr std::string_view kCloneMetadataV2 = "clone_archive_metadata.v2";
inline constexpr std::string_view kFallbackProjectName = "zedorizid-project";
inline constexpr std::size_t kCloneProjectNameLimit = 120;

struct CloneArchiveMetadata {
  std::string schema_version;
  std::string source_project_root;
  std::optional<std::string> project_name;
  std::optional<std::string> archive_name;
  std::optional<std::string> source_ide_instance_id;
  std::optional<DatabaseArtifactManifest> database_artifact;
  bool operator==(const CloneArchiveMetadata&) const = default;
};

struct ResolvedCloneArchiveMetadata {
  std::string_view source_project_root;
  std::string_view project_name;
  const DatabaseArtifactManifest* database_artifact = nullptr;
};

// Compact JSON, absent keys left out; a text that is not UTF-8 is a Json error.
Result<std::string> to_json(const CloneArchiveMetadata& metadata);
// Strict: unknown keys refused, and every parse failure is "encrypted clone metadata is invalid".
Result<CloneArchiveMetadata> parse_clone_archive_metadata(std::string_view json);

Result<CloneArchiveMetadata> read_clone_archive_metadata(std::string_view archive);
Result<CloneArchiveMetadata> read_clone_archive_metadata_from_file(const SecureCloneArchiveFile& archive);
Status validate_clone_archive_metadata(const CloneArchiveMetadata& metadata);
Result<ResolvedCloneArchiveMetadata> resolve_clone_archive_metadata(const TransferSignedPayload& payload,
                                                                    const CloneArchiveMetadata& metadata);

// Letters, digits, "-", "." and "_" kept, every other character one "-", outer "-" stripped;
// "zedorizid-project" when nothing is left.
std::string sanitize_directory_name(std::string_view name);
std::string clone_project_name(const std::filesystem::path& source_root, const std::optional<std::string>& requested);
// The first of "{name}", "{name}-{d8}", "{name}-{d8}-2" … "-999" that does not exist (d8: the
// discriminator's first eight characters), else one with a random six-character suffix, unprobed.
// Only a proposal: the caller reserves it exclusively.
std::filesystem::path unique_target_path(const std::filesystem::path& parent, std::string project_name,
                                         std::string_view discriminator);

}  // namespace velmora::transfer
