/*
 * Replaces a local SQL Server database with the contents of a .bak file while the old database
 * stays recoverable until the new one is verified. The public restore entry checks the request,
 * re-hashes the source, re-inspects the target, picks random names and reserves an empty file in
 * the container; restore_body then copies, restores, stamps, swaps and verifies. One lstat
 * snapshot of the source and one RestoreNames value run through the whole attempt. The order
 * matters: before the stamp a failure leaves a staging database untouched, after it a failed step
 * goes through the reverse batch, and after verification failed cleanup batches become warnings.
 */
#include "project_database_transfer/implementation/staged_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "digest/sha256_hasher.hpp"
#include "numeric/saturating.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "project_database_transfer/implementation/restore_batches.hpp"
#include "project_database_transfer/implementation/rollback_receipts.hpp"
#include "project_database_transfer/records.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

namespace fs = std::filesystem;

// Size of one read, used both for hashing and for streaming, so a large backup is never held in
// memory whole.
constexpr std::size_t restore_chunk_bytes = 1'048'576;
// 1 GiB kept free on top of each computed need. A 5 GiB backup therefore asks the container for 6
// GiB before the copy starts.
constexpr std::uint64_t restore_headroom_bytes = 1'073'741'824;
// Shared by the mktemp template and the check of its answer, so both must change together.
constexpr std::string_view restore_artifact_prefix = "/var/opt/mssql/data/vl-local-restore-";

VelmoraError restore_message(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Reads metadata through the open descriptor, not the path, so it describes the file actually
// being read even if the path has since been pointed at another one.
Result<struct stat> restore_fstat(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// Names of one restore attempt: token marks the databases as owned by it, stage is the database
// the backup is restored into, rollback names the displaced original, and artifact is the backup's
// path inside the container. The first three are fixed before the container is changed; artifact
// is filled in last, once the file has been reserved.
struct RestoreNames {
  std::string token;
  std::string stage;
  std::string rollback;
  std::string artifact;
};

// Runs a guarded batch; a run failure or a missing marker is `missing`.
Status run_marked_batch(DockerCli& docker, const SqlServerContainer& container, const std::string& batch,
                        std::string_view marker, std::string_view missing) {
  // A batch that cannot run returns its own error; the `missing` text is used when it ran but did
  // not print the marker. Output without the marker never counts as success.
  const auto output = run_sqlcmd_stdin_internal(docker, container, batch, nullptr);
  if (!output) return output.error();
  if (!output_has_marker(*output, marker)) return restore_message(missing);
  return ok();
}

// Returns an error on every path: the original failure when the reversal is confirmed by its
// marker, otherwise a message saying which databases were kept. The same batch serves failures
// before, during and after the swap, because a commit without its marker leaves it unknown whether
// the swap happened.
Status reverse_after_failure(DockerCli& docker, const SqlServerContainer& container,
                             const LocalSqlServerRestoreRequest& request, const std::string& stage_identity,
                             const RestoreNames& names, const StopRecheck& stop_recheck, VelmoraError failure) {
  // The condition is tested again here because time has passed since the check before the commit.
  // If it fails, no batch is sent and both databases stay where they are.
  if (!stop_recheck()) {
    return restore_message(
        "SQL Server restore failed and rollback was blocked because the selected server is running; owned databases "
        "were preserved for manual recovery");
  }
  const auto batch = TRY(build_local_restore_reverse_query(request.database, request.database_identity, names.stage,
                                                           stage_identity, names.rollback, names.token));
  const auto output = run_sqlcmd_stdin_internal(docker, container, batch, nullptr);
  if (!output || !output_has_marker(*output, "VL_LOCAL_RESTORE_REVERSED")) {
    return restore_message(
        "SQL Server restore failed with ambiguous database state; owned staging and rollback databases were preserved "
        "for manual recovery");
  }
  return failure;
}

// Streams the source into the reserved container file through the stdin of a shell started by
// docker exec, and returns the SHA-256 of the bytes sent. Hashing during the copy ties the digest
// to what was streamed, not to an earlier read of the file. The container's side is checked apart
// from this, by the exit status here and by the file size in restore_body.
Result<std::string> copy_private_file_to_container_verified(DockerCli& docker, const SqlServerContainer& container,
                                                            const fs::path& source, const struct stat& reference,
                                                            std::string_view artifact,
                                                            const RestoreProgressCallback& progress) {
  auto fd = TRY(open_local_restore_source_nofollow(source));
  const auto before = TRY(restore_fstat(fd.get()));
  // Compares the newly opened file with the snapshot taken before hashing, so a file replaced
  // between the two steps is refused before docker is started.
  if (!TRY(same_file_metadata(before, reference))) return restore_message("SQL Server restore source changed before copy");
  // The artifact path is passed as $1 and not pasted into the script; the word before it becomes
  // $0. A link count other than 1 ends the script before the file is opened for writing.
  auto started = docker.start({"exec", "-i", container.id, "/bin/sh", "-c",
                               "set -eu; umask 077; test -f \"$1\" && test ! -L \"$1\" && test ! -s \"$1\"; test "
                               "\"$(stat -c %h \"$1\")\" = 1; exec 3> \"$1\"; cat >&3",
                               "vl-local-restore-copy", std::string(artifact)},
                              true, false);
  if (!started) return restore_message("Docker is unavailable");
  auto& child = **started;
  // Without an input pipe nothing can be sent, so the child is killed and waited for before
  // returning, which leaves no process behind.
  if (!child.has_input()) {
    (void)child.kill();
    (void)child.wait();
    return restore_message("SQL Server restore artifact copy failed");
  }
  digest::Sha256Hasher hasher;
  const auto size = static_cast<std::uint64_t>(reference.st_size);
  // The loop is a lambda so that a TRY inside it leaves only the loop. The code below can then
  // still kill the child, close its input and wait for it.
  const auto loop = [&]() -> Status {
    std::vector<char> buffer(restore_chunk_bytes, 0);
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      if (got == 0) break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      TRY(child.write_input(chunk));
      hasher.update(chunk);
      count = numeric::saturating_add(count, chunk.size());
      // Maps the copied share onto 10 to 30 percent. With a 10 MiB file, the first 1 MiB chunk
      // gives 20 * 1 / 10 = 2, so 12 is reported, and the last chunk gives 30. The divisor is at
      // least 1, and the cap holds even if the file grows while it is read.
      const std::uint64_t step = numeric::saturating_mul(20, count) / std::max<std::uint64_t>(size, 1);
      const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(numeric::saturating_add(10, step), 30));
      if (progress) progress({"Copying backup into SQL Server", percent, "copying"});
    }
    const auto after = TRY(restore_fstat(fd.get()));
    // A file that was cut short or extended shows in the byte count, and one rewritten at the same
    // length can show in the metadata, so both are compared.
    if (count != size || !TRY(same_file_metadata(after, reference))) {
      return restore_message("SQL Server restore source changed during copy");
    }
    return ok();
  };
  Status looped = loop();
  if (!looped) (void)child.kill();
  // Closing the pipe gives cat its end of file. It has to come before the wait, since cat would
  // otherwise keep reading and the wait would not return.
  child.close_input();
  const int status = TRY(child.wait());
  if (!looped) return looped.error();
  return status == 0 ? Result<std::string>(digest::to_hex(hasher.finish()))
                     : Result<std::string>(restore_message("SQL Server restore artifact copy verification failed"));
}

