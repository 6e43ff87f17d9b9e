/*
 * Brings a SQL Server backup file from the host into a container and turns it into a new database
 * under a requested name. The backup is streamed in, its file list is parsed to plan the restore,
 * and the data is restored under a random staging name, stamped with a token and only then renamed
 * to the target. A failure in the restore steps goes through a cleanup call that learns how far
 * the work got. On success a receipt with the token comes back, and retain_committed_restore must
 * store it before rollback_import or take_target_connection can use it. Those three share the
 * single receipt slot under one mutex.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "numeric/saturating.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

namespace fs = std::filesystem;

// Added to the backup size before the copy and to the total of the listed files before the
// restore. A 500 MiB backup therefore asks for 1524 MiB.
constexpr std::uint64_t import_headroom_bytes = 1'073'741'824;

// A line's fields split at "|" and trimmed.
std::vector<std::string_view> import_list_fields(std::string_view line) {
  // The result has at least one element, even for an empty line, and empty fields are kept so
  // column positions hold: "a||b" gives "a", "" and "b".
  std::vector<std::string_view> fields;
  for (;;) {
    const auto bar = line.find('|');
    fields.push_back(text::trim(line.substr(0, bar)));
    if (bar == std::string_view::npos) return fields;
    line.remove_prefix(bar + 1);
  }
}

}  // namespace

// Column 0 is the logical name and column 2 the type, so "Shop|C:\shop.mdf|D|PRIMARY|8388608"
// yields {"Shop", 'D'}. Heading and separator rows drop out because their third field starts with
// neither D nor L. At least one data file is required, so a successful result is never empty.
Result<std::vector<RestoreFileEntry>> parse_restore_file_list(std::string_view output) {
  std::vector<RestoreFileEntry> entries;
  bool data = false;
  for (const auto line : output_lines(output)) {
    const auto fields = import_list_fields(line);
    if (fields.size() < 3 || fields[0].empty() || fields[2].empty()) continue;
    const char type = fields[2].front();
    if (type != 'D' && type != 'L') continue;
    entries.push_back({std::string(fields[0]), type});
    data = data || type == 'D';
  }
  if (!data) return VelmoraError::message("database backup file list is invalid");
  return entries;
}

// Sums column 4 over the data and log rows; two rows of 8388608 give 16777216. A size that does
// not parse fails the whole list instead of being skipped, since a partial sum would understate
// the space needed.
Result<std::uint64_t> restore_file_list_size_bytes(std::string_view output) {
  std::uint64_t total = 0;
  bool any = false;
  for (const auto line : output_lines(output)) {
    const auto fields = import_list_fields(line);
    if (fields.size() < 5 || (fields[2] != "D" && fields[2] != "L")) continue;
    const auto size = text::parse_decimal<std::uint64_t>(fields[4], text::PlusSign::accepted);
    if (!size) return VelmoraError::message("database backup file list is invalid");
    // Saturation keeps an overflowing sum at the maximum; wrapping would turn it into a small
    // number and weaken the space check.
    total = numeric::saturating_add(total, *size);
    any = true;
  }
  if (!any || total == 0) return VelmoraError::message("database backup file list is invalid");
  return total;
}

// Gives each file a new path built from the database name, so the paths recorded in the backup are
// not reused. For "Shop" with types D, L, D the names are Shop_data_1.mdf, Shop_log_1.ldf and
// Shop_data_2.ndf. The list must not be empty, or WITH would be followed by a bare comma.
std::string build_restore_query(std::string_view database, std::string_view backup_path,
                                const std::vector<RestoreFileEntry>& files) {
  std::string clauses;
  unsigned data_count = 0;
  unsigned log_count = 0;
  for (const auto& file : files) {
    std::string physical = std::string(sql_server_data_directory) + "/" + std::string(database);
    if (file.type == 'D') {
      ++data_count;
      physical += fmt::format("_data_{}.{}", data_count, data_count == 1 ? "mdf" : "ndf");
    } else {
      ++log_count;
      physical += fmt::format("_log_{}.ldf", log_count);
    }
    if (!clauses.empty()) clauses += ", ";
    clauses += "MOVE " + quote_sql_literal(file.logical_name) + " TO " + quote_sql_literal(physical);
  }
  // RECOVERY brings the database online, which the stamp query needs before it can USE it.
  // CHECKSUM makes the server verify the backup's checksums while restoring.
  return "RESTORE DATABASE " + quote_sql_identifier(database) + " FROM DISK = " + quote_sql_literal(backup_path) +
         " WITH " + clauses + ", RECOVERY, CHECKSUM, STATS = 1";
}

// The batch checks that the target is absent, that staging exists and that staging carries this
// operation's token, then renames and checks the outcome again. Each THROW ends the batch, so the
// final marker is selected only when every check has passed.
Result<std::string> build_commit_staging_query(std::string_view staging, std::string_view target,
                                               std::string_view operation_token) {
  TRY(validate_target_database_name(staging));
  TRY(validate_target_database_name(target));
  TRY(validate_database_operation_token(operation_token));
  // Both names go in twice, because DB_ID takes a string literal while ALTER DATABASE takes an
  // identifier: {0} and {5} are the target, {1} and {2} the staging name. Keep the argument order
  // in step with these numbers.
  return fmt::format(
      "SET NOCOUNT ON; USE [master]; IF DB_ID({0}) IS NOT NULL BEGIN ;THROW 51000, 'target database already exists', "
      "1; END; IF DB_ID({1}) IS NULL BEGIN ;THROW 51000, 'staging database is missing', 1; END; IF NOT EXISTS (SELECT "
      "1 FROM {2}.sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = {3} AND CONVERT(nvarchar(128), "
      "value) = {4}) BEGIN ;THROW 51000, 'staging database ownership mismatch', 1; END; ALTER DATABASE {2} MODIFY NAME "
      "= {5}; IF DB_ID({1}) IS NOT NULL OR DB_ID({0}) IS NULL BEGIN ;THROW 51000, 'target database rename failed', 1; "
      "END; IF NOT EXISTS (SELECT 1 FROM {5}.sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = {3} "
      "AND CONVERT(nvarchar(128), value) = {4}) BEGIN ;THROW 51000, 'target database ownership mismatch', 1; END; "
      "SELECT N'{6}';",
      quote_sql_literal(target), quote_sql_literal(staging), quote_sql_identifier(staging),
      quote_sql_literal(rollback_stamp_property), quote_sql_literal(operation_token), quote_sql_identifier(target),
      "VL_TARGET_RENAME_COMMITTED");
}

// Writes the token as an extended property of the database itself (class 0, major_id 0) and reads
// it back before selecting the marker. The update branch matters because a restored backup can
// bring along a property of the same name, and adding it a second time would fail.
Result<std::string> build_ownership_stamp_query(std::string_view database, std::string_view operation_token) {
  TRY(validate_target_database_name(database));
  TRY(validate_database_operation_token(operation_token));
  return fmt::format(
      "SET NOCOUNT ON; USE {0};IF EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 0 AND major_id = 0 AND "
      "name = {1}) EXEC sys.sp_updateextendedproperty @name = {1}, @value = {2}; ELSE EXEC sys.sp_addextendedproperty "
      "@name = {1}, @value = {2}; IF NOT EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 0 AND major_id = "
      "0 AND name = {1} AND CONVERT(nvarchar(128), value) = {2}) BEGIN ;THROW 51000, 'database ownership stamp "
      "failed', 1; END; SELECT N'{3}';",
      quote_sql_identifier(database), quote_sql_literal(rollback_stamp_property), quote_sql_literal(operation_token),
      "VL_DATABASE_OWNERSHIP_STAMPED");
}

Status commit_staging_database(DockerCli& docker, const SqlServerContainer& container, std::string_view staging,
                               std::string_view target, std::string_view operation_token) {
  const auto query = TRY(build_commit_staging_query(staging, target, operation_token));
  const auto output = TRY(run_sqlcmd(docker, container, query));
  // The marker is the batch's last output, so its presence shows that the rename and the checks
  // after it went through.
  if (!output_has_marker(output, "VL_TARGET_RENAME_COMMITTED")) {
    return VelmoraError::message("database target rename could not be verified");
  }
  return ok();
}

// Stops at the first container that has the name; an empty list gives false. The check after the
// loop reports a cancel that arrived during the last probe.
Result<bool> DockerSqlServerDatabaseTransferProvider::database_exists_in_containers(
    const std::vector<SqlServerContainer>& containers, std::string_view name) {
  TRY(validate_target_database_name(name));
  for (const auto& container : containers) {
    TRY(ensure_not_cancelled());
    if (TRY(database_exists_in_container(docker_, container, name))) return true;
  }
  TRY(ensure_not_cancelled());
  return false;
}

Result<CommittedDatabaseRestore> DockerSqlServerDatabaseTransferProvider::restore_backup_to_new_database(
    std::string_view backup_path, const std::vector<RestoreFileEntry>& files, std::string_view target,
    const SqlServerContainer& container, const std::vector<SqlServerContainer>& check) {
  TRY(validate_target_database_name(target));
  TRY(ensure_not_cancelled());
  if (TRY(database_exists_in_containers(check, target))) return VelmoraError::message("target database already exists");
  std::optional<std::string> staging;
  // Only a name already in use leads to another try. A failed token, validation or probe returns
  // at once through TRY.
  for (int attempt = 0; attempt < 8 && !staging; ++attempt) {
    TRY(ensure_not_cancelled());
    std::string candidate = "VL_Stage_" + TRY(random_token(32));
    TRY(validate_target_database_name(candidate));
    if (!TRY(database_exists_in_container(docker_, container, candidate))) staging = std::move(candidate);
  }
  if (!staging) return VelmoraError::message("database staging name is unavailable");
  // Ties the staging database, the commit and the receipt to this one operation; the commit
  // refuses a database stamped with another value.
  const std::string token = TRY(random_token(32));
  RestoreOwnershipState state{*staging, std::string(target), false};
  bool stamped = false;
  bool commit_attempted = false;
  // Wrapped in a lambda so that each early return from TRY lands in the cleanup below instead of
  // leaving the function with a staging database behind.
  const auto steps = [&]() -> Status {
    TRY(run_sqlcmd(docker_, container, build_restore_query(*staging, backup_path, files)));
    TRY(ensure_not_cancelled());
    if (!TRY(database_exists_in_container(docker_, container, *staging))) {
      return VelmoraError::message("database staging restore did not complete");
    }
    const auto stamp = TRY(run_sqlcmd(docker_, container, TRY(build_ownership_stamp_query(*staging, token))));
    if (!output_has_marker(stamp, "VL_DATABASE_OWNERSHIP_STAMPED")) {
      return VelmoraError::message("database ownership stamp could not be verified");
    }
    // Set only once the marker was seen, so cleanup is told whether the token can be expected on
    // the database.
    stamped = true;
    TRY(ensure_not_cancelled());
    // The restore can run for a long time, so the target name is looked up again just before the
    // rename.
    if (TRY(database_exists_in_containers(check, target))) {
      return VelmoraError::message("target database already exists");
    }
    TRY(ensure_not_cancelled());
    // Must be set before the call: the server may complete the rename and the call still fail, for
    // example when its output is lost.
    commit_attempted = true;
    TRY(commit_staging_database(docker_, container, *staging, target, token));
    // Set before the last checks, so that a cancel or a failed lookup after this point is cleaned
    // up as a committed rename.
    state.committed = true;
    TRY(ensure_not_cancelled());
    if (!TRY(database_exists_in_container(docker_, container, target)) ||
        TRY(database_exists_in_container(docker_, container, *staging))) {
      return VelmoraError::message("database target rename could not be verified");
    }
    return ok();
  };
  if (auto done = steps(); !done) {
    // True when the rename was tried but not confirmed, so the database may exist under either
    // name.
    const bool uncertain = commit_attempted && !state.committed;
    Status cleanup = cleanup_failed_database_restore(docker_, state, stamped, commit_attempted, container, token);
    return finish_with_cleanup<CommittedDatabaseRestore>(
        done.error(),
        {{cleanup, uncertain ? "database uncertain rename cleanup failed" : "database restore rollback failed"}});
  }
  CommittedDatabaseRestore committed;
  committed.receipt = LocalDatabaseCloneRollbackReceipt::for_database(container, std::string(target), token);
  committed.import_result = {"Restored", "localhost", container.id, container.port, DatabaseImportStatus::Restored};
  return committed;
}

Result<CommittedDatabaseRestore> DockerSqlServerDatabaseTransferProvider::import_sql_server_backup_from_file(
    const fs::path& backup, std::string_view target, const SqlServerContainer& container,
    const std::vector<SqlServerContainer>& check) {
  TRY(ensure_not_cancelled());
  TRY(validate_target_database_name(target));
  struct stat followed{};
  // stat follows symbolic links and serves here for the size alone; whether the path is itself a
  // regular file is decided by lstat below.
  if (::stat(backup.c_str(), &followed) != 0) return IoError::last();
  const auto size = static_cast<std::uint64_t>(followed.st_size);
  if (size == 0) return VelmoraError::message("database backup artifact is empty");
  // The random part keeps parallel imports from writing to the same file.
  const std::string container_path = "/var/opt/mssql/data/vl-restore-" + TRY(random_token(20)) + ".bak";
  TRY(ensure_container_available_space(docker_, container, numeric::saturating_add(size, import_headroom_bytes)));
  // All work after this point runs inside the lambda, so the container file is removed on success
  // and failure alike.
  const auto import = [&]() -> Result<CommittedDatabaseRestore> {
    struct stat own{};
    if (::lstat(backup.c_str(), &own) != 0) return IoError::last();
    if (!S_ISREG(own.st_mode)) return VelmoraError::message("database backup artifact is invalid");
    // O_NOFOLLOW makes the open fail if the last path component has become a link since the lstat.
    const int raw = ::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return IoError::last();
    platform::UniqueFd source(raw);
    // "vl-copy" becomes $0 and the path $1, so the shell never parses the path as code. The umask
    // leaves a newly created file without group or other permissions.
    auto started = docker_.start(
        {"exec", "-i", container.id, "/bin/sh", "-c", "umask 077; cat > \"$1\"", "vl-copy", container_path}, true, false);
    if (!started) return VelmoraError::message("Docker is unavailable");
    auto& child = **started;
    if (!child.has_input()) {
      (void)child.kill();
      (void)child.wait();
      return VelmoraError::message("database backup copy failed");
    }
    const auto copy_loop = [&]() -> Status {
      std::vector<char> buffer(1'048'576, 0);
      for (;;) {
        TRY(ensure_not_cancelled());
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          return IoError::last();
        }
        if (got == 0) return ensure_not_cancelled();
        TRY(child.write_input(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
      }
    };
    // The status is kept rather than passed to TRY, because the child must still be closed and
    // waited for.
    Status looped = copy_loop();
    // cat ends only at end of input, so waiting before this close would hang.
    child.close_input();
    if (!looped) (void)child.kill();
    const auto waited = child.wait();
    // Reported ahead of the exit status, which after a kill says nothing about the cause.
    if (!looped) return looped.error();
    if (!waited) return waited.error();
    if (*waited != 0) return VelmoraError::message("database backup copy failed");
    TRY(ensure_not_cancelled());
    // Catches a short copy, and also a source whose length changed after the first stat.
    if (TRY(container_file_size(docker_, container, container_path)) != size) {
      return VelmoraError::message("database backup artifact size mismatch");
    }
    const auto list = TRY(run_sqlcmd(docker_, container, "RESTORE FILELISTONLY FROM DISK = " + quote_sql_literal(container_path)));
    const auto files = TRY(parse_restore_file_list(list));
    const auto total = TRY(restore_file_list_size_bytes(list));
    // The restored files can be much larger than the backup, and the copy now takes up space too,
    // so the first check is not enough.
    TRY(ensure_container_available_space(docker_, container, numeric::saturating_add(total, import_headroom_bytes)));
    if (TRY(database_exists_in_containers(check, target))) {
      return VelmoraError::message("target database already exists");
    }
    return restore_backup_to_new_database(container_path, files, target, container, check);
  };
  auto result = import();
  Status removal = remove_container_file(docker_, container, container_path);
  if (!result) {
    return finish_with_cleanup<CommittedDatabaseRestore>(std::move(result),
                                                         {{removal, "database restore artifact cleanup failed"}});
  }
  if (removal) return result;
  // The restore worked but the backup copy could not be removed. The new database is rolled back
  // through its receipt and the import reports an error.
  return finish_with_cleanup<CommittedDatabaseRestore>(
      VelmoraError::message("database restore artifact cleanup failed"),
      {{rollback_database_with_receipt(docker_, result->receipt), "database restore rollback failed"}});
}

// Only one receipt is held at a time. If the slot is taken, the new database is rolled back; its
// receipt is still intact then, as it is moved only in the branch that stores it. The inner scope
// releases the mutex before that Docker work starts.
Result<DatabaseImportResult> DockerSqlServerDatabaseTransferProvider::retain_committed_restore(
    CommittedDatabaseRestore committed) {
  {
    std::lock_guard lock(receipt_mutex_);
    if (!retained_receipt_) {
      retained_receipt_ = std::move(committed.receipt);
      return std::move(committed.import_result);
    }
  }
  return finish_with_cleanup<DatabaseImportResult>(
      VelmoraError::message("database rollback receipt is already retained"),
      {{rollback_database_with_receipt(docker_, committed.receipt), "database import rollback failed"}});
}

Status DockerSqlServerDatabaseTransferProvider::rollback_import(std::string_view database_name,
                                                                const DatabaseImportResult& import_result) {
  // A result without a container or port has nothing here to undo and counts as success.
  if (!import_result.container_id || !import_result.port) return ok();
  std::lock_guard lock(receipt_mutex_);
  if (!retained_receipt_) return VelmoraError::message("database rollback receipt is unavailable");
  const auto& receipt = *retained_receipt_;
  if (receipt.database_name != database_name || receipt.container_id != *import_result.container_id ||
      receipt.port != *import_result.port) {
    return VelmoraError::message("database rollback receipt does not match the import");
  }
  TRY(rollback_database_with_receipt(docker_, receipt));
  // Cleared only after a successful rollback, so a failed one can be tried again with the same
  // receipt.
  retained_receipt_.reset();
  return ok();
}

Result<std::optional<DatabaseTargetConnection>> DockerSqlServerDatabaseTransferProvider::take_target_connection(
    std::string_view database_name, const DatabaseImportResult& import_result) {
  if (!import_result.container_id) return std::optional<DatabaseTargetConnection>();
  std::lock_guard lock(receipt_mutex_);
  if (retained_receipt_) {
    auto& receipt = *retained_receipt_;
    if (receipt.database_name != database_name || receipt.container_id != *import_result.container_id ||
        !import_result.port || receipt.port != *import_result.port) {
      return VelmoraError::message("database target credential does not match the import");
    }
    if (receipt.target_connection) {
      auto connection = std::move(receipt.target_connection);
      // Moving from an optional leaves it engaged, so without this reset a second call would hand
      // out a moved-from connection. The receipt itself stays, and rollback still works
      // afterwards.
      receipt.target_connection.reset();
      return connection;
    }
  }
  return VelmoraError::message("database target credential is unavailable");
}

}  // namespace velmora::project_database_transfer::implementation
