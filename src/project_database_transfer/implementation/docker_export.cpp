/*
 * Exports a SQL Server database from its container into a private local file, and keeps a journal
 * beside the destination that names the container file to remove if the run is cut short. An
 * export finds the endpoint and its one matching container, checks size and space, writes the
 * journal, runs BACKUP inside the container and streams the file out while hashing it. The journal
 * has to be stored before the container file can exist and may go only after that file is gone,
 * because recover_stale_export knows leftovers by nothing else.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "json/parse.hpp"
#include "numeric/saturating.hpp"
#include "platform/fs.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

namespace fs = std::filesystem;

// Cancellation is looked at between reads, so this also bounds how much is copied before a request
// is noticed.
constexpr std::size_t export_chunk_bytes = 1'048'576;
// Serves both to build the path and to check it, so changing it makes journals already on disk
// fail validation. It lies in the directory whose free space is measured before the backup.
constexpr std::string_view export_path_prefix = "/var/opt/mssql/data/vl-mssql-";

// Narrower than validate_full_container_identity, which also takes upper case. What passes here
// goes into the journal without escaping.
bool is_lower_hex_identity(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

// An absent file counts as removed, so cleanup steps may overlap.
Status remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return ok();
}

}  // namespace

std::string serialize_database_export_recovery_journal(const DatabaseExportRecoveryJournal& journal) {
  // The three texts are checked to hold only letters, digits and path characters before this.
  return R"({"schema_version":")" + journal.schema_version + R"(","container_id":")" + journal.container_id +
         R"(","container_path":")" + journal.container_path + R"("})";
}

// Checks the shape alone: at most 1024 bytes, the limit the writer also keeps, and three known
// keys with string values in any order. Whether version, identity and path are acceptable is left
// to recover_stale_export.
Result<DatabaseExportRecoveryJournal> parse_database_export_recovery_journal(std::string_view bytes) {
  const auto invalid = [] { return VelmoraError::message("database export recovery journal is invalid"); };
  if (bytes.empty() || bytes.size() > 1024) return invalid();
  auto value = json::parse(bytes);
  if (!value || !value->is_object() || value->members().size() != 3) return invalid();
  DatabaseExportRecoveryJournal journal;
  for (const auto& member : value->members()) {
    if (member.value.kind() != json::Value::Kind::string) return invalid();
    if (member.key == "schema_version") {
      journal.schema_version = member.value.string();
    } else if (member.key == "container_id") {
      journal.container_id = member.value.string();
    } else if (member.key == "container_path") {
      journal.container_path = member.value.string();
    } else {
      return invalid();
    }
  }
  // Duplicates are refused by the reader, so three members are the three keys.
  return journal;
}

Status validate_database_export_container_path(std::string_view path) {
  const auto invalid = [] { return VelmoraError::message("database export recovery container path is invalid"); };
  if (!path.starts_with(export_path_prefix)) return invalid();
  const auto rest = path.substr(export_path_prefix.size());
  // 24 characters are the 20 of the token and the four of ".bak". With letters and digits alone in
  // the token there can be no slash or "..", so a path read from a journal cannot point rm outside
  // the data directory.
  if (rest.size() != 24 || !rest.ends_with(".bak") || !is_ascii_alnum_text(rest.substr(0, 20))) return invalid();
  return ok();
}

// The journal lies next to the destination under a hidden name: "shop.bak" gives
// ".shop.bak.velmora-container-recovery.json". The same destination gives the same journal path,
// so a leftover can be found again.
Result<fs::path> database_export_journal_path(const fs::path& destination) {
  const auto invalid = [] { return VelmoraError::message("database export recovery path is invalid"); };
  const auto parent = destination.parent_path();
  // A bare file name has an empty parent and is refused, so the caller has to pass a directory as
  // well.
  if (parent.empty() || !destination.has_filename()) return invalid();
  const std::string name = destination.filename().native();
  if (!text::is_valid_utf8(name)) return invalid();
  // The clone artifact has a journal name of its own and skips the character rules below.
  if (name == clone_artifact_file_name) return parent / std::string(clone_artifact_journal_name);
  if (name.empty() || name.size() > 128 || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
      })) {
    return invalid();
  }
  return parent / ("." + name + ".velmora-container-recovery.json");
}

Status write_database_export_recovery_journal(const fs::path& path, const DatabaseExportRecoveryJournal& journal) {
  const std::string bytes = serialize_database_export_recovery_journal(journal);
  if (bytes.empty() || bytes.size() > 1024) return VelmoraError::message("database export recovery journal is invalid");
  // O_EXCL refuses a journal that already exists, since it may still name a container file that
  // needs removing. It also means that the cleanup below deletes only a file made by this call.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return IoError::last();
  platform::UniqueFd fd(raw);
  const auto steps = [&]() -> Status {
    TRY(write_fully(fd.get(), bytes));
    TRY(platform::flush_to_storage(fd.get()));
    // The umask can take bits away from the mode given to open, so the exact mode is set here
    // before it is checked.
    if (::fchmod(fd.get(), 0600) != 0) return IoError::last();
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return IoError::last();
    // Asks the open descriptor, not the path, so the answer is about the file just written. A link
    // count of 1 means it has no second name.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
      return VelmoraError::message("database export recovery journal is not private");
    }
    // Flushing the file does not cover its directory entry; a crash could otherwise lose the name
    // and with it the way to the container file.
    return sync_parent_directory(path);
  };
  auto outcome = steps();
  if (!outcome) {
    fd.reset();
    (void)::unlink(path.c_str());
  }
  return outcome;
}

Result<bool> database_exists_in_container(DockerCli& docker, const SqlServerContainer& container,
                                          std::string_view name) {
  // DB_ID gives NULL for an unknown name, which the query turns into 0. Output without a line
  // reading 1 counts as absent.
  const auto output = TRY(run_sqlcmd(
      docker, container, "SET NOCOUNT ON; SELECT CASE WHEN DB_ID(" + quote_sql_literal(name) + ") IS NULL THEN 0 ELSE 1 END"));
  for (const auto line : output_lines(output)) {
    if (text::trim(line) == "1") return true;
  }
  return false;
}

// Gives an empty optional when docker, the connection or the database is not there, so the caller
// can report an unavailable source instead of a failure. Cancellation is the case that comes back
// as an error.
Result<std::optional<SqlServerContainer>> DockerSqlServerDatabaseTransferProvider::discover_available_source_container(
    const SqlServerEndpoint& endpoint) {
  TRY(ensure_not_cancelled());
  auto containers = discover_sql_server_containers(docker_);
  if (!containers) return std::optional<SqlServerContainer>();
  std::vector<SqlServerContainer> matching;
  for (const auto& container : *containers) {
    if (container.port == endpoint.port) matching.push_back(container);
  }
  // Two containers with the same port are as useless as none, because nothing here tells which one
  // holds the database.
  if (matching.size() != 1) return std::optional<SqlServerContainer>();
  const auto& container = matching.front();
  if (!run_sqlcmd(docker_, container, "SET NOCOUNT ON; SELECT 1")) {
    // A query may fail because the run was cancelled, so that is asked first and not reported as
    // an unavailable database.
    TRY(ensure_not_cancelled());
    return std::optional<SqlServerContainer>();
  }
  TRY(ensure_not_cancelled());
  const auto exists = database_exists_in_container(docker_, container, endpoint.database);
  if (!exists) {
    TRY(ensure_not_cancelled());
    return std::optional<SqlServerContainer>();
  }
  if (!*exists) return std::optional<SqlServerContainer>();
  TRY(ensure_not_cancelled());
  return std::optional<SqlServerContainer>(container);
}

Result<DatabaseTransferFilePlan> DockerSqlServerDatabaseTransferProvider::export_artifact_to_file(
    const fs::path& source_project_root, const fs::path& destination) {
  TRY(ensure_not_cancelled());
  const auto discovery = TRY(discover_local_sql_server_endpoint(source_project_root));
  // The three unusable discovery cases become plans with a reason, not errors; std::get below
  // relies on all of them having returned.
  if (std::holds_alternative<endpoint_discovery::Missing>(discovery)) {
    return DatabaseTransferFilePlan(transfer_plan::Unavailable{"Local SQL Server database configuration is missing"});
  }
  if (std::holds_alternative<endpoint_discovery::Ambiguous>(discovery)) {
    return DatabaseTransferFilePlan(transfer_plan::Unavailable{"Local SQL Server database configuration is ambiguous"});
  }
  if (std::holds_alternative<endpoint_discovery::Unsupported>(discovery)) {
    return DatabaseTransferFilePlan(
        transfer_plan::Unavailable{"Local SQL Server database configuration is unsupported"});
  }
  const auto& endpoint = std::get<endpoint_discovery::Found>(discovery).endpoint;
  const auto container = TRY(discover_available_source_container(endpoint));
  if (!container) return DatabaseTransferFilePlan(transfer_plan::Unavailable{"Local SQL Server database is unavailable"});
  auto exported = TRY(export_sql_server_backup_to_file(endpoint.database, *container, destination));
  return DatabaseTransferFilePlan(transfer_plan::Artifact{std::move(exported)});
}

// Failures before the journal is written return at once, as nothing has been created yet. After
// that the work runs inside body, whose result is held back until the container file, the journal
// and the destination have been dealt with, so an early return in there cannot skip the cleanup.
Result<DatabaseArtifactFileExport> DockerSqlServerDatabaseTransferProvider::export_sql_server_backup_to_file(
    std::string_view database, const SqlServerContainer& container, const fs::path& destination) {
  TRY(ensure_not_cancelled());
  // The size column counts pages of 8 KiB, so 1000 pages give 8192000 bytes. Converting to bigint
  // keeps the sum from overflowing int, and COALESCE turns a missing database into 0.
  const auto size_output = TRY(run_sqlcmd(docker_, container,
                                          "SET NOCOUNT ON; SELECT COALESCE(SUM(CONVERT(bigint, size)) * 8192, 0) FROM "
                                          "sys.master_files WHERE database_id = DB_ID(" +
                                              quote_sql_literal(database) + ")"));
  std::optional<std::uint64_t> size;
  for (const auto line : output_lines(size_output)) {
    const auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    size = text::parse_decimal<std::uint64_t>(trimmed, text::PlusSign::accepted);
    if (size) break;
  }
  if (!size) return VelmoraError::message("database size could not be determined");
  // Asks for twice the database size plus 1 GiB: 8192000 bytes need 16384000 + 1073741824 =
  // 1090125824. Saturating arithmetic makes an enormous size demand the maximum instead of
  // wrapping round to a small number.
  TRY(ensure_container_available_space(docker_, container,
                                       numeric::saturating_add(numeric::saturating_mul(2, *size), 1'073'741'824)));
  const std::string token = TRY(random_token(20));
  const std::string container_path = std::string(export_path_prefix) + token + ".bak";
  const std::string artifact_name = "mssql-" + token + ".bak";
  // Looked at early to fail before anything is created, and again after the backup, which may have
  // taken long enough for the path to change.
  TRY(ensure_new_private_artifact_path(destination));
  // Recovery may run much later, so the journal gets the full identity instead of the short one
  // from docker ps.
  const std::string full_identity = TRY(resolve_full_container_identity(docker_, container.id));
  if (!is_lower_hex_identity(full_identity)) {
    return VelmoraError::message("database export recovery container identity is invalid");
  }
  // The same test that recovery applies, so no journal is written that recovery would refuse for
  // its path.
  TRY(validate_database_export_container_path(container_path));
  const fs::path journal_path = TRY(database_export_journal_path(destination));
  TRY(write_database_export_recovery_journal(
      journal_path, {std::string(export_journal_schema), full_identity, container_path}));

  // Tells the final cleanup that the file belongs to this run. Without it, a file that O_EXCL
  // refused to overwrite would be deleted.
  bool destination_created = false;
  bool destination_removed = false;
  const auto body = [&]() -> Result<DatabaseArtifactFileExport> {
    // COPY_ONLY leaves the database's own differential backup chain alone, and CHECKSUM has the
    // server verify pages as it writes them.
    TRY(run_sqlcmd(docker_, container,
                   "BACKUP DATABASE " + quote_sql_identifier(database) + " TO DISK = " +
                       quote_sql_literal(container_path) + " WITH COPY_ONLY, INIT, COMPRESSION, CHECKSUM"));
    TRY(ensure_not_cancelled());
    const std::uint64_t container_size = TRY(container_file_size(docker_, container, container_path));
    if (container_size == 0) return VelmoraError::message("database backup artifact is empty");
    TRY(ensure_local_artifact_space(destination, container_size));
    TRY(ensure_new_private_artifact_path(destination));
    const int raw = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return IoError::last();
    platform::UniqueFd out(raw);
    destination_created = true;
    // Marks the file as removed even if unlink fails, so the failure is reported by the step at
    // hand and not tried again in the final cleanup.
    const auto remove_destination = [&] {
      out.reset();
      destination_removed = true;
      return remove_file_if_present(destination);
    };
    if (::fchmod(out.get(), 0600) != 0) {
      // Taken before the cleanup, whose own calls may overwrite errno.
      const VelmoraError error = IoError::last();
      return finish_with_cleanup<DatabaseArtifactFileExport>(
          error, {{remove_destination(), "database backup copy cleanup failed"}});
    }
    // docker exec without a terminal passes the bytes through unchanged, which the size comparison
    // and the digest depend on.
    auto started = docker_.start({"exec", container.id, "/bin/cat", container_path}, false, true);
    if (!started) {
      return finish_with_cleanup<DatabaseArtifactFileExport>(
          VelmoraError::message("Docker is unavailable"), {{remove_destination(), "database backup copy cleanup failed"}});
    }
    auto& child = **started;
    if (!child.has_output()) {
      (void)child.kill();
      const auto reaped = child.wait();
      Status waited = reaped ? ok() : Status(reaped.error());
      return finish_with_cleanup<DatabaseArtifactFileExport>(
          VelmoraError::message("database backup copy failed"),
          {{waited, "database backup copy process cleanup failed"},
           {remove_destination(), "database backup copy cleanup failed"}});
    }
    digest::Sha256Hasher hasher;
    std::uint64_t copied = 0;
    std::string digest_hex;
    const auto copy_loop = [&]() -> Status {
      std::vector<char> buffer(export_chunk_bytes, 0);
      for (;;) {
        TRY(ensure_not_cancelled());
        const std::size_t got = TRY(child.read_output(buffer));
        if (got == 0) {
          // Reached at the end of the output; the data is flushed before the digest exists, so a
          // digest stands for a file already on storage.
          TRY(platform::flush_to_storage(out.get()));
          TRY(ensure_not_cancelled());
          digest_hex = digest::to_hex(hasher.finish());
          return ok();
        }
        const std::string_view chunk(buffer.data(), got);
        TRY(write_fully(out.get(), chunk));
        hasher.update(chunk);
        copied = numeric::saturating_add(copied, got);
      }
    };
    Status looped = copy_loop();
    // A cat still writing into a pipe that nobody reads would block, and the wait below with it.
    if (!looped) (void)child.kill();
    // The end of the output looks the same whether cat finished or died halfway, so the exit
    // status has to confirm a copy that seemed complete.
    const auto waited = child.wait();
    Status copy_outcome = looped;
    if (looped && (!waited || *waited != 0)) copy_outcome = VelmoraError::message("database backup copy failed");
    if (!copy_outcome) {
      Status wait_step = waited.has_value() ? ok() : Status(waited.error());
      return finish_with_cleanup<DatabaseArtifactFileExport>(
          copy_outcome.error(), {{wait_step, "database backup copy process cleanup failed"},
                                 {remove_destination(), "database backup copy cleanup failed"}});
    }
    out.reset();
    if (copied == 0) return VelmoraError::message("database backup artifact is empty");
    // Catches a copy that differs in length although cat reported success. These two returns leave
    // the destination to the final cleanup.
    if (copied != container_size) return VelmoraError::message("database backup artifact size mismatch");
    return DatabaseArtifactFileExport{artifact_name, std::string(mssql_backup_format), destination, digest_hex, copied};
  };
  auto result = body();
  // Final cleanup: the container file, then (only once it is gone) the journal, then a destination
  // that a late failure left behind.
  Status container_removal = remove_container_file(docker_, container, container_path);
  Status journal_removal = ok();
  if (container_removal) journal_removal = remove_owned_local_file_and_sync_parent(journal_path);
  Status destination_removal = ok();
  const bool cleanup_failed = !container_removal || !journal_removal;
  // Even a complete copy is removed when the container file or the journal could not be, so a
  // failed export leaves no artifact that looks finished.
  if ((!result || cleanup_failed) && destination_created && !destination_removed) {
    destination_removal = remove_file_if_present(destination);
  }
  return finish_with_cleanup(std::move(result), {{container_removal, "database container backup cleanup failed"},
                                                 {journal_removal, "database backup recovery journal cleanup failed"},
                                                 {destination_removal, "database local backup cleanup failed"}});
}

// Takes the journal's bytes and leaves the journal itself to the caller. Everything read from it
// is validated before it reaches a docker command, and a container file that is already gone still
// counts as success.
Status DockerSqlServerDatabaseTransferProvider::recover_stale_export(std::string_view journal_bytes) {
  TRY(ensure_not_cancelled());
  const auto journal = TRY(parse_database_export_recovery_journal(journal_bytes));
  if (journal.schema_version != export_journal_schema) {
    return VelmoraError::message("database export recovery journal version is unsupported");
  }
  if (!is_lower_hex_identity(journal.container_id)) {
    return VelmoraError::message("database export recovery container identity is invalid");
  }
  TRY(validate_database_export_container_path(journal.container_path));
  // Port 0 is a filler, since the removal addresses the container by its id alone.
  return remove_container_file(docker_, {journal.container_id, 0}, journal.container_path);
}

}  // namespace velmora::project_database_transfer::implementation
