/*
 * Builds the T-SQL batches for replacing a local database with a restored copy, and parses two of
 * the result formats. The restored copy arrives under a stage name, is stamped and checked, and
 * then swaps names with the target, whose old database is kept under a rollback name. Two facts
 * tell the databases apart whatever they are called: the database GUID and an extended property
 * holding the operation token with a role. The builders validate names, GUIDs and tokens first,
 * then emit guards that throw before the statements that change something. Later batches verify
 * the swap, drop the old database, remove the stamp, or reverse an interrupted or finished swap.
 */
#include "project_database_transfer/implementation/restore_batches.hpp"

#include <algorithm>
#include <set>

#include "project_database_transfer/records.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

// Statements joined by single spaces (a fragment's own trailing space is not doubled).
std::string batch_of(std::initializer_list<std::string_view> parts) {
  // Fragments that are empty or only spaces are skipped and add no separator: {"A; ", "", "B;"}
  // becomes "A; B;".
  std::string text;
  for (const auto part : parts) {
    std::string_view piece = part;
    while (piece.ends_with(' ')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text.append(piece);
  }
  return text;
}

// Text that ends up in an inner statement is quoted twice: once where it is used, and once more
// when the whole statement becomes the argument of sp_executesql. Leaving out either step would
// let a quote in a name break the batch.
std::string lit(std::string_view text) { return quote_sql_literal(text); }
std::string ident(std::string_view text) { return quote_sql_identifier(text); }
std::string property_literal() { return lit(restore_ownership_property); }

// The database in use carries the ownership property (with this role token).
std::string property_exists() {
  // Class 0 with major_id 0 selects properties of the database itself, not of an object in it. The
  // view covers only the current database, so this condition belongs after a USE.
  return "EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = " +
         property_literal() + ")";
}
// The property value is stored as sql_variant, so it is converted to text before it is compared
// with the token.
std::string property_is(std::string_view role_token) {
  return "EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 0 AND major_id = 0 AND name = " +
         property_literal() + " AND CONVERT(nvarchar(128), value) = " + lit(role_token) + ")";
}

// {ID:X=Y}: database X exists with identity Y.
std::string identity_is(std::string_view database, std::string_view identity) {
  // The GUID stays with a database when it is renamed, which makes it the test for which database
  // now has a name. For a missing database DB_ID is NULL and the condition is false, so "NOT
  // identity_is" also catches absence.
  return "EXISTS (SELECT 1 FROM sys.database_recovery_status WHERE database_id = DB_ID(" + lit(database) +
         ") AND CONVERT(nvarchar(36), database_guid) = " + lit(identity) + ")";
}

// {ONLINE:X}
std::string online(std::string_view database) {
  // Requires MULTI_USER as well as ONLINE, so a database left in single-user mode does not pass.
  return "EXISTS (SELECT 1 FROM sys.databases WHERE name = " + lit(database) +
         " AND state_desc = N'ONLINE' AND user_access_desc = N'MULTI_USER')";
}

// THROW needs the statement before it to be terminated, hence the leading semicolon. The reason is
// put between quotes as it is, so it must not contain an apostrophe.
std::string throw_text(std::string_view reason) { return ";THROW 51000, '" + std::string(reason) + "', 1;"; }

// Throws when the condition is true, so callers pass the bad state: "DB_ID(...) IS NULL" refuses a
// missing database, and a requirement has to be written with NOT in front.
std::string refuse_unless(std::string_view condition, std::string_view reason) {
  return "IF " + std::string(condition) + " BEGIN " + throw_text(reason) + " END;";
}

// The marker is placed between quotes without escaping, so it must be plain text. Selected as the
// last step of a batch, it shows that no earlier guard threw.
std::string select_marker(std::string_view marker) { return "SELECT N'" + std::string(marker) + "';"; }

Status validate_names(std::initializer_list<std::string_view> names) {
  for (const auto name : names) TRY(validate_target_database_name(name));
  return ok();
}

Status validate_identities(std::initializer_list<std::string_view> identities) {
  for (const auto identity : identities) TRY(validate_database_identity(identity));
  return ok();
}

// A batch run from master without row counts.
std::string master_batch(std::initializer_list<std::string_view> parts) {
  // Working from master keeps this session from holding one of the databases open itself while it
  // is renamed, dropped or switched to single-user mode.
  return batch_of({"SET NOCOUNT ON;", "USE [master];", batch_of(parts)});
}

// The two stamps of one operation. The stage value marks the restored copy and the rollback value
// marks the old database, and since a stamp is stored inside the database it moves along when the
// name changes.
struct RestoreRoles {
  std::string stage;
  std::string rollback;
};

Result<RestoreRoles> restore_roles(std::string_view operation_token) {
  auto stage = TRY(local_restore_role_token(operation_token, "stage"));
  auto rollback = TRY(local_restore_role_token(operation_token, "rollback"));
  return RestoreRoles{std::move(stage), std::move(rollback)};
}

// The checks the swap's commit, verification and reversal share, then their role tokens.
Result<RestoreRoles> swap_roles(std::string_view target, std::string_view target_identity, std::string_view stage,
                                std::string_view stage_identity, std::string_view rollback,
                                std::string_view operation_token) {
  TRY(validate_names({target, stage, rollback}));
  TRY(validate_identities({target_identity, stage_identity}));
  return restore_roles(operation_token);
}

// All three branches of the reversal end with the same two rows, so the caller sees one result
// whichever state was found.
constexpr std::string_view reverse_markers =
    "SELECT N'VL_LOCAL_RESTORE_STAGE_DROPPED'; SELECT N'VL_LOCAL_RESTORE_REVERSED';";

}  // namespace

