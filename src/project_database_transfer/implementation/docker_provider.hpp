/*
 * Declares the provider and the free parsers, query builders and journal helpers around it. The
 * free functions receive their container and token as arguments, while the provider adds the
 * cancel file and one slot for a rollback receipt. An import returns a CommittedDatabaseRestore,
 * which has to go through retain_committed_restore before rollback_import or
 * take_target_connection can find its receipt.
 */
#pragma once
// The Docker SQL Server half of the database transfer provider: exporting a project's database
// to a private local backup (with a recovery journal that names the in-container file until it is
// removed), importing a backup as a new stamped database with a rollback receipt, retaining that
// receipt, rolling an import back, and importing into a container provisioned for the purpose.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "project_database_transfer/implementation/cleanup.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"
#include "project_database_transfer/implementation/rollback_receipts.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::project_database_transfer::implementation {

inline constexpr std::string_view export_journal_schema = "velmora.database_export_recovery.v1";
inline constexpr std::string_view clone_artifact_file_name = "database-artifact.bin";
inline constexpr std::string_view clone_artifact_journal_name = ".database-container-artifact-recovery.json";

struct DatabaseExportRecoveryJournal {
  std::string schema_version;
  std::string container_id;
  std::string container_path;
  // Two journals are equal only when schema version, container and path all match.
  bool operator==(const DatabaseExportRecoveryJournal&) const = default;
};

std::string serialize_database_export_recovery_journal(const DatabaseExportRecoveryJournal& journal);
Result<DatabaseExportRecoveryJournal> parse_database_export_recovery_journal(std::string_view bytes);
Status validate_database_export_container_path(std::string_view path);
// The journal path for an export destination ("database export recovery path is invalid").
Result<std::filesystem::path> database_export_journal_path(const std::filesystem::path& destination);
Status write_database_export_recovery_journal(const std::filesystem::path& path,
                                              const DatabaseExportRecoveryJournal& journal);

// Asks a single container; the provider's database_exists_in_containers calls it for each entry of
// a list until one has the name.
Result<bool> database_exists_in_container(DockerCli& docker, const SqlServerContainer& container,
                                          std::string_view name);

// Parsing stores only 'D' or 'L' as the type. build_restore_query treats anything other than 'D'
// as a log file, so entries made by hand should keep to these two.
struct RestoreFileEntry {
  std::string logical_name;
  char type = 'D';
  bool operator==(const RestoreFileEntry&) const = default;
};
Result<std::vector<RestoreFileEntry>> parse_restore_file_list(std::string_view output);
// Reads the same output as parse_restore_file_list but needs five columns, not three. No matching
// row, or a total of zero, is an error.
Result<std::uint64_t> restore_file_list_size_bytes(std::string_view output);
// Returns plain text without validating the name, unlike the two builders below; callers validate
// it first and pass at least one file.
std::string build_restore_query(std::string_view database, std::string_view backup_path,
                                const std::vector<RestoreFileEntry>& files);
Result<std::string> build_commit_staging_query(std::string_view staging, std::string_view target,
                                               std::string_view operation_token);
// This query has to run on the staging database before the commit query, and with the same token,
// because the commit throws when the stamp is absent or different.
Result<std::string> build_ownership_stamp_query(std::string_view database, std::string_view operation_token);
Status commit_staging_database(DockerCli& docker, const SqlServerContainer& container, std::string_view staging,
                               std::string_view target, std::string_view operation_token);

// Keeps the result to report together with the receipt needed to undo it. Destroying the value
// without retaining the receipt gives up the means for rollback_import to find the database.
struct CommittedDatabaseRestore {
  LocalDatabaseCloneRollbackReceipt receipt;
  DatabaseImportResult import_result;
};

// The pause between two readiness probes of a provisioned container (2 s).
extern std::chrono::milliseconds owned_container_probe_pause;

// Holds a reference to the DockerCli, which must outlive the provider. The mutex member makes the
// class neither copyable nor movable.
class DockerSqlServerDatabaseTransferProvider {
 public:
  DockerSqlServerDatabaseTransferProvider(DockerCli& docker, std::optional<std::filesystem::path> cancel_file)
      : docker_(docker), cancel_file_(std::move(cancel_file)) {}

  // The qualified name is needed: inside the class, the plain name would find this member and hide
  // the free function.
  Status ensure_not_cancelled() const { return implementation::ensure_not_cancelled(cancel_file_); }

  Result<std::optional<SqlServerContainer>> discover_available_source_container(const SqlServerEndpoint& endpoint);
  Result<DatabaseArtifactFileExport> export_sql_server_backup_to_file(std::string_view database,
                                                                      const SqlServerContainer& container,
                                                                      const std::filesystem::path& destination);
  Result<DatabaseTransferFilePlan> export_artifact_to_file(const std::filesystem::path& source_project_root,
                                                           const std::filesystem::path& destination);
  Status recover_stale_export(std::string_view journal_bytes);

  Result<bool> database_exists_in_containers(const std::vector<SqlServerContainer>& containers, std::string_view name);
  // Here backup_path is a path inside the container, as the server sees it, while the import below
  // takes a path on the host. The check list names the containers searched for an existing target.
  Result<CommittedDatabaseRestore> restore_backup_to_new_database(std::string_view backup_path,
                                                                  const std::vector<RestoreFileEntry>& files,
                                                                  std::string_view target,
                                                                  const SqlServerContainer& container,
                                                                  const std::vector<SqlServerContainer>& check);
  Result<CommittedDatabaseRestore> import_sql_server_backup_from_file(const std::filesystem::path& backup,
                                                                      std::string_view target,
                                                                      const SqlServerContainer& container,
                                                                      const std::vector<SqlServerContainer>& check);
  // Takes the restore by value and consumes it: the receipt is either stored or used at once to
  // roll the database back.
  Result<DatabaseImportResult> retain_committed_restore(CommittedDatabaseRestore committed);
  // Needs the database name, container id and port to match the retained receipt, so a result from
  // another import cannot drop this database.
  Status rollback_import(std::string_view database_name, const DatabaseImportResult& import_result);
  // Gives out, once, the administrator credential of the retained import when the result
  // describes the same database.
  Result<std::optional<DatabaseTargetConnection>> take_target_connection(std::string_view database_name,
                                                                          const DatabaseImportResult& import_result);

  Result<CommittedDatabaseRestore> import_sql_server_backup_into_new_container_from_file(
      const std::filesystem::path& backup, std::string_view target, std::string_view image);

  DockerCli& docker() { return docker_; }
  const std::optional<std::filesystem::path>& cancel_file() const { return cancel_file_; }

 private:
  DockerCli& docker_;
  std::optional<std::filesystem::path> cancel_file_;
  // Guards retained_receipt_ and is not recursive. rollback_import holds it throughout its Docker
  // work, so a concurrent take_target_connection waits until that ends.
  std::mutex receipt_mutex_;
  // Empty until an import is retained and again after a successful rollback. Handing out the
  // connection empties only that part of the receipt.
  std::optional<LocalDatabaseCloneRollbackReceipt> retained_receipt_;
};

}  // namespace velmora::project_database_transfer::implementation
