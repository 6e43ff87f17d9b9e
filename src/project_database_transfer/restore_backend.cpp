/*
 * Connects the restore command to a SQL Server database in a local Docker container. The entry
 * function builds the Docker client, lock provider, server guard and progress reporter as locals
 * and hands them to the shared restore routine, which reaches Docker through the backend class.
 * The backend translates requests, identities and progress events between the two modules and
 * leaves the restore itself to the staged implementation.
 */
#include "project_database_transfer/restore_backend.hpp"

#include "project_database_transfer/implementation/staged_restore.hpp"

namespace velmora::project_database_transfer {

namespace {

database_restore::DatabaseRestoreProgressPhase phase_of(std::string_view name) {
  using Phase = database_restore::DatabaseRestoreProgressPhase;
  // Compares against the names the restore module gives its own phases, so no second table has to
  // be kept in step. A name that matches none of them is reported as validating.
  for (const auto phase : {Phase::validating, Phase::copying, Phase::restoring, Phase::verifying, Phase::committing,
                           Phase::finalizing, Phase::completed}) {
    if (database_restore::progress_phase_name(phase) == name) return phase;
  }
  return Phase::validating;
}

}  // namespace

Result<database_restore::SqlServerTargetIdentities> DockerSqlServerRestoreBackend::inspect(
    std::uint16_t port, std::string_view database) const {
  const auto target = TRY(implementation::inspect_local_sql_server_restore_target_internal(docker_, port, database));
  return database_restore::SqlServerTargetIdentities{target.container_identity, target.database_identity};
}

Result<std::vector<std::string>> DockerSqlServerRestoreBackend::restore_with_progress(
    const std::filesystem::path& backup, const database_restore::SqlServerRestoreTarget& target,
    std::string_view source_sha256, const std::function<Status()>& stop_recheck,
    const database_restore::RestoreProgressSink& progress) const {
  implementation::LocalSqlServerRestoreRequest request{backup,
                                                       target.database,
                                                       target.container_identity,
                                                       target.database_identity,
                                                       std::string(source_sha256),
                                                       target.port};
  // Captures by reference, so it is valid only during this call. The sink may be empty and is
  // tested at each event before the phase text is mapped back to the enum.
  const implementation::RestoreProgressCallback forward = [&](const implementation::RestoreProgressEvent& event) {
    if (progress) progress(phase_of(event.phase), event.percent, event.message);
  };
  auto result = TRY(implementation::restore_local_sql_server_database_from_file_with_progress(
      docker_, std::move(request), stop_recheck, forward));
  return std::move(result.warnings);
}

Result<database_restore::DatabaseRestoreReport> run_database_restore_with_progress(
    const database_restore::DatabaseRestoreRequest& request, database_restore::H2StageProof& proof) {
  implementation::SystemDockerCli docker;
  // The backend keeps a reference to the client, so the client must be declared first and outlive
  // it.
  const DockerSqlServerRestoreBackend backend(docker);
  const database_restore::FileRestoreLockProvider locks;
  const database_restore::FreshConfiguredServerGuard guard;
  database_restore::DatabaseRestoreProgressReporter reporter(request.progress_json && !request.dry_run);
  return database_restore::run_with_dependencies_and_progress(request, locks, guard, backend, proof, reporter);
}

}  // namespace velmora::project_database_transfer