// Accepts the 8-4-4-4-12 form in either case, with hyphens at indexes 8, 13, 18 and 23, for
// example 01234567-89ab-cdef-0123-456789abcdef. Braces are refused because the length must be 36.
Status validate_database_identity(std::string_view identity) {
  const auto invalid = [] { return VelmoraError::message("SQL Server restore database identity is invalid"); };
  if (identity.size() != 36) return invalid();
  for (std::size_t i = 0; i < identity.size(); ++i) {
    const char c = identity[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return invalid();
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return invalid();
    }
  }
  return ok();
}

// Joins token and role with a colon: operation token T and role "stage" give "T:stage".
// validate_local_restore_ownership_token accepts the same form.
Result<std::string> local_restore_role_token(std::string_view operation_token, std::string_view role) {
  TRY(validate_database_operation_token(operation_token));
  if (role != "stage" && role != "rollback") return VelmoraError::message("SQL Server restore ownership role is invalid");
  return std::string(operation_token) + ":" + std::string(role);
}

Status validate_local_restore_ownership_token(std::string_view token) {
  const auto colon = token.find(':');
  // There must be exactly one colon. With a second one it would be unclear where the operation
  // token ends.
  if (colon == std::string_view::npos || token.find(':', colon + 1) != std::string_view::npos) {
    return VelmoraError::message("SQL Server restore ownership token is invalid");
  }
  const auto role = token.substr(colon + 1);
  if (role != "stage" && role != "rollback") return VelmoraError::message("SQL Server restore ownership token is invalid");
  return validate_database_operation_token(token.substr(0, colon));
}

// Emits a lock keyed on the GUID of the old database, so commit, verification, both cleanups and
// reversal for the same database exclude each other. With a timeout of 0 a busy lock returns a
// negative value at once and the batch throws instead of waiting. The session owns the lock, so it
// also goes away when the connection ends.
Result<std::string> build_local_restore_app_lock(std::string_view target_identity) {
  TRY(validate_database_identity(target_identity));
  // Lock names are compared by their exact characters, so the GUID is lower-cased to give both
  // spellings the same lock.
  const std::string resource = lit("VelmoraRestore:" + text::ascii_lower(target_identity));
  return "DECLARE @VlRestoreAppLock int; EXEC @VlRestoreAppLock = sys.sp_getapplock @Resource = " + resource +
         ", @LockMode = N'Exclusive', @LockOwner = N'Session', @LockTimeout = 0, @DbPrincipal = N'public'; IF "
         "@VlRestoreAppLock < 0 BEGIN " +
         throw_text("restore lock unavailable") + " END; ";
}

// Declares two bits and fills them from inside the database: Property says some ownership stamp
// exists, Owned says it has exactly this role token. Prefix "StageBefore" gives
// @StageBeforeProperty and @StageBeforeOwned. A stamp from another operation reads as 1 and 0.
// Both bits stay 0 when the database does not exist.
Result<std::string> build_local_restore_property_probe(std::string_view prefix, std::string_view database,
                                                       std::string_view role_token) {
  // The prefix becomes part of a variable name, so only letters and digits are allowed. T-SQL
  // variables live for the whole batch, even when declared in an IF block, so probes in one batch
  // need different prefixes.
  if (prefix.empty() || !is_ascii_alnum_text(prefix)) {
    return VelmoraError::message("SQL Server restore ownership probe is invalid");
  }
  TRY(validate_target_database_name(database));
  TRY(validate_local_restore_ownership_token(role_token));
  const std::string p(prefix);
  // A USE inside sp_executesql ends with that call, so the surrounding batch remains in master.
  const std::string inner = "USE " + ident(database) + "; SELECT @PropertyOut = CASE WHEN " + property_exists() +
                            " THEN 1 ELSE 0 END, @OwnedOut = CASE WHEN " + property_is(role_token) +
                            " THEN 1 ELSE 0 END;";
  return "DECLARE @" + p + "Property bit = 0, @" + p + "Owned bit = 0; IF DB_ID(" + lit(database) +
         ") IS NOT NULL BEGIN EXEC sys.sp_executesql " + lit(inner) +
         ", N'@PropertyOut bit OUTPUT, @OwnedOut bit OUTPUT', @PropertyOut = @" + p + "Property OUTPUT, @OwnedOut = @" +
         p + "Owned OUTPUT; END; ";
}

