/*
 * Undoes a database clone or a failed restore, and guards the local backup files around it. A
 * rollback takes one of two paths: a receipt with an owned container removes the container
 * resources, otherwise a guarded SQL batch drops the one database whose stamp matches the
 * operation token. The failed-restore cleanup picks which names to drop and sends each through
 * that same receipt path. The file helpers check the destination and free space before a backup,
 * and make file removal durable by flushing the parent directory.
 */
#include "project_database_transfer/implementation/rollback_receipts.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "numeric/saturating.hpp"
#include "platform/fs.hpp"
#include "project_database_transfer/implementation/owned_containers.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

// The batch runs from master so that its own session does not hold the database it drops.
// Ownership is checked before SINGLE_USER, so a foreign database keeps its connections, and again
// afterwards, because the stamp could change before access became exclusive. If the second check
// fails, MULTI_USER is restored before the THROW. The name is needed both as a literal for DB_ID
// and as a quoted identifier for the statements.
Result<std::string> build_rollback_query(std::string_view database_name, std::string_view operation_token) {
  TRY(validate_target_database_name(database_name));
  TRY(validate_database_operation_token(operation_token));
  const auto name_literal = quote_sql_literal(database_name);
  const auto name = quote_sql_identifier(database_name);
  const auto property = quote_sql_literal(rollback_stamp_property);
  const auto token = quote_sql_literal(operation_token);
  return fmt::format(
      "SET NOCOUNT ON; USE [master]; IF DB_ID({0}) IS NULL BEGIN SELECT N'VL_DATABASE_ROLLBACK_ABSENT'; RETURN; END; "
      "IF NOT EXISTS (SELECT 1 FROM {1}.sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = {2} AND "
      "CONVERT(nvarchar(128), value) = {3}) BEGIN SELECT N'VL_DATABASE_ROLLBACK_NOT_OWNED'; RETURN; END; ALTER "
      "DATABASE {1} SET SINGLE_USER WITH ROLLBACK IMMEDIATE; IF NOT EXISTS (SELECT 1 FROM {1}.sys.extended_properties "
      "WHERE class = 0 AND major_id = 0 AND name = {2} AND CONVERT(nvarchar(128), value) = {3}) BEGIN ALTER DATABASE "
      "{1} SET MULTI_USER; ;THROW 51000, 'database rollback ownership changed', 1; END; DROP DATABASE {1}; SELECT "
      "N'VL_DATABASE_ROLLBACK_DROPPED';",
      name_literal, name, property, token);
}

Status rollback_database_with_receipt(DockerCli& docker, const LocalDatabaseCloneRollbackReceipt& receipt) {
  TRY(validate_target_database_name(receipt.database_name));
  TRY(validate_database_operation_token(receipt.operation_token));
  const auto& id = receipt.container_id;
  // Accepts 1 to 128 hex digits in either case, so "3fA9" passes and "sql-1" fails at 's'. The
  // owned-container path below then applies its stricter identity check.
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return VelmoraError::message("database rollback receipt is invalid");
  }
  if (receipt.owned_container) {
    const auto& [volume, provisioning_token] = *receipt.owned_container;
    TRY(validate_full_container_identity(id));
    TRY(validate_sql_server_resource_name(volume));
    TRY(validate_sql_server_operation_token(provisioning_token));
    return remove_owned_sql_server_resources(docker, id, volume, provisioning_token);
  }
  const auto query = TRY(build_rollback_query(receipt.database_name, receipt.operation_token));
  const auto output = TRY(run_sqlcmd(docker, {id, receipt.port}, query));
  // All three markers count as success: the database is gone, was never there, or lacks this token
  // and is left alone. Output with none of them is reported as unverified rather than assumed to
  // be done.
  for (const auto marker :
       {"VL_DATABASE_ROLLBACK_ABSENT", "VL_DATABASE_ROLLBACK_NOT_OWNED", "VL_DATABASE_ROLLBACK_DROPPED"}) {
    if (output_has_marker(output, marker)) return ok();
  }
  return VelmoraError::message("database rollback could not be verified");
}