// Does all the work that needs the reserved artifact, and leaves removing that file to the caller,
// which does so on success and failure alike. Early returns up to the restore statement leave no
// staging database; from the stamp on, failed batches go through `reverse`.
Result<LocalSqlServerRestoreResult> restore_body(DockerCli& docker, const SqlServerContainer& container,
                                                 const LocalSqlServerRestoreRequest& request,
                                                 const struct stat& reference, const RestoreNames& names,
                                                 const StopRecheck& stop_recheck,
                                                 const RestoreProgressCallback& progress) {
  const auto report = [&](std::string_view phase, std::uint8_t percent, std::string message) {
    if (progress) progress({std::move(message), percent, phase});
  };
  report("copying", 10, "Copying backup into SQL Server");
  const auto copied = TRY(copy_private_file_to_container_verified(docker, container, request.source_path, reference,
                                                                  names.artifact, progress));
  // The digest of the streamed bytes must equal the one the request was confirmed with, so the
  // container receives the same content that was hashed earlier.
  if (copied != request.source_sha256) return restore_message("SQL Server restore artifact copy verification failed");
  if (TRY(container_file_size(docker, container, names.artifact)) != static_cast<std::uint64_t>(reference.st_size)) {
    return restore_message("SQL Server restore artifact size verification failed");
  }
  report("validating", 32, "Validating SQL Server backup");
  const auto header = TRY(run_sqlcmd_stdin_internal(docker, container, build_local_restore_header_query(names.artifact), nullptr));
  const auto header_lines = output_lines(header);
  // Counts non-blank output lines, one for each backup set. No line or two lines both stop the
  // restore, so there is never a choice of which set to use.
  const auto sets = std::count_if(header_lines.begin(), header_lines.end(),
                                  [](std::string_view line) { return !text::trim(line).empty(); });
  if (sets != 1) return restore_message("SQL Server restore requires exactly one backup set");
  // Only a failure to run matters here; the output is dropped.
  TRY(run_sqlcmd_stdin_internal(docker, container, build_local_restore_verify_backup_query(names.artifact), nullptr));
  const auto list =
      TRY(run_sqlcmd_stdin_internal(docker, container, build_local_restore_file_list_query(names.artifact), nullptr));
  const auto entries = TRY(parse_local_restore_file_list(list));
  // The same listing supplies the logical file names for the restore statement and the size of the
  // restored files. This second space check runs after the backup has been copied, so the space it
  // takes up is already accounted for.
  const auto needed = TRY(restore_file_list_size_bytes(list));
  TRY(ensure_container_available_space(docker, container, numeric::saturating_add(needed, restore_headroom_bytes)));
  std::vector<RestoreFileEntry> files;
  for (const auto& entry : entries) files.push_back({entry.logical_name, entry.type});
  const std::string restore_statement = build_restore_query(names.stage, names.artifact, files);

  report("restoring", 40, "Restoring SQL Server staging database");
  // The one batch that gets the progress callback. On failure nothing is dropped, because a
  // partial staging database carries no stamp yet that would prove this attempt owns it.
  if (!run_sqlcmd_stdin_internal(docker, container, restore_statement, &progress)) {
    return restore_message(
        "SQL Server staging restore failed; any partial staging database was preserved for manual recovery");
  }
  report("verifying", 78, "Verifying SQL Server staging database");
  // The identity is read once and handed to the stamp, commit, verify, reverse and cleanup
  // batches, so they can refer to this particular database and not merely to its name.
  const auto stage_identity = local_restore_database_identity(docker, container, names.stage);
  if (!stage_identity) {
    return restore_message(
        "SQL Server staging identity could not be established; the staging database was preserved for manual recovery");
  }
  const auto stamp = TRY(build_local_restore_stamp_query(names.stage, *stage_identity, names.token));
  // From a confirmed stamp on, the token links the staging database to this attempt, which is what
  // makes `reverse` usable. Until then a failure only reports and preserves.
  const auto stamped = run_sqlcmd_stdin_internal(docker, container, stamp, nullptr);
  if (!stamped || !output_has_marker(*stamped, "VL_LOCAL_RESTORE_STAMPED")) {
    return restore_message(
        "SQL Server staging ownership could not be verified; the staging database was preserved for manual recovery");
  }
  // Wraps the reversal as a result of this function. Taking .error() directly is valid because
  // reverse_after_failure has no successful return.
  const auto reverse = [&](VelmoraError failure) -> Result<LocalSqlServerRestoreResult> {
    return reverse_after_failure(docker, container, request, *stage_identity, names, stop_recheck, std::move(failure))
        .error();
  };
  const auto check = TRY(build_local_restore_stage_check_query(names.stage));
  if (auto checked = run_marked_batch(docker, container, check, "VL_LOCAL_RESTORE_STAGE_VERIFIED",
                                      "SQL Server restore staging verification failed");
      !checked) {
    return reverse(checked.error());
  }
  // Last check before the live database is touched. On failure `reverse` runs the check once more:
  // if it still fails, the databases are preserved, and if it passes by then, the reverse batch is
  // sent.
  if (auto stopped = stop_recheck(); !stopped) return reverse(stopped.error());
  report("committing", 90, "Committing SQL Server database restore");
  const auto commit = TRY(build_local_restore_commit_query(request.database, request.database_identity, names.stage,
                                                           *stage_identity, names.rollback, names.token));
  if (auto committed = run_marked_batch(docker, container, commit, "VL_LOCAL_RESTORE_SWAP_COMMITTED",
                                        "SQL Server restore swap could not be verified");
      !committed) {
    return reverse(committed.error());
  }
  report("verifying", 95, "Verifying restored SQL Server database");
  const auto verify = TRY(build_local_restore_verify_query(request.database, request.database_identity, names.stage,
                                                           *stage_identity, names.rollback, names.token));
  // The displaced database still exists under its rollback name here, so a failed verification can
  // still be undone. The cleanup below gives up that option and must stay after this step.
  if (auto verified = run_marked_batch(docker, container, verify, "VL_LOCAL_RESTORE_VERIFIED",
                                       "SQL Server restore verification failed");
      !verified) {
    return reverse(verified.error());
  }
  report("finalizing", 98, "Cleaning up SQL Server restore artifacts");
  const auto cleanup = TRY(build_local_restore_rollback_cleanup_query(request.database, *stage_identity, names.rollback,
                                                                      request.database_identity, names.token));
  // The restored database is verified by now, so a failed drop is a warning on a successful result
  // and not an error. The empty text is never shown, as only success is tested. Returning here
  // also leaves the target's stamp in place.
  if (!run_marked_batch(docker, container, cleanup, "VL_LOCAL_RESTORE_ROLLBACK_DROPPED", "")) {
    return LocalSqlServerRestoreResult{{"SQL Server restore completed; owned rollback cleanup remains pending"}};
  }
  // The stamp goes last because the drop above is still given the token.
  const auto unstamp = TRY(build_local_restore_target_stamp_cleanup_query(request.database, *stage_identity,
                                                                          request.database_identity, names.token));
  if (!run_marked_batch(docker, container, unstamp, "VL_LOCAL_RESTORE_PROPERTY_REMOVED", "")) {
    return LocalSqlServerRestoreResult{{"SQL Server restore completed; target ownership stamp cleanup remains pending"}};
  }
  return LocalSqlServerRestoreResult{};
}

}  // namespace

