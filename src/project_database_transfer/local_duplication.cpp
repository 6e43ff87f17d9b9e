/*
 * Gives a cloned project its own copy of the source project's local database and reports the
 * outcome. The selected backend decides the path: H2 goes through a snapshot file, SQL Server
 * through a backup restored into a new container, after which the clone's configuration is
 * rewritten to point there. Both put a temporary file in the clone's root and remove it before
 * success is reported. Once the SQL Server import has succeeded, every later failure must go
 * through the rollback receipt, or the new container would be left behind.
 */
#include "project_database_transfer/local_duplication.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "backup/database_target.hpp"
#include "database_restore/h2_target.hpp"
#include "project/zedorizid_project.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "project_database_transfer/implementation/owned_containers.hpp"
#include "project_database_transfer/transfer_provider.hpp"

namespace velmora::project_database_transfer {

namespace {

namespace fs = std::filesystem;
using implementation::finish_with_cleanup;
namespace discovery = implementation::endpoint_discovery;

Status remove_duplicate_file(const fs::path& path) {
  // A file that is already gone counts as removed, so the cleanup also succeeds when the file was
  // never written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return ok();
}

// The Unavailable text of a discovery that found no usable endpoint, or nothing for Found.
std::optional<std::string> unusable_configuration(const implementation::SqlServerEndpointDiscovery& found,
                                                  std::string_view who) {
  // `who` begins the text, so "Local" gives "Local SQL Server database configuration is missing".
  if (std::holds_alternative<discovery::Missing>(found)) return std::string(who) + " SQL Server database configuration is missing";
  if (std::holds_alternative<discovery::Ambiguous>(found)) {
    return std::string(who) + " SQL Server database configuration is ambiguous";
  }
  if (std::holds_alternative<discovery::Unsupported>(found)) {
    return std::string(who) + " SQL Server database configuration is unsupported";
  }
  return std::nullopt;
}

// When the project's active environment keeps its database in an H2 file inside the project, that
// file came with the project files: what the clone reports where no SQL Server configuration is
// found, once the clone's configuration is seen to name a copy inside the clone.
std::optional<std::string> h2_copied_with_the_files(const fs::path& source_root, const fs::path& clone_root) {
  // The environment comes from the source, but its target is resolved from the clone's
  // configuration, so the text describes the file the clone will really open. Any step that fails
  // yields nothing, and the caller falls back to its general message.
  const auto active = backup::resolve_active_environment(project::ZedorizidProject(source_root), std::nullopt);
  if (!active || active->environment.empty()) return std::nullopt;
  const auto target = backup::resolve_database_target(project::ZedorizidProject(clone_root), active->environment);
  if (!target || !target->backend.is_h2()) return std::nullopt;
  const auto located = database_restore::locate_h2_target(clone_root, clone_root, target->connection);
  if (!located) return std::nullopt;
  struct stat st{};
  // The configuration naming a file is not enough; a regular file must exist there before it is
  // reported as copied.
  if (::stat(located->resolved.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format(
      "the H2 database of environment `{}` ({}) was copied with the project files, and the clone's configuration "
      "names the clone's copy",
      active->environment, located->resolved.path.lexically_relative(clone_root).string());
}

Result<LocalDatabaseCloneOutcome> duplicate_h2(const fs::path& source_root, const fs::path& clone_root,
                                               const std::optional<fs::path>& cancel_file) {
  // The random part keeps the snapshot from colliding with a project file or with another run in
  // the same directory.
  const fs::path snapshot = clone_root / (".velmora-h2-transfer-" + TRY(random_token(24)) + ".snapshot");
  const auto plan = TRY(export_h2_database_to_file(source_root, snapshot, cancel_file));
  if (const auto* unavailable = std::get_if<transfer_plan::Unavailable>(&plan)) {
    return LocalDatabaseCloneOutcome(clone_outcome::Unavailable{unavailable->message});
  }
  if (std::holds_alternative<transfer_plan::NotRequested>(plan)) return LocalDatabaseCloneOutcome(clone_outcome::Skipped{});
  // Not wrapped in TRY, because the snapshot has to be removed before an import error is returned.
  auto imported = import_h2_database_from_file(snapshot, clone_root, cancel_file);
  const Status removal = remove_duplicate_file(snapshot);
  if (!imported) {
    return finish_with_cleanup<LocalDatabaseCloneOutcome>(imported.error(),
                                                          {{removal, "H2 database snapshot cleanup failed"}});
  }
  // Success needs both a Restored status and a removed snapshot. Any other combination ends in the
  // error below, which also carries the removal's result.
  if (imported->status == DatabaseImportStatus::Restored && removal) {
    return LocalDatabaseCloneOutcome(clone_outcome::H2Copied{});
  }
  return finish_with_cleanup<LocalDatabaseCloneOutcome>(VelmoraError::message("H2 database clone did not complete"),
                                                        {{removal, "H2 database snapshot cleanup failed"}});
}

Result<LocalDatabaseCloneOutcome> duplicate_sql_server(implementation::DockerCli& docker, const fs::path& source_root,
                                                       const fs::path& clone_root,
                                                       const std::optional<fs::path>& cancel_file) {
  const auto source = TRY(implementation::discover_local_sql_server_endpoint(source_root));
  // Tested before the general check, which would turn Missing into plain "missing" text and hide
  // that an H2 file already came along with the project.
  if (std::holds_alternative<discovery::Missing>(source)) {
    if (auto copied = h2_copied_with_the_files(source_root, clone_root)) {
      return LocalDatabaseCloneOutcome(clone_outcome::Unavailable{*copied});
    }
  }
  // An unusable configuration is reported as an Unavailable outcome with a reason, not as an
  // error, so the caller can tell it from a failed copy.
  if (auto text = unusable_configuration(source, "Local")) return LocalDatabaseCloneOutcome(clone_outcome::Unavailable{*text});
  const auto clone = TRY(implementation::discover_local_sql_server_endpoint(clone_root));
  if (auto text = unusable_configuration(clone, "Cloned local")) {
    return LocalDatabaseCloneOutcome(clone_outcome::Unavailable{*text});
  }
  // Both variants hold Found here, since the checks above returned for Missing, Ambiguous and
  // Unsupported; std::get would throw otherwise.
  const auto& source_endpoint = std::get<discovery::Found>(source).endpoint;
  const auto& clone_endpoint = std::get<discovery::Found>(clone).endpoint;
  implementation::DockerSqlServerDatabaseTransferProvider provider(docker, cancel_file);
  const auto container = TRY(provider.discover_available_source_container(source_endpoint));
  if (!container) return LocalDatabaseCloneOutcome(clone_outcome::Unavailable{"Local SQL Server database is unavailable"});
  std::string name = clone_endpoint.database;
  // The clone's configured database name is kept when it is valid. Otherwise a random one is made,
  // and the rewrite below puts it into the clone's configuration.
  if (!validate_target_database_name(name)) name = "VL_Clone_" + TRY(random_token(20));
  const fs::path backup = clone_root / (".velmora-local-mssql-" + TRY(random_token(24)) + ".bak");
  const auto exported = TRY(provider.export_sql_server_backup_to_file(source_endpoint.database, *container, backup));
  // The new container uses the source container's image. SQL Server cannot restore a backup made
  // by a newer version, so an older image could refuse this one.
  const std::string image = implementation::source_sql_server_image(docker, *container);
  auto committed = provider.import_sql_server_backup_into_new_container_from_file(exported.path, name, image);
  // The backup is removed before the import result is examined, so it goes away on failure too.
  const Status removal = remove_duplicate_file(exported.path);
  if (!committed) {
    return finish_with_cleanup<LocalDatabaseCloneOutcome>(committed.error(),
                                                          {{removal, "database clone backup cleanup failed"}});
  }
  auto& receipt = committed->receipt;
  // Used by every failure from here on: it undoes the import through the receipt and passes the
  // original error on together with the rollback's result. The receipt is captured by reference,
  // so the rollback sees it as it is at that moment, also after the credential has been taken out.
  const auto rolled_back = [&](VelmoraError error, std::string_view context) {
    return finish_with_cleanup<LocalDatabaseCloneOutcome>(
        std::move(error), {{implementation::rollback_database_with_receipt(docker, receipt), context}});
  };
  if (!removal) return rolled_back(VelmoraError::message("database clone backup cleanup failed"), "database clone rollback failed");
  auto connection = std::move(receipt.target_connection);
  // Moving from an optional leaves it engaged with a moved-from value. The reset makes it empty,
  // so the receipt returned to the caller holds no connection.
  receipt.target_connection.reset();
  if (!connection) {
    return rolled_back(VelmoraError::message("database target credential is unavailable"), "database clone rollback failed");
  }
  auto rewrite = implementation::rewrite_database_config_endpoint(clone_root, clone_endpoint, name,
                                                                  committed->import_result, &*connection);
  // The rewrite was the last user of the credential, so it is dropped at once and not kept until
  // the function returns.
  connection.reset();
  if (!rewrite) return rolled_back(rewrite.error(), "database clone rollback failed");
  struct stat st{};
  // The existence of the cancel file is the signal; its content is not read. This is the last
  // point at which a cancellation still undoes the import, as the receipt then passes to the
  // caller.
  if (cancel_file && ::stat(cancel_file->c_str(), &st) == 0) {
    return rolled_back(VelmoraError::message("account clone cancelled"), "database clone cancellation rollback failed");
  }
  return LocalDatabaseCloneOutcome(clone_outcome::SqlServer{std::move(*rewrite), std::move(receipt)});
}

}  // namespace

Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(implementation::DockerCli& docker,
                                                                   const fs::path& source_root, const fs::path& clone_root,
                                                                   const std::optional<fs::path>& cancel_file) {
  // If no backend can be determined, the SQL Server path runs, and its discovery supplies the
  // reason, including the case of an H2 file that was copied with the project.
  const auto backend = implementation::selected_local_database_backend(source_root);
  if (backend && backend->is_h2()) return duplicate_h2(source_root, clone_root, cancel_file);
  return duplicate_sql_server(docker, source_root, clone_root, cancel_file);
}

// Runs the same steps with the system's docker program; the other overload takes the DockerCli
// from its caller.
Result<LocalDatabaseCloneOutcome> duplicate_local_project_database(const fs::path& source_root,
                                                                   const fs::path& clone_root,
                                                                   const std::optional<fs::path>& cancel_file) {
  implementation::SystemDockerCli docker;
  return duplicate_local_project_database(docker, source_root, clone_root, cancel_file);
}

}  // namespace velmora::project_database_transfer
