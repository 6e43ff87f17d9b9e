#pragma once
// The production wiring of `restore-database`: the SQL Server restore backend over the local
// Docker staged restore, the restore lock file and the fresh server-stop guard.

#include "database_restore/restore_command.hpp"
#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_cli.hpp"

namespace velmora::project_database_transfer {

class DockerSqlServerRestoreBackend final : public database_restore::SqlServerRestoreBackend {
 public:
  explicit DockerSqlServerRestoreBackend(implementation::DockerCli& docker) : docker_(docker) {}
  Result<database_restore::SqlServerTargetIdentities> inspect(std::uint16_t port,
                                                              std::string_view database) const override;
  Result<std::vector<std::string>> restore_with_progress(const std::filesystem::path& backup,
                                                         const database_restore::SqlServerRestoreTarget& target,
                                                         std::string_view source_sha256,
                                                         const std::function<Status()>& stop_recheck,
                                                         const database_restore::RestoreProgressSink& progress) const override;

 private:
  implementation::DockerCli& docker_;
};

// The command's entry: progress lines on standard error only for a real run with --progress-json.
// `proof` is the production H2 proof, which lives above this module.
Result<database_restore::DatabaseRestoreReport> run_database_restore_with_progress(
    const database_restore::DatabaseRestoreRequest& request, database_restore::H2StageProof& proof);

}  // namespace velmora::project_database_transfer
