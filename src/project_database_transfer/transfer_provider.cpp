/*
 * Exports a project's local database to an artifact file and imports such an artifact into another
 * project, choosing the H2 or SQL Server route by configured backend or artifact format. H2 copies
 * are done here: the bytes are read in chunks, hashed on the way and compared with the earlier
 * inspection, and an import goes through a stage file that is renamed over the target. SQL Server
 * work is passed to the Docker member, whose committed restore is retained only after the
 * temporary file is gone. Artifacts given as bytes are first written to a private temporary file.
 * The cancel file is checked between steps and chunks, and failures carry their cleanup results
 * along.
 */
#include "project_database_transfer/transfer_provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "database_restore/h2_target.hpp"
#include "digest/sha256_hasher.hpp"
#include "platform/fs.hpp"
#include "platform/temp_root.hpp"
#include "project_database_transfer/implementation/owned_containers.hpp"
#include "project_database_transfer/implementation/staged_restore.hpp"

namespace velmora::project_database_transfer {

namespace {

namespace fs = std::filesystem;
using implementation::CleanupStep;
using implementation::ensure_not_cancelled;
using implementation::finish_with_cleanup;

constexpr std::size_t transfer_chunk_bytes = 1'048'576;

bool is_known_format(std::string_view format) { return format == h2_file_format || format == mssql_backup_format; }

// A format this provider does not know yields an ordinary result with status NotPerformed, not an
// error.
DatabaseImportResult not_available() {
  return {"Not available", std::nullopt, std::nullopt, std::nullopt, DatabaseImportStatus::NotPerformed};
}

// A file that is already gone counts as removed, so cleanup can run without knowing how far the
// failed step got.
Status remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::last();
  return ok();
}

// One write may accept fewer bytes than offered, so the view is shortened by what was taken until
// nothing is left. An interrupted call is repeated with the same bytes.
Status write_all_bytes(int fd, std::string_view bytes) {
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

// O_EXCL makes the open fail if the name exists, even as a symbolic link, so an existing file is
// never truncated or reused. Mode 0600 keeps the contents from other users.
Result<platform::UniqueFd> create_private_new_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::last();
  return platform::UniqueFd(fd);
}

// Writes `bytes` into a new private temporary file in 1 MiB chunks, checking cancellation.
Result<fs::path> write_temporary_artifact(std::string_view prefix, std::string_view suffix, std::string_view bytes,
                                          const std::optional<fs::path>& cancel_file) {
  const fs::path path = platform::temporary_directory() / (std::string(prefix) + TRY(random_token(20)) + std::string(suffix));
  const auto steps = [&]() -> Status {
    auto fd = TRY(create_private_new_file(path));
    // 2,500,000 bytes go out as two pieces of 1,048,576 and one of 402,848, because substr
    // shortens the last one. Cancellation is checked before each piece; empty input writes nothing
    // and leaves an empty file.
    for (std::size_t at = 0; at < bytes.size(); at += transfer_chunk_bytes) {
      TRY(ensure_not_cancelled(cancel_file));
      TRY(write_all_bytes(fd.get(), bytes.substr(at, transfer_chunk_bytes)));
    }
    TRY(platform::flush_to_storage(fd.get()));
    // The last check comes after the flush, which can take long; a cancellation seen here still
    // removes the file below.
    return ensure_not_cancelled(cancel_file);
  };
  if (auto written = steps(); !written) {
    return finish_with_cleanup<fs::path>(written.error(),
                                         {{remove_if_present(path), "database local artifact cleanup failed"}});
  }
  return path;
}

Result<struct stat> lstat_path(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

Result<struct stat> fstat_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

}  // namespace

// The stage sits in the target's own directory so that the later rename stays within one file
// system and can replace the target in one step. The caller owns both the returned descriptor and
// the file, and must rename or remove it.
Result<std::pair<fs::path, platform::UniqueFd>> reserve_h2_transfer_stage(const fs::path& target_database_path) {
  const auto parent = target_database_path.parent_path();
  if (parent.empty()) return VelmoraError::message("H2 clone target parent is invalid");
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path stage = parent / (".velmora-h2-transfer-" + TRY(random_token(24)) + ".tmp");
    const int fd = ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{stage, platform::UniqueFd(fd)};
    // Only a name collision is worth a new random name; another error, such as a missing
    // directory, would repeat on all 16 attempts.
    if (errno != EEXIST) return IoError::last();
  }
  return VelmoraError::message("H2 clone staging file could not be reserved");
}

