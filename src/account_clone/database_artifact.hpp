#pragma once
// The database a clone carries: the manifest that describes it inside the encrypted archive (never
// in the signed payload), derived from the provider's export plan and checked before any byte of
// the artifact is read; the export on the source and the import on the target, with the artifact's
// size and digest proved while it is copied; and the short status the prepare command reports,
// which never repeats a path, a command or a connection detail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account_clone/archive_file.hpp"
#include "account_clone/progress.hpp"
#include "error/result.hpp"
#include "project_clone/report.hpp"
#include "project_database_transfer/implementation/config_rewrite.hpp"
#include "project_database_transfer/records.hpp"
#include "project_database_transfer/transfer_provider.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

inline constexpr std::uint64_t kLegacyDatabaseArtifactLimit = 8'388'608;

Status validate_safe_database_artifact_format(std::string_view format);
Status validate_database_artifact_manifest(const DatabaseArtifactManifest& manifest);

Result<std::optional<DatabaseArtifactManifest>> database_artifact_manifest(
    const project_database_transfer::DatabaseTransferPlan& plan);
Result<std::optional<DatabaseArtifactManifest>> database_artifact_manifest_from_file_plan(
    const project_database_transfer::DatabaseTransferFilePlan& plan);
Status validate_database_file_plan(const project_database_transfer::DatabaseTransferFilePlan& plan,
                                   const std::filesystem::path& expected_artifact_path,
                                   const AccountCloneProgressReporter& reporter);
// The export read into memory through a staging directory of its own, which is always cleaned.
Result<project_database_transfer::DatabaseTransferPlan> export_legacy_database_plan(
    project_database_transfer::ProjectDatabaseTransferProvider& provider, const std::filesystem::path& state_dir,
    const std::filesystem::path& source_project_root, const AccountCloneProgressReporter& reporter);
std::optional<std::string> database_status_for_file_plan(const project_database_transfer::DatabaseTransferFilePlan& plan);
std::optional<std::string> database_status_for_source_plan(const project_database_transfer::DatabaseTransferPlan& plan);
// Control characters to spaces, white space collapsed, at most 180 characters; "Not available"
// for an empty text or one that mentions a path, a command, a secret or a connection.
std::string sanitize_database_status_message(std::string_view message);

Result<std::optional<std::string>> resolve_database_import_name(
    const std::optional<DatabaseArtifactManifest>& manifest, const std::optional<std::string>& requested, bool skip,
    const std::filesystem::path& target_project_root, project_database_transfer::ProjectDatabaseTransferProvider& provider);
Result<std::optional<project_database_transfer::DatabaseImportResult>> handle_database_import(
    std::string_view archive, const std::optional<DatabaseArtifactManifest>& manifest,
    const std::optional<std::string>& database_name, bool skip, const std::filesystem::path& target_project_root,
    project_database_transfer::ProjectDatabaseTransferProvider& provider, const AccountCloneProgressReporter& reporter);
Result<std::optional<project_database_transfer::DatabaseImportResult>> handle_database_import_from_archive_file(
    const SecureCloneArchiveFile& archive, const std::optional<DatabaseArtifactManifest>& manifest,
    const std::optional<std::string>& database_name, bool skip, const std::filesystem::path& target_project_root,
    const std::filesystem::path& staging_artifact_path,
    project_database_transfer::ProjectDatabaseTransferProvider& provider, AccountCloneProgressReporter& reporter);
Result<std::string> read_database_artifact_from_archive_with_progress(std::string_view archive,
                                                                      const DatabaseArtifactManifest& manifest,
                                                                      const AccountCloneProgressReporter* reporter);
Status extract_database_artifact_to_file(const SecureCloneArchiveFile& archive,
                                         const DatabaseArtifactManifest& manifest,
                                         const std::filesystem::path& destination,
                                         AccountCloneProgressReporter& reporter);
void record_database_endpoint_rewrite(project_clone::ProjectCloneFinalizationReport& report,
                                      const project_database_transfer::implementation::DatabaseEndpointRewrite& rewrite);

std::string_view database_import_status_name(project_database_transfer::DatabaseImportStatus status) noexcept;

}  // namespace velmora::transfer
