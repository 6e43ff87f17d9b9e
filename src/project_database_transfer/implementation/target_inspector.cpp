// The production local target inspector of the SQL Server trust policy: the restore target
// inspection through the `docker` program. It is defined here, beside that inspection, because
// the policy's module lies below the database transfers.

#include "local_sql_server_tls/tls_policy.hpp"
#include "project_database_transfer/implementation/staged_restore.hpp"

namespace velmora::local_sql_server_tls {

Result<LocalSqlServerTargetIdentity> DockerLocalSqlServerTargetInspector::inspect(std::uint16_t port,
                                                                                  std::string_view database) const {
  project_database_transfer::implementation::SystemDockerCli docker;
  const auto target =
      TRY(project_database_transfer::implementation::inspect_local_sql_server_restore_target_internal(docker, port, database));
  return LocalSqlServerTargetIdentity{target.container_identity, target.database_identity};
}

}  // namespace velmora::local_sql_server_tls
