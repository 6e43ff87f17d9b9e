#pragma once
// The database branches: `optimize-database` prints the project's database optimization report,
// `backup` its backup plan, `generate-schema-snapshot` writes a live SQL Server database's schema
// snapshot, `check-database-access` reports whether an environment's database can be reached, the
// two bundle generators write the SQL Server and H2 cleanup bundles, and `restore-database` plans or
// runs a confirmed restore of an environment's database from a backup.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_optimize_database(const Commands& command);
Status run_backup(const Commands& command);
Status run_generate_schema_snapshot(const Commands& command);
Status run_check_database_access(const Commands& command);
Status run_generate_sql_server_bundle(const Commands& command);
Status run_generate_h2_sql_bundle(const Commands& command);
Status run_restore_database(const Commands& command);

}  // namespace velmora::cli