Result<DatabaseTransferFilePlan> export_h2_database_to_file(const fs::path& source_project_root,
                                                            const fs::path& destination,
                                                            const std::optional<fs::path>& cancel_file) {
  auto inspected = database_restore::inspect_supported_h2_database(source_project_root, "local");
  // A project without a usable H2 database gives an Unavailable plan rather than an error, while
  // failures from here on are errors.
  if (!inspected) return DatabaseTransferFilePlan(transfer_plan::Unavailable{"Local H2 database is unavailable"});
  const auto& database = *inspected;
  const auto& target = database.target;
  TRY(ensure_not_cancelled(cancel_file));
  TRY(database_restore::revalidate_supported_h2_database(database, "before clone snapshot"));
  TRY(implementation::ensure_new_private_artifact_path(destination));
  TRY(implementation::ensure_local_artifact_space(destination, target.identity.size));
  // This lstat result is the reference for the whole copy: the opened descriptor is compared with
  // it before reading and the path again after reading. Its size must also equal the size found by
  // the inspection.
  const auto before = TRY(lstat_path(target.path));
  const auto changed_before = [] { return VelmoraError::message("H2 database changed before clone snapshot"); };
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != target.identity.size) return changed_before();
  auto source = TRY(implementation::open_local_restore_source_nofollow(target.path));
  // Comparing the open descriptor with the earlier lstat catches a file swapped in between the two
  // calls.
  if (!TRY(implementation::same_file_metadata(TRY(fstat_fd(source.get())), before))) return changed_before();
  // Created outside the copy lambda, so a failure to create returns at once and the cleanup below
  // cannot delete a file that this call did not make.
  auto out = TRY(create_private_new_file(destination));
  const auto copy = [&]() -> Result<std::pair<std::uint64_t, std::string>> {
    // The mode given to open is reduced by the process umask; fchmod sets exactly 0600.
    if (::fchmod(out.get(), 0600) != 0) return IoError::last();
    std::vector<char> buffer(transfer_chunk_bytes, 0);
    digest::Sha256Hasher hasher;
    std::uint64_t total = 0;
    const auto changed_during = [] { return VelmoraError::message("H2 database changed during clone snapshot"); };
    for (;;) {
      TRY(ensure_not_cancelled(cancel_file));
      const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (got == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      TRY(write_all_bytes(out.get(), chunk));
      hasher.update(chunk);
      // Tested before the addition because an unsigned sum would wrap to a small number and pass
      // the size test below.
      if (total > UINT64_MAX - chunk.size()) return VelmoraError::message("H2 database snapshot size is invalid");
      total += chunk.size();
      // Stops as soon as the source has grown past the inspected size, instead of following a file
      // that is still being appended to. A source that shrank is caught by the equality test after
      // the loop.
      if (total > target.identity.size) return changed_during();
    }
    TRY(platform::flush_to_storage(out.get()));
    TRY(ensure_not_cancelled(cancel_file));
    // The path is examined again only after the last read, so a replacement or change made while
    // copying is noticed. The digest comparison that follows ties the bytes actually written to
    // the ones inspected.
    if (total != target.identity.size || !TRY(implementation::same_file_metadata(TRY(lstat_path(target.path)), before))) {
      return changed_during();
    }
    std::string digest_hex = digest::to_hex(hasher.finish());
    if (digest_hex != target.sha256) return VelmoraError::message("H2 database snapshot digest verification failed");
    // A final check of the live database; if it fails, the finished copy is discarded like a
    // partial one.
    TRY(database_restore::revalidate_supported_h2_database(database, "after clone snapshot"));
    return std::pair{total, std::move(digest_hex)};
  };
  auto copied = copy();
  // The descriptor is given up before the result is looked at, so the file is no longer held open
  // when it is removed or handed on.
  out.reset();
  if (!copied) {
    return finish_with_cleanup<DatabaseTransferFilePlan>(
        copied.error(), {{remove_if_present(destination), "H2 database snapshot cleanup failed"}});
  }
  // The pair holds size then digest, while the artifact record takes digest then size, hence
  // second before first. The artifact name is random and keeps only the storage suffix of the
  // source.
  return DatabaseTransferFilePlan(transfer_plan::Artifact{{"h2-" + TRY(random_token(20)) + target.storage_suffix,
                                                           std::string(h2_file_format), destination, copied->second,
                                                           copied->first}});
}