// O_NOFOLLOW makes the open fail if the last path component is a symlink, and O_CLOEXEC keeps the
// descriptor out of the docker processes started later. The returned UniqueFd owns the descriptor.
Result<platform::UniqueFd> open_local_restore_source_nofollow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoError::last();
  return platform::UniqueFd(fd);
}

// Hashes the file and compares its metadata with `reference` before and after the read. The first
// comparison catches a file replaced between the caller's lstat and this open, the second a change
// made during the read.
Result<std::string> sha256_regular_file_stable(const fs::path& path, const struct stat& reference) {
  auto fd = TRY(open_local_restore_source_nofollow(path));
  const auto changed = [] { return restore_message("SQL Server restore source changed during inspection"); };
  if (!TRY(same_file_metadata(TRY(restore_fstat(fd.get())), reference))) return changed();
  digest::Sha256Hasher hasher;
  std::uint64_t count = 0;
  std::vector<char> buffer(restore_chunk_bytes);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal delivered no data and is simply repeated.
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    count = numeric::saturating_add(count, static_cast<std::uint64_t>(got));
  }
  if (count != static_cast<std::uint64_t>(reference.st_size) || !TRY(same_file_metadata(TRY(restore_fstat(fd.get())), reference))) {
    return changed();
  }
  return digest::to_hex(hasher.finish());
}