Result<std::string> build_local_restore_add_property(std::string_view database, std::string_view role_token) {
  TRY(validate_target_database_name(database));
  TRY(validate_local_restore_ownership_token(role_token));
  // Refuses a database that already has a stamp, adds the new one, then reads it back. A stamp of
  // another operation is therefore not overwritten.
  const std::string inner =
      "USE " + ident(database) + "; " + refuse_unless(property_exists(), "restore ownership property already exists") +
      " EXEC sys.sp_addextendedproperty @name = " + property_literal() + ", @value = " + lit(role_token) + "; " +
      refuse_unless("NOT " + property_is(role_token), "restore ownership stamp failed");
  return "EXEC sys.sp_executesql " + lit(inner) + "; ";
}

Result<std::string> build_local_restore_remove_property(std::string_view database, std::string_view role_token) {
  TRY(validate_target_database_name(database));
  TRY(validate_local_restore_ownership_token(role_token));
  // The stamp is dropped only while it still holds this role token. A missing stamp or one from
  // another operation makes the batch throw.
  const std::string inner = "USE " + ident(database) + "; " +
                            refuse_unless("NOT " + property_is(role_token), "restore ownership changed") +
                            " EXEC sys.sp_dropextendedproperty @name = " + property_literal() + ";";
  return "EXEC sys.sp_executesql " + lit(inner) + "; ";
}

// Throws if another user session has one of the databases as its current one, or is running a
// request in one. Both views are needed because a request can run in a different database than the
// one its session reports. The list must hold at least one name, since an empty IN () is not valid
// T-SQL.
Result<std::string> build_local_restore_no_user_activity_guard(std::string_view label,
                                                               const std::vector<std::string_view>& names) {
  if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == ' '; })) {
    return VelmoraError::message("SQL Server restore activity guard is invalid");
  }
  std::string list;
  for (const auto name : names) {
    TRY(validate_target_database_name(name));
    if (!list.empty()) list += ", ";
    // A name without a database gives NULL, which matches no session. The reversal can therefore
    // list all three names although some of them may not exist.
    list += "DB_ID(" + lit(name) + ")";
  }
  const std::string message = lit(std::string(label) + " has active user sessions");
  return "IF EXISTS (SELECT 1 FROM sys.dm_exec_sessions AS VlSession WHERE VlSession.is_user_process = 1 AND "
         "VlSession.session_id <> @@SPID AND VlSession.database_id IN (" +
         list +
         ") UNION ALL SELECT 1 FROM sys.dm_exec_requests AS VlRequest INNER JOIN sys.dm_exec_sessions AS "
         "VlRequestSession ON VlRequestSession.session_id = VlRequest.session_id WHERE "
         "VlRequestSession.is_user_process = 1 AND VlRequest.session_id <> @@SPID AND VlRequest.database_id IN (" +
         list + ")) BEGIN ;THROW 51000, " + message + ", 1; END; ";
}

// The first look at the target, which also refuses leftovers of earlier restores: a stage or
// rollback database of any operation on the server, or a stamp on the target itself. It returns
// the GUID that later batches expect as the target identity.
Result<std::string> build_local_restore_inspection_query(std::string_view target) {
  TRY(validate_target_database_name(target));
  const std::string inner =
      "USE " + ident(target) + "; SELECT @HasProperty = CASE WHEN " + property_exists() + " THEN 1 ELSE 0 END;";
  // In the LIKE patterns a bare underscore would match any character, so [_] is used to mean the
  // underscore itself. Existence is tested first because the probe that follows enters the target
  // with USE.
  return master_batch(
      {refuse_unless("DB_ID(" + lit(target) + ") IS NULL", "restore target missing"),
       refuse_unless("EXISTS (SELECT 1 FROM sys.databases WHERE name LIKE N'VL[_]RestoreStage[_]%' OR name "
                     "LIKE N'VL[_]RestoreRollback[_]%')",
                     "unresolved restore state"),
       refuse_unless("NOT " + online(target), "restore target unavailable"),
       "DECLARE @HasProperty bit = 0; EXEC sys.sp_executesql " + lit(inner) +
           ", N'@HasProperty bit OUTPUT', @HasProperty = @HasProperty OUTPUT;",
       refuse_unless("@HasProperty = 1", "unresolved restore ownership"),
       "SELECT N'VL_LOCAL_RESTORE_INSPECT', CONVERT(nvarchar(36), database_guid) FROM "
       "sys.database_recovery_status WHERE database_id = DB_ID(" +
           lit(target) + ");"});
}