// Replaces the target project's existing H2 file: the project must already have a supported
// database, whose path and suffix decide where the artifact goes. Until the rename the target is
// only read, so an earlier failure leaves it as it was.
Result<DatabaseImportResult> import_h2_database_from_file(const fs::path& artifact_path,
                                                          const fs::path& target_project_root,
                                                          const std::optional<fs::path>& cancel_file) {
  TRY(ensure_not_cancelled(cancel_file));
  const auto database = TRY(database_restore::inspect_supported_h2_database(target_project_root, "local"));
  struct stat artifact{};
  // lstat does not follow links, so a symbolic link is rejected along with directories and empty
  // files.
  if (::lstat(artifact_path.c_str(), &artifact) != 0 || !S_ISREG(artifact.st_mode) || artifact.st_size == 0) {
    return VelmoraError::message("H2 database artifact is invalid");
  }
  // This first pass fixes the expected digest. The copy hashes the bytes again as it writes them,
  // and the inspection after the rename must report the same value.
  const std::string digest_hex = TRY(implementation::sha256_regular_file_stable(artifact_path, artifact));
  const auto size = static_cast<std::uint64_t>(artifact.st_size);
  const auto parent = database.target.path.parent_path();
  if (parent.empty()) return VelmoraError::message("H2 clone target parent is invalid");
  // Space is measured in the target's directory, because the stage and the old database exist side
  // by side until the rename.
  const auto available = implementation::local_available_bytes(parent);
  if (!available) return VelmoraError::message("H2 clone free space could not be determined");
  if (*available < size) return VelmoraError::message("insufficient free space for H2 database clone");
  auto [stage_path, stage] = TRY(reserve_h2_transfer_stage(database.target.path));
  const auto copy = [&]() -> Status {
    if (::fchmod(stage.get(), 0600) != 0) return IoError::last();
    auto source = TRY(implementation::open_local_restore_source_nofollow(artifact_path));
    if (!TRY(implementation::same_file_metadata(TRY(fstat_fd(source.get())), artifact))) {
      return VelmoraError::message("H2 database artifact changed before import");
    }
    const auto changed = [] { return VelmoraError::message("H2 database artifact changed during import"); };
    std::vector<char> buffer(transfer_chunk_bytes, 0);
    digest::Sha256Hasher hasher;
    std::uint64_t total = 0;
    for (;;) {
      TRY(ensure_not_cancelled(cancel_file));
      const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (got == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      TRY(write_all_bytes(stage.get(), chunk));
      hasher.update(chunk);
      if (total > UINT64_MAX - chunk.size()) return VelmoraError::message("H2 database artifact size is invalid");
      total += chunk.size();
      if (total > size) return changed();
    }
    TRY(platform::flush_to_storage(stage.get()));
    // The conditions run from left to right, so the digest is finished only when the size and
    // metadata already match.
    if (total != size || !TRY(implementation::same_file_metadata(TRY(lstat_path(artifact_path)), artifact)) ||
        digest::to_hex(hasher.finish()) != digest_hex) {
      return changed();
    }
    // The target is checked again as late as possible, after the slow copy, so that a database
    // changed in the meantime is not overwritten.
    TRY(database_restore::revalidate_supported_h2_database(database, "before clone import"));
    return ensure_not_cancelled(cancel_file);
  };
  if (auto copied = copy(); !copied) {
    stage.reset();
    return finish_with_cleanup<DatabaseImportResult>(copied.error(),
                                                     {{remove_if_present(stage_path), "H2 clone staging cleanup failed"}});
  }
  stage.reset();
  const auto commit = [&]() -> Status {
    // rename replaces the old database in one step: a reader opening the path finds either the old
    // file or the complete new one.
    if (::rename(stage_path.c_str(), database.target.path.c_str()) != 0) return IoError::last();
    // Syncing the directory makes the new name durable; the earlier flush covered only the file's
    // contents.
    TRY(implementation::sync_parent_directory(database.target.path));
    const auto after = TRY(database_restore::inspect_supported_h2_database(target_project_root, "local"));
    if (after.target.sha256 != digest_hex || after.target.identity.size != size ||
        after.target.storage_suffix != database.target.storage_suffix) {
      return VelmoraError::message("H2 database clone commit verification failed");
    }
    return ok();
  };
  if (auto committed = commit(); !committed) {
    struct stat st{};
    // Tells the two kinds of failure apart. If the rename did not happen the stage still exists
    // and is removed; if it did, the stage name is gone and the commit error is returned alone.
    if (::lstat(stage_path.c_str(), &st) == 0) {
      return finish_with_cleanup<DatabaseImportResult>(
          committed.error(), {{remove_if_present(stage_path), "H2 clone staging cleanup failed"}});
    }
    return committed.error();
  }
  return DatabaseImportResult{"Restored", std::nullopt, std::nullopt, std::nullopt, DatabaseImportStatus::Restored};
}

// Goes through a temporary file so that imports from memory and from disk share the same checks.
// The file is removed whether or not the import succeeded.
Result<DatabaseImportResult> import_h2_database(std::string_view artifact_bytes, const fs::path& target_project_root,
                                                const std::optional<fs::path>& cancel_file) {
  const auto path = TRY(write_temporary_artifact("velmora-h2-import-", ".bin", artifact_bytes, cancel_file));
  auto imported = import_h2_database_from_file(path, target_project_root, cancel_file);
  const Status removal = remove_if_present(path);
  if (!imported) {
    return finish_with_cleanup(std::move(imported), {{removal, "H2 database artifact cleanup failed"}});
  }
  // A temporary file that could not be removed turns even a finished import into an error, since
  // it still holds a copy of the database.
  if (!removal) return VelmoraError::message("H2 database artifact cleanup failed");
  return imported;
}

// The source project's configured backend picks the route. A backend that cannot be determined
// gives the same Unavailable plan as one that is neither H2 nor SQL Server.
Result<DatabaseTransferFilePlan> ProjectDatabaseTransferProvider::export_artifact_to_file(
    const fs::path& source_project_root, const fs::path& destination) {
  TRY(ensure_not_cancelled(cancel_file_));
  const auto backend = implementation::selected_local_database_backend(source_project_root);
  if (backend && backend->is_h2()) return export_h2_database_to_file(source_project_root, destination, cancel_file_);
  if (backend && backend->is_sql_server()) return docker_.export_artifact_to_file(source_project_root, destination);
  return DatabaseTransferFilePlan(transfer_plan::Unavailable{"Not available"});
}

Result<bool> ProjectDatabaseTransferProvider::database_exists_for_format(std::string_view format,
                                                                        std::string_view database_name) {
  // For a known format the name is validated, but no server is asked: the answer is false for
  // whatever name passes. An unknown format skips the validation.
  if (is_known_format(format)) TRY(validate_target_database_name(database_name));
  return false;
}

Result<DatabaseImportResult> ProjectDatabaseTransferProvider::import_artifact_for_format(
    std::string_view format, std::string_view artifact_bytes, std::string_view database_name,
    const fs::path& target_project_root) {
  TRY(ensure_not_cancelled(cancel_file_));
  if (format == h2_file_format) return import_h2_database(artifact_bytes, target_project_root, cancel_file_);
  if (format == mssql_backup_format) return import_sql_server_bytes(database_name, target_project_root, artifact_bytes);
  return not_available();
}

Result<std::optional<std::string>> ProjectDatabaseTransferProvider::default_import_database_name(
    std::string_view format, const fs::path& target_project_root) {
  // A fixed name is enough here, since the H2 import takes its target from the project and does
  // not use the database name.
  if (format == h2_file_format) return std::optional<std::string>("VL_H2_Clone");
  if (format != mssql_backup_format) return std::optional<std::string>();
  const auto discovery = TRY(implementation::discover_local_sql_server_endpoint(target_project_root));
  const auto* found = std::get_if<implementation::endpoint_discovery::Found>(&discovery);
  if (!found) return VelmoraError::message("Cloned local SQL Server database configuration is unsupported");
  // The clone's configured name is kept if it passes validation. Otherwise a name of 9 fixed and
  // 20 random characters is built, 29 in all and within the limit of 63.
  if (validate_target_database_name(found->endpoint.database)) return std::optional<std::string>(found->endpoint.database);
  return std::optional<std::string>("VL_Clone_" + TRY(random_token(20)));
}

// The two formats report trouble differently: a failed H2 inspection is returned as an error,
// while a failed SQL Server discovery or Docker call just gives false.
Result<bool> ProjectDatabaseTransferProvider::file_import_available_for_format(std::string_view format,
                                                                              const fs::path& target_project_root) {
  TRY(ensure_not_cancelled(cancel_file_));
  if (format == h2_file_format) {
    TRY(database_restore::inspect_supported_h2_database(target_project_root, "local"));
    return true;
  }
  if (format != mssql_backup_format) return false;
  const auto discovery = implementation::discover_local_sql_server_endpoint(target_project_root);
  if (!discovery || !std::holds_alternative<implementation::endpoint_discovery::Found>(*discovery)) return false;
  // The template asks for the server's version, so the command needs a reachable Docker daemon and
  // not just the installed client.
  return implementation::run_docker_checked(docker_.docker(), {"info", "--format", "{{.ServerVersion}}"}).has_value();
}

Result<DatabaseImportResult> ProjectDatabaseTransferProvider::import_artifact_from_file_for_format(
    std::string_view format, const fs::path& artifact_path, std::string_view database_name,
    const fs::path& target_project_root) {
  TRY(ensure_not_cancelled(cancel_file_));
  if (format == h2_file_format) return import_h2_database_from_file(artifact_path, target_project_root, cancel_file_);
  if (format != mssql_backup_format) return not_available();
  // The endpoint is required but not used further: the backup goes into a new container, and the
  // discovery only proves that the project has a SQL Server configuration of the supported kind.
  const auto discovery = TRY(implementation::discover_local_sql_server_endpoint(target_project_root));
  if (!std::holds_alternative<implementation::endpoint_discovery::Found>(discovery)) {
    return VelmoraError::message("Cloned local SQL Server database configuration is unsupported");
  }
  auto committed = TRY(docker_.import_sql_server_backup_into_new_container_from_file(
      artifact_path, database_name, implementation::default_sql_server_image));
  return docker_.retain_committed_restore(std::move(committed));
}

// Discovery runs before the backup is written out, so an unsupported project fails without leaving
// a temporary file to clean up.
Result<DatabaseImportResult> ProjectDatabaseTransferProvider::import_sql_server_bytes(
    std::string_view database_name, const fs::path& target_project_root, std::string_view backup_bytes) {
  const auto discovery = TRY(implementation::discover_local_sql_server_endpoint(target_project_root));
  if (!std::holds_alternative<implementation::endpoint_discovery::Found>(discovery)) {
    return VelmoraError::message("Cloned local SQL Server database configuration is unsupported");
  }
  const auto path = TRY(write_temporary_artifact("velmora-provisioned-restore-", ".bak", backup_bytes, cancel_file_));
  auto committed = docker_.import_sql_server_backup_into_new_container_from_file(
      path, database_name, implementation::default_sql_server_image);
  // The backup is removed before the outcome is examined, so both the failure and the success path
  // can report the removal.
  const Status removal = remove_if_present(path);
  if (!committed) {
    return finish_with_cleanup<DatabaseImportResult>(committed.error(),
                                                     {{removal, "database local restore artifact cleanup failed"}});
  }
  // The restore has succeeded here, but the call is about to fail, so the receipt is used to undo
  // the new database. A rollback that fails is reported together with the removal error.
  if (!removal) {
    return finish_with_cleanup<DatabaseImportResult>(
        VelmoraError::message("database local restore artifact cleanup failed"),
        {{implementation::rollback_database_with_receipt(docker_.docker(), committed->receipt),
          "database restore rollback failed"}});
  }
  // Retaining comes last because the branches above still need the receipt in hand to roll back.
  return docker_.retain_committed_restore(std::move(*committed));
}

}  // namespace velmora::project_database_transfer