// Lets mktemp create the file inside the container, so the name is unique there and the file
// already exists, empty and private to its owner, when the copy opens it.
Result<std::string> reserve_private_container_restore_artifact(DockerCli& docker, const SqlServerContainer& container) {
  const std::string script = "set -eu; umask 077; path=$(mktemp '" + std::string(restore_artifact_prefix) +
                             "XXXXXXXXXXXXXXXXXXXXXXXX') || exit 74; chmod 600 \"$path\" || exit 75; printf '%s' \"$path\"";
  const auto output = TRY(run_docker_checked(docker, {"exec", container.id, "/bin/sh", "-c", script}));
  const auto path = text::trim(output);
  // The min keeps substr from throwing when the output is shorter than the prefix; the suffix is
  // then empty and the check below fails.
  const auto suffix = path.substr(std::min(path.size(), restore_artifact_prefix.size()));
  // The path is later used in SQL batches and shell commands, so it must have exactly the expected
  // form: the 37-character prefix plus 24 ASCII letters or digits, 61 characters in all.
  if (!path.starts_with(restore_artifact_prefix) || suffix.size() != 24 || !is_ascii_alnum_text(suffix)) {
    return restore_message("SQL Server restore artifact reservation could not be verified");
  }
  return std::string(path);
}

// Finds the container by port, resolves its full identity and reads the database's identity from
// the server. The restore calls this again and compares both values with the request, so a
// recreated container or database is noticed.
Result<LocalSqlServerRestoreTarget> inspect_local_sql_server_restore_target_internal(DockerCli& docker,
                                                                                     std::uint16_t port,
                                                                                     std::string_view database) {
  TRY(validate_target_database_name(database));
  std::vector<SqlServerContainer> matching;
  for (const auto& container : TRY(discover_sql_server_containers(docker))) {
    if (container.port == port) matching.push_back(container);
  }
  // No match and several matches are both refused, since with two candidates the port would not
  // tell which server is meant.
  if (matching.size() != 1) {
    return restore_message("SQL Server restore requires exactly one running local container on the configured port");
  }
  const std::string identity = TRY(resolve_full_container_identity(docker, matching.front().id));
  TRY(validate_full_container_identity(identity));
  TRY(validate_target_database_name(database));
  const auto query = TRY(build_local_restore_inspection_query(database));
  const auto output = TRY(run_sqlcmd_stdin_internal(docker, {identity, port}, query, nullptr));
  const auto database_identity = TRY(parse_local_restore_identity(output, "VL_LOCAL_RESTORE_INSPECT"));
  return LocalSqlServerRestoreTarget{identity, port, database_identity};
}