// Both names have to be free before the restore starts: the stage name for the restored copy and
// the rollback name for the old database during the swap.
Result<std::string> build_local_restore_names_available_query(std::string_view stage, std::string_view rollback) {
  TRY(validate_names({stage, rollback}));
  return master_batch(
      {refuse_unless("DB_ID(" + lit(stage) + ") IS NOT NULL OR DB_ID(" + lit(rollback) + ") IS NOT NULL",
                     "restore staging collision"),
       select_marker("VL_LOCAL_RESTORE_NAMES_AVAILABLE")});
}

// Returns a row with the marker and the database GUID for parse_local_restore_identity. The marker
// may hold only capital letters and underscores, so it cannot contain the "|" at which the parser
// splits.
Result<std::string> build_local_restore_identity_query(std::string_view database, std::string_view marker) {
  if (marker.empty() || !std::all_of(marker.begin(), marker.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
    return VelmoraError::message("SQL Server restore identity marker is invalid");
  }
  TRY(validate_target_database_name(database));
  return master_batch(
      {refuse_unless("DB_ID(" + lit(database) + ") IS NULL", "restore database missing"),
       "SELECT " + lit(marker) +
           " , CONVERT(nvarchar(36), database_guid) FROM sys.database_recovery_status WHERE database_id = "
           "DB_ID(" +
           lit(database) + ");"});
}

// This query and the next two only read the backup file. The path is quoted but not checked here,
// so a caller must pass the path as the server sees it.
std::string build_local_restore_header_query(std::string_view artifact) {
  return "SET NOCOUNT ON; RESTORE HEADERONLY FROM DISK = " + lit(artifact);
}
// WITH CHECKSUM makes the server recompute the backup's checksums, and it reports an error for a
// backup that was written without them.
std::string build_local_restore_verify_backup_query(std::string_view artifact) {
  return "SET NOCOUNT ON; RESTORE VERIFYONLY FROM DISK = " + lit(artifact) + " WITH CHECKSUM";
}
std::string build_local_restore_file_list_query(std::string_view artifact) {
  return "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = " + lit(artifact);
}

// Marks the restored copy as belonging to this operation. The GUID is checked first, so another
// database that has taken the stage name meanwhile is not stamped.
Result<std::string> build_local_restore_stamp_query(std::string_view stage, std::string_view stage_identity,
                                                    std::string_view operation_token) {
  TRY(validate_names({stage}));
  TRY(validate_identities({stage_identity}));
  const auto stage_role = TRY(local_restore_role_token(operation_token, "stage"));
  const auto add = TRY(build_local_restore_add_property(stage, stage_role));
  return master_batch({refuse_unless("NOT " + identity_is(stage, stage_identity), "restore staging identity changed"),
                       add, select_marker("VL_LOCAL_RESTORE_STAMPED")});
}

// Runs before the swap, while a damaged copy can still be discarded without touching the target.
// TABLOCK makes CHECKDB take locks instead of using an internal snapshot, and NO_INFOMSGS leaves
// only real findings in the output.
Result<std::string> build_local_restore_stage_check_query(std::string_view stage) {
  TRY(validate_names({stage}));
  return master_batch({refuse_unless("NOT " + online(stage), "restore staging unavailable"),
                       "DBCC CHECKDB (" + ident(stage) + ") WITH NO_INFOMSGS, TABLOCK;",
                       select_marker("VL_LOCAL_RESTORE_STAGE_VERIFIED")});
}

// Swaps the names in one batch. With old GUID A and new GUID B, it starts from target = A and
// stage = B and must end with target = B stamped stage, rollback = A stamped rollback, and no
// database under the stage name.
Result<std::string> build_local_restore_commit_query(std::string_view target, std::string_view target_identity,
                                                     std::string_view stage, std::string_view stage_identity,
                                                     std::string_view rollback, std::string_view operation_token) {
  const auto [stage_role, rollback_role] =
      TRY(swap_roles(target, target_identity, stage, stage_identity, rollback, operation_token));
  const auto lock = TRY(build_local_restore_app_lock(target_identity));
  // Identity and ownership are probed twice because other sessions can still change things until
  // both databases are in SINGLE_USER mode. NO_WAIT makes that switch fail at once when somebody
  // is connected. The old database gets its rollback stamp before the first rename, so an
  // interrupted swap can be recognised and reversed. Only the new target returns to MULTI_USER;
  // the old database stays in single-user mode under the rollback name.
  return master_batch(
      {lock,
       refuse_unless("NOT " + identity_is(target, target_identity), "restore target identity changed"),
       refuse_unless("NOT " + identity_is(stage, stage_identity), "restore staging identity changed"),
       refuse_unless("DB_ID(" + lit(rollback) + ") IS NOT NULL", "restore rollback collision"),
       TRY(build_local_restore_property_probe("TargetBefore", target, rollback_role)),
       TRY(build_local_restore_property_probe("StageBefore", stage, stage_role)),
       refuse_unless("@TargetBeforeProperty = 1", "restore target ownership collision"),
       refuse_unless("@StageBeforeProperty = 0 OR @StageBeforeOwned = 0", "restore staging ownership changed"),
       TRY(build_local_restore_no_user_activity_guard("restore commit", {target, stage})),
       "ALTER DATABASE " + ident(target) + " SET SINGLE_USER WITH NO_WAIT; ALTER DATABASE " + ident(stage) +
           " SET SINGLE_USER WITH NO_WAIT;",
       refuse_unless("NOT " + identity_is(target, target_identity) + " OR NOT " + identity_is(stage, stage_identity),
                     "restore commit identity changed after exclusivity"),
       TRY(build_local_restore_property_probe("CommitLockedTarget", target, rollback_role)),
       TRY(build_local_restore_property_probe("CommitLockedStage", stage, stage_role)),
       refuse_unless("@CommitLockedTargetProperty = 1 OR @CommitLockedStageOwned = 0",
                     "restore commit ownership changed after exclusivity"),
       TRY(build_local_restore_add_property(target, rollback_role)),
       "ALTER DATABASE " + ident(target) + " MODIFY NAME = " + ident(rollback) + "; ALTER DATABASE " + ident(stage) +
           " MODIFY NAME = " + ident(target) + "; ALTER DATABASE " + ident(target) + " SET MULTI_USER;",
       refuse_unless("DB_ID(" + lit(stage) + ") IS NOT NULL", "restore staging rename failed"),
       refuse_unless("NOT " + identity_is(target, stage_identity), "restore replacement identity mismatch"),
       refuse_unless("NOT " + identity_is(rollback, target_identity), "restore rollback identity mismatch"),
       TRY(build_local_restore_property_probe("TargetAfter", target, stage_role)),
       TRY(build_local_restore_property_probe("RollbackAfter", rollback, rollback_role)),
       refuse_unless("@TargetAfterOwned = 0 OR @RollbackAfterOwned = 0", "restore swap ownership mismatch"),
       select_marker("VL_LOCAL_RESTORE_SWAP_COMMITTED")});
}

// Checks the finished swap in a separate batch without changing a database. The identities are
// expected crosswise: the target must have the stage GUID and the rollback database the former
// target GUID.
Result<std::string> build_local_restore_verify_query(std::string_view target, std::string_view target_identity,
                                                     std::string_view stage, std::string_view stage_identity,
                                                     std::string_view rollback, std::string_view operation_token) {
  const auto [stage_role, rollback_role] =
      TRY(swap_roles(target, target_identity, stage, stage_identity, rollback, operation_token));
  return master_batch(
      {TRY(build_local_restore_app_lock(target_identity)),
       refuse_unless("DB_ID(" + lit(stage) + ") IS NOT NULL", "restore staging remains"),
       refuse_unless("NOT " + online(target), "restore target unavailable"),
       refuse_unless("NOT " + identity_is(target, stage_identity), "restore target identity mismatch"),
       refuse_unless("NOT " + identity_is(rollback, target_identity), "restore rollback identity mismatch"),
       TRY(build_local_restore_property_probe("VerifyTarget", target, stage_role)),
       TRY(build_local_restore_property_probe("VerifyRollback", rollback, rollback_role)),
       refuse_unless("@VerifyTargetOwned = 0 OR @VerifyRollbackOwned = 0", "restore verification ownership mismatch"),
       select_marker("VL_LOCAL_RESTORE_VERIFIED")});
}

// Drops the old database, after which the swap can no longer be reversed. It must first find the
// new database online under the target name, with both stamps in place.
Result<std::string> build_local_restore_rollback_cleanup_query(std::string_view target,
                                                               std::string_view stage_identity,
                                                               std::string_view rollback,
                                                               std::string_view target_identity,
                                                               std::string_view operation_token) {
  TRY(validate_names({target, rollback}));
  TRY(validate_identities({stage_identity, target_identity}));
  const auto [stage_role, rollback_role] = TRY(restore_roles(operation_token));
  const std::string back_to_multi = "ALTER DATABASE " + ident(rollback) + " SET MULTI_USER; ";
  // For the guards after the switch to SINGLE_USER. They return the rollback database to
  // MULTI_USER before throwing, so a refused cleanup does not leave it locked down.
  const auto refuse_reopening = [&](const std::string& condition, std::string_view reason) {
    return "IF " + condition + " BEGIN " + back_to_multi + throw_text(reason) + " END;";
  };
  // Despite its name, this is true when the target is not the new database or is not online. That
  // is the form the guards need, as they throw on a true condition.
  const std::string target_is_new = "NOT " + online(target) + " OR NOT " + identity_is(target, stage_identity);
  // The checks are repeated once the rollback database is in single-user mode, and the target is
  // looked at again just before the drop. Otherwise the old database could be deleted after its
  // replacement had gone.
  return master_batch(
      {TRY(build_local_restore_app_lock(target_identity)),
       refuse_unless(target_is_new, "restore cleanup target identity mismatch"),
       refuse_unless("NOT " + identity_is(rollback, target_identity), "restore cleanup rollback identity mismatch"),
       TRY(build_local_restore_property_probe("CleanupTarget", target, stage_role)),
       TRY(build_local_restore_property_probe("CleanupRollback", rollback, rollback_role)),
       refuse_unless("@CleanupTargetOwned = 0 OR @CleanupRollbackOwned = 0", "restore cleanup ownership mismatch"),
       TRY(build_local_restore_no_user_activity_guard("restore cleanup", {target, rollback})),
       "ALTER DATABASE " + ident(rollback) + " SET SINGLE_USER WITH NO_WAIT;",
       refuse_reopening("NOT " + identity_is(rollback, target_identity), "restore cleanup rollback identity changed"),
       TRY(build_local_restore_property_probe("CleanupRollbackLocked", rollback, rollback_role)),
       refuse_reopening("@CleanupRollbackLockedOwned = 0", "restore cleanup rollback ownership changed"),
       refuse_reopening(target_is_new, "restore cleanup target changed"),
       TRY(build_local_restore_property_probe("CleanupTargetLocked", target, stage_role)),
       refuse_reopening("@CleanupTargetLockedOwned = 0", "restore cleanup target ownership changed"),
       "DROP DATABASE " + ident(rollback) + ";",
       refuse_unless("DB_ID(" + lit(rollback) + ") IS NOT NULL", "restore cleanup rollback remains"),
       select_marker("VL_LOCAL_RESTORE_ROLLBACK_DROPPED")});
}

// Removes the stage stamp from the database now in service. The inspection query refuses a stamped
// target, so the next restore of this database would be blocked if the stamp stayed.
Result<std::string> build_local_restore_target_stamp_cleanup_query(std::string_view target,
                                                                   std::string_view stage_identity,
                                                                   std::string_view target_identity,
                                                                   std::string_view operation_token) {
  TRY(validate_names({target}));
  TRY(validate_identities({stage_identity, target_identity}));
  // Only the stage role is needed: the target now holds the restored copy, and that was stamped
  // while it was still the stage.
  const auto stage_role = TRY(local_restore_role_token(operation_token, "stage"));
  // The last probe tests Property instead of Owned, so a stamp with any value left on the target
  // counts as a failure.
  return master_batch({TRY(build_local_restore_app_lock(target_identity)),
                       refuse_unless("NOT " + online(target) + " OR NOT " + identity_is(target, stage_identity),
                                     "restore target stamp cleanup identity mismatch"),
                       TRY(build_local_restore_property_probe("TargetStampCleanup", target, stage_role)),
                       refuse_unless("@TargetStampCleanupOwned = 0", "restore target stamp cleanup ownership mismatch"),
                       TRY(build_local_restore_no_user_activity_guard("restore target stamp cleanup", {target})),
                       TRY(build_local_restore_remove_property(target, stage_role)),
                       TRY(build_local_restore_property_probe("TargetStampCleanupAfter", target, stage_role)),
                       refuse_unless("@TargetStampCleanupAfterProperty = 1", "restore target stamp cleanup failed"),
                       select_marker("VL_LOCAL_RESTORE_PROPERTY_REMOVED")});
}

// Brings the old database back from whichever point the swap reached. With old GUID A and new GUID
// B, branch one handles target = A and stage = B, before the renames. Branch two handles a missing
// target with rollback = A and stage = B, between the renames. Branch three handles target = B and
// rollback = A, after both. In each case the result is target = A, and B is dropped.
Result<std::string> build_local_restore_reverse_query(std::string_view target, std::string_view target_identity,
                                                      std::string_view stage, std::string_view stage_identity,
                                                      std::string_view rollback, std::string_view operation_token) {
  const auto [stage_role, rollback_role] =
      TRY(swap_roles(target, target_identity, stage, stage_identity, rollback, operation_token));
  const auto single = [](std::string_view a, std::string_view b) {
    return "ALTER DATABASE " + ident(a) + " SET SINGLE_USER WITH NO_WAIT; ALTER DATABASE " + ident(b) +
           " SET SINGLE_USER WITH NO_WAIT;";
  };
  // Prepared once for all three branches. It names the target and expects the rollback role, so in
  // branches two and three it must come after the rename that gives the old database its own name
  // back.
  const auto remove_target_rollback = TRY(build_local_restore_remove_property(target, rollback_role));
  // The target may have no stamp yet, or already have this operation's rollback stamp if the
  // commit stopped between stamping and renaming. A stamp from elsewhere keeps the branch from
  // being entered. RETURN ends the batch, so neither the later branches nor the final throw are
  // reached.
  const std::string branch_one = batch_of(
      {"IF @TargetIsOld = 1 AND @StageIsNew = 1 AND DB_ID(" + lit(rollback) +
           ") IS NULL AND @ReverseStageOwned = 1 AND (@ReverseTargetOldProperty = 0 OR @ReverseTargetOldOwned = 1) BEGIN",
       single(target, stage),
       refuse_unless("NOT " + identity_is(target, target_identity) + " OR NOT " + identity_is(stage, stage_identity),
                     "restore reverse branch one identity changed"),
       TRY(build_local_restore_property_probe("ReverseB1Target", target, rollback_role)),
       TRY(build_local_restore_property_probe("ReverseB1Stage", stage, stage_role)),
       refuse_unless("@ReverseB1StageOwned = 0 OR (@ReverseB1TargetProperty = 1 AND @ReverseB1TargetOwned = 0)",
                     "restore reverse branch one ownership changed"),
       "IF @ReverseB1TargetOwned = 1 BEGIN " + batch_of({remove_target_rollback}) + " END;",
       "DROP DATABASE " + ident(stage) + "; ALTER DATABASE " + ident(target) + " SET MULTI_USER;", reverse_markers,
       "RETURN; END;"});
  // Here no database has the target name. The old one is renamed back, loses its stamp and is
  // opened to users before the stage is dropped, so a failing drop does not keep the original out
  // of service.
  const std::string branch_two = batch_of(
      {"IF DB_ID(" + lit(target) +
           ") IS NULL AND @StageIsNew = 1 AND @RollbackIsOld = 1 AND @ReverseStageOwned = 1 AND @ReverseRollbackOwned = "
           "1 BEGIN",
       single(rollback, stage),
       refuse_unless("NOT " + identity_is(rollback, target_identity) + " OR NOT " + identity_is(stage, stage_identity),
                     "restore reverse branch two identity changed"),
       TRY(build_local_restore_property_probe("ReverseB2Stage", stage, stage_role)),
       TRY(build_local_restore_property_probe("ReverseB2Rollback", rollback, rollback_role)),
       refuse_unless("@ReverseB2StageOwned = 0 OR @ReverseB2RollbackOwned = 0",
                     "restore reverse branch two ownership changed"),
       "ALTER DATABASE " + ident(rollback) + " MODIFY NAME = " + ident(target) + ";", remove_target_rollback,
       "ALTER DATABASE " + ident(target) + " SET MULTI_USER; DROP DATABASE " + ident(stage) + ";", reverse_markers,
       "RETURN; END;"});
  // Undoes the two renames in an order that keeps the names free: the new database first returns
  // to the stage name, then the old one takes the target name. The DROP that follows therefore
  // names the stage but removes the new database.
  const std::string branch_three = batch_of(
      {"IF @TargetIsNew = 1 AND DB_ID(" + lit(stage) +
           ") IS NULL AND @RollbackIsOld = 1 AND @ReverseTargetNewOwned = 1 AND @ReverseRollbackOwned = 1 BEGIN",
       single(target, rollback),
       refuse_unless("NOT " + identity_is(target, stage_identity) + " OR NOT " + identity_is(rollback, target_identity),
                     "restore reverse branch three identity changed"),
       TRY(build_local_restore_property_probe("ReverseB3Target", target, stage_role)),
       TRY(build_local_restore_property_probe("ReverseB3Rollback", rollback, rollback_role)),
       refuse_unless("@ReverseB3TargetOwned = 0 OR @ReverseB3RollbackOwned = 0",
                     "restore reverse branch three ownership changed"),
       "ALTER DATABASE " + ident(target) + " MODIFY NAME = " + ident(stage) + "; ALTER DATABASE " + ident(rollback) +
           " MODIFY NAME = " + ident(target) + ";",
       remove_target_rollback,
       "ALTER DATABASE " + ident(target) + " SET MULTI_USER; DROP DATABASE " + ident(stage) + ";", reverse_markers,
       "RETURN; END;"});
  // Stores a condition as a bit at the start of the batch, so the branches test the state as it
  // was found and not as a rename has left it.
  const auto flag = [](std::string_view name, const std::string& condition) {
    return "DECLARE @" + std::string(name) + " bit = CASE WHEN " + condition + " THEN 1 ELSE 0 END;";
  };
  // The target is probed for both roles because it can hold either the old or the new database. If
  // no branch matches, the last statement throws and the databases are left as they are. That
  // includes a repeated reversal, since the stage is already gone by then.
  return master_batch(
      {TRY(build_local_restore_app_lock(target_identity)), flag("TargetIsOld", identity_is(target, target_identity)),
       flag("TargetIsNew", identity_is(target, stage_identity)), flag("StageIsNew", identity_is(stage, stage_identity)),
       flag("RollbackIsOld", identity_is(rollback, target_identity)),
       TRY(build_local_restore_property_probe("ReverseTargetOld", target, rollback_role)),
       TRY(build_local_restore_property_probe("ReverseTargetNew", target, stage_role)),
       TRY(build_local_restore_property_probe("ReverseStage", stage, stage_role)),
       TRY(build_local_restore_property_probe("ReverseRollback", rollback, rollback_role)),
       TRY(build_local_restore_no_user_activity_guard("restore reverse", {target, stage, rollback})), branch_one,
       branch_two, branch_three, throw_text("ambiguous restore state preserved")});
}

// Takes the first line whose text before the first "|" equals the marker exactly; "MARK|<guid>"
// yields the GUID for marker MARK. Other lines, such as server messages, are passed over. A
// matching line with a malformed GUID is an error, and the search does not go on.
Result<std::string> parse_local_restore_identity(std::string_view output, std::string_view marker) {
  for (const auto line : output_lines(output)) {
    const auto trimmed = text::trim(line);
    const auto bar = trimmed.find('|');
    if (bar == std::string_view::npos) continue;
    if (trimmed.substr(0, bar) != marker) continue;
    const auto identity = text::trim(trimmed.substr(bar + 1));
    TRY(validate_database_identity(identity));
    // The spelling stays as the server printed it, since later batches compare it as text with the
    // same conversion of database_guid.
    return std::string(identity);
  }
  return VelmoraError::message("SQL Server restore database identity is unavailable");
}

// Reads RESTORE FILELISTONLY rows by position: column 0 is the logical name, 2 the type and 4 the
// size. From "Shop|/data/Shop.mdf|D|PRIMARY|8388608" it keeps "Shop" and 'D'. The size is only
// checked for being a number.
Result<std::vector<LocalRestoreFileEntry>> parse_local_restore_file_list(std::string_view output) {
  std::vector<LocalRestoreFileEntry> entries;
  std::set<std::string, std::less<>> seen;
  for (const auto line : output_lines(output)) {
    if (text::trim(line).empty()) continue;
    std::vector<std::string_view> columns;
    // Splits the untrimmed line, because spaces at its start would belong to the logical name.
    std::string_view rest = line;
    for (;;) {
      const auto bar = rest.find('|');
      columns.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // Only data (D) and log (L) files are accepted. A single row of another type refuses the whole
    // list instead of being left out, because the restore would then miss a file.
    if (columns.size() < 5 || columns[0].empty() || (columns[2] != "D" && columns[2] != "L") ||
        !text::parse_decimal<std::uint64_t>(columns[4], text::PlusSign::accepted)) {
      return VelmoraError::message("SQL Server restore file list is invalid");
    }
    // Logical names identify the files in a restore, so two equal ones would be ambiguous. The
    // comparison is exact, including upper and lower case.
    if (!seen.emplace(columns[0]).second) {
      return VelmoraError::message("SQL Server restore file list contains duplicate logical names");
    }
    entries.push_back({std::string(columns[0]), columns[2].front()});
  }
  const auto out_of_bounds = [] { return VelmoraError::message("SQL Server restore file list exceeds the supported bounds"); };
  // An empty list passes this limit but is refused at the end, where at least one data file and
  // one log file are required.
  if (entries.size() > 32) return out_of_bounds();
  bool data = false;
  bool log = false;
  for (const auto& entry : entries) {
    // The length 3 is given explicitly because the set of refused characters starts with a NUL.
    if (entry.logical_name.size() > 256 || entry.logical_name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return out_of_bounds();
    }
    data = data || entry.type == 'D';
    log = log || entry.type == 'L';
  }
  if (!data || !log) return out_of_bounds();
  return entries;
}

Result<std::string> local_restore_database_identity(DockerCli& docker, const SqlServerContainer& container,
                                                    std::string_view database) {
  // The same marker goes into the query and the parser, which is how the row is found in the
  // output. Despite its wording, the GUID returned is that of whichever database the caller names.
  constexpr std::string_view marker = "VL_LOCAL_RESTORE_STAGE_IDENTITY";
  const auto query = TRY(build_local_restore_identity_query(database, marker));
  const auto output = TRY(run_sqlcmd_stdin_internal(docker, container, query, nullptr));
  return parse_local_restore_identity(output, marker);
}

}  // namespace velmora::project_database_transfer::implementation
