/*
 * Puts one class in front of two database transfer paths. Calls concerning a target connection, a
 * rollback or a stale export journal go straight to the owned Docker provider, while the methods
 * with a format argument take it as text on each call. The H2 functions are free functions that
 * hold no state, so they receive the project root or artifact path and the cancel file as
 * arguments. An import yields a DatabaseImportResult, which the caller keeps and passes back to
 * take a connection or roll back.
 */
#pragma once
// The database transfer provider of project clones for a project's own configured database:
// routing by artifact format to the H2 transfer here (verified snapshot export, staged import
// with a commit check) or to the Docker SQL Server provider (export, import into a new owned
// container, retained receipt, rollback).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer {

class ProjectDatabaseTransferProvider {
 public:
  // The parameter is copied into cancel_file_ first and moved into docker_ second, so both hold
  // the same path. That order comes from the member declarations, not from this list.
  ProjectDatabaseTransferProvider(implementation::DockerCli& docker, std::optional<std::filesystem::path> cancel_file)
      : cancel_file_(cancel_file), docker_(docker, std::move(cancel_file)) {}

  Result<std::optional<DatabaseTargetConnection>> take_target_connection(std::string_view database_name,
                                                                          const DatabaseImportResult& import_result) {
    return docker_.take_target_connection(database_name, import_result);
  }
  // Takes no format, unlike the import methods: the caller supplies only the project root and the
  // destination.
  Result<DatabaseTransferFilePlan> export_artifact_to_file(const std::filesystem::path& source_project_root,
                                                           const std::filesystem::path& destination);
  Result<bool> database_exists_for_format(std::string_view format, std::string_view database_name);
  Result<DatabaseImportResult> import_artifact_for_format(std::string_view format, std::string_view artifact_bytes,
                                                          std::string_view database_name,
                                                          const std::filesystem::path& target_project_root);
  // Has three outcomes: an error, success without a default name, and success with a name. Callers
  // must test the Result before the optional inside it.
  Result<std::optional<std::string>> default_import_database_name(std::string_view format,
                                                                  const std::filesystem::path& target_project_root);
  Result<bool> file_import_available_for_format(std::string_view format,
                                                const std::filesystem::path& target_project_root);
  Result<DatabaseImportResult> import_artifact_from_file_for_format(std::string_view format,
                                                                    const std::filesystem::path& artifact_path,
                                                                    std::string_view database_name,
                                                                    const std::filesystem::path& target_project_root);
  // No format is checked here; whatever result the caller passes goes to the Docker provider
  // together with the database name.
  Status rollback_import(std::string_view database_name, const DatabaseImportResult& import_result) {
    return docker_.rollback_import(database_name, import_result);
  }
  Status recover_stale_export(std::string_view journal_bytes) { return docker_.recover_stale_export(journal_bytes); }

  Result<DatabaseImportResult> import_sql_server_bytes(std::string_view database_name,
                                                       const std::filesystem::path& target_project_root,
                                                       std::string_view backup_bytes);
  // The reference points into this object, so it must not outlive the provider.
  implementation::DockerSqlServerDatabaseTransferProvider& docker() { return docker_; }

 private:
  // Must stay declared before docker_: members are initialised in declaration order, and the
  // constructor moves its parameter into docker_ after copying it here.
  std::optional<std::filesystem::path> cancel_file_;
  implementation::DockerSqlServerDatabaseTransferProvider docker_;
};

Result<DatabaseTransferFilePlan> export_h2_database_to_file(const std::filesystem::path& source_project_root,
                                                            const std::filesystem::path& destination,
                                                            const std::optional<std::filesystem::path>& cancel_file);
Result<DatabaseImportResult> import_h2_database_from_file(const std::filesystem::path& artifact_path,
                                                          const std::filesystem::path& target_project_root,
                                                          const std::optional<std::filesystem::path>& cancel_file);
Result<DatabaseImportResult> import_h2_database(std::string_view artifact_bytes,
                                                const std::filesystem::path& target_project_root,
                                                const std::optional<std::filesystem::path>& cancel_file);
// The returned UniqueFd owns the open descriptor, so the caller must hold on to the pair for as
// long as it needs the descriptor.
Result<std::pair<std::filesystem::path, platform::UniqueFd>> reserve_h2_transfer_stage(
    const std::filesystem::path& target_database_path);

}  // namespace velmora::project_database_transfer