Result<LocalSqlServerRestoreResult> restore_local_sql_server_database_from_file_with_progress(
    DockerCli& docker, LocalSqlServerRestoreRequest request, const StopRecheck& stop_recheck,
    const RestoreProgressCallback& progress) {
  if (progress) progress({"Validating SQL Server restore target", 6, "validating"});
  TRY(validate_target_database_name(request.database));
  TRY(validate_full_container_identity(request.container_identity));
  TRY(validate_database_identity(request.database_identity));
  const auto& digest = request.source_sha256;
  // A SHA-256 digest is 32 bytes, so 64 hex digits. Anything else is refused before the source
  // file is looked at.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return restore_message("SQL Server restore source identity is invalid");
  }
  // Compares the last extension without regard to case: data.BAK passes, data.bak.gz does not.
  if (!text::ascii_iequals(request.source_path.extension().native(), ".bak")) {
    return restore_message("SQL Server restore source must be a .bak file");
  }
  struct stat first{};
  // lstat describes a symlink itself and not its target, so a link fails the regular-file test.
  if (::lstat(request.source_path.c_str(), &first) != 0) return IoError::last();
  if (!S_ISREG(first.st_mode) || first.st_size == 0) {
    return restore_message("SQL Server restore source must be a non-empty regular non-symlink file");
  }
  struct stat reference{};
  // This snapshot is the reference for the hash, the copy and the size check in the container;
  // each of them compares with it and not with a fresh one.
  if (::lstat(request.source_path.c_str(), &reference) != 0) return IoError::last();
  if (TRY(sha256_regular_file_stable(request.source_path, reference)) != request.source_sha256) {
    return restore_message("SQL Server restore source changed after confirmation");
  }
  const auto target = TRY(inspect_local_sql_server_restore_target_internal(docker, request.port, request.database));
  // Both identities must match the confirmed ones. The same port and database name alone could by
  // now belong to another container or a recreated database.
  if (target.container_identity != request.container_identity || target.database_identity != request.database_identity) {
    return restore_message("SQL Server restore target changed after confirmation");
  }
  const SqlServerContainer container{target.container_identity, request.port};
  RestoreNames names;
  names.token = TRY(random_token(32));
  TRY(validate_database_operation_token(names.token));
  names.stage = "VL_RestoreStage_" + TRY(random_token(20));
  names.rollback = "VL_RestoreRollback_" + TRY(random_token(20));
  TRY(validate_target_database_name(names.stage));
  TRY(validate_target_database_name(names.rollback));
  // Makes room for the backup copy only. The restored files are not known yet and get their own
  // check once the file list has been read.
  TRY(ensure_container_available_space(
      docker, container, numeric::saturating_add(static_cast<std::uint64_t>(reference.st_size), restore_headroom_bytes)));
  // Confirms that neither generated name is in use before any file or database is created.
  const auto available = TRY(run_sqlcmd_stdin_internal(
      docker, container, TRY(build_local_restore_names_available_query(names.stage, names.rollback)), nullptr));
  TRY(require_sqlcmd_marker(available));
  names.artifact = TRY(reserve_private_container_restore_artifact(docker, container));
  // Kept without TRY so that the artifact is removed whatever the outcome. Nothing may return
  // between the reservation and the removal.
  auto body = restore_body(docker, container, request, reference, names, stop_recheck, progress);
  const bool removed = remove_container_file(docker, container, names.artifact).has_value();
  if (body && !removed) {
    body->warnings.emplace_back("SQL Server restore completed; owned backup artifact cleanup remains pending");
  }
  // When both the restore and the removal failed, this message replaces the restore's own error;
  // with the file removed, that error is returned unchanged.
  if (!body && !removed) return restore_message("SQL Server restore failed and owned backup artifact cleanup remains pending");
  return body;
}

}  // namespace velmora::project_database_transfer::implementation