// Without a stamp there is nothing this operation can prove it owns, so nothing is dropped.
Status cleanup_failed_database_restore(DockerCli& docker, const RestoreOwnershipState& state, bool stamped,
                                       bool commit_attempted, const SqlServerContainer& container,
                                       std::string_view operation_token) {
  if (!stamped) return ok();
  const auto drop = [&](const std::string& name) {
    return rollback_database_with_receipt(
        docker, LocalDatabaseCloneRollbackReceipt::for_database(container, name, std::string(operation_token)));
  };
  // Before a commit attempt the database can only be under the staging name; after a confirmed
  // commit it is under the target name. An attempt with no confirmation leaves both possible, so
  // both names are tried below, and the token check skips a database that is not ours.
  if (!commit_attempted || state.committed) return drop(state.committed ? state.target_name : state.staging_name);
  // Both drops run even if the first fails, and two failures are joined into one message with "; "
  // between them.
  const bool staging_failed = !drop(state.staging_name);
  const bool target_failed = !drop(state.target_name);
  if (!staging_failed && !target_failed) return ok();
  std::string text;
  if (staging_failed) text = "database staging rollback failed";
  if (target_failed) text += std::string(text.empty() ? "" : "; ") + "database target rollback failed";
  return VelmoraError::message(std::move(text));
}

// A bare name such as "db.bak" has an empty parent and is refused, as is a path ending in a slash.
Status ensure_new_private_artifact_path(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return VelmoraError::message("database backup destination is invalid");
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return VelmoraError::message("database backup destination is invalid");
    return IoError::last();
  }
  if (!S_ISDIR(st.st_mode)) return VelmoraError::message("database backup destination is invalid");
  // lstat does not follow links, so a dangling symlink also counts as existing. Only ENOENT means
  // the name is free; other errors are returned.
  if (::lstat(path.c_str(), &st) == 0) return VelmoraError::message("database backup destination already exists");
  if (errno == ENOENT) return ok();
  return IoError::last();
}

std::optional<std::uint64_t> local_available_bytes(const std::filesystem::path& directory) {
  struct statvfs vfs{};
  if (::statvfs(directory.c_str(), &vfs) != 0) return std::nullopt;
  // Blocks available to unprivileged users times the fragment size: 1,000,000 blocks of 4096 bytes
  // give 4,096,000,000.
  return numeric::saturating_mul(vfs.f_bavail, vfs.f_frsize);
}

Status ensure_local_artifact_space(const std::filesystem::path& path, std::uint64_t required) {
  const auto parent = path.parent_path();
  if (parent.empty()) return VelmoraError::message("database backup destination is invalid");
  const auto available = local_available_bytes(parent);
  if (!available) return VelmoraError::message("database backup free space could not be determined");
  // A margin of 1,073,741,824 bytes is kept on top, so 5,000,000,000 required needs 6,073,741,824
  // free. Saturation keeps a huge requirement from wrapping to a small sum that would pass.
  if (*available < numeric::saturating_add(required, 1'073'741'824)) {
    return VelmoraError::message("insufficient free space for database backup");
  }
  return ok();
}

// A created or removed directory entry can be lost in a crash until the directory itself is
// flushed.
Status sync_parent_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return VelmoraError::message("database export recovery path is invalid");
  const int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return IoError::last();
  platform::UniqueFd fd(raw);
  return platform::flush_to_storage(fd.get());
}

Status remove_owned_local_file_and_sync_parent(const std::filesystem::path& path) {
  // A file that is already missing is accepted and the directory still flushed, so a retry can
  // finish an earlier attempt. Ownership is not checked here; the caller must be sure of it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return sync_parent_directory(path);
}

// Device and inode catch a file replaced under the same name; size and nanosecond modification
// time catch a rewrite in place. Contents are not read.
Result<bool> same_file_metadata(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace velmora::project_database_transfer::implementation
