// Runs one SQL Server backup export through the `docker` of PATH (the tests' fake_docker), so a
// test can kill it with SIGKILL in the middle and replay the recovery journal it leaves.
//
// Usage: export_driver CONTAINER_SHORT_ID DESTINATION
// Prints the export's error and exits 1 when it ends on its own with a failure; 0 on success.
#include <iostream>

#include "project_database_transfer/implementation/docker_provider.hpp"

int main(int argc, char** argv) {
  using namespace velmora::project_database_transfer::implementation;
  if (argc != 3) return 2;
  SystemDockerCli docker;
  DockerSqlServerDatabaseTransferProvider provider(docker, std::nullopt);
  const auto exported = provider.export_sql_server_backup_to_file("pc_db", {argv[1], 1433}, argv[2]);
  if (!exported) {
    std::cerr << exported.error().text() << "\n";
    return 1;
  }
  return 0;
}
