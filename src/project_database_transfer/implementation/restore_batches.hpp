/*
 * Splits a staged restore into pure text functions, which build or read strings, and one function
 * that is handed a Docker connection, local_restore_database_identity. The builders take no
 * DockerCli, so a caller has to run each batch itself and pass the output on. The restore works
 * with three database names, target, stage and rollback, and ties them to identities and an
 * operation token that are handed in again for each later batch. Nothing here holds state between
 * calls, so the caller must keep those values unchanged from the stamp to the final cleanup or
 * reversal.
 */
#pragma once
// The SQL batches of the staged local restore, generated from validated inputs only: the target
// inspection, the names check, the identity query, the backup reads and the guarded batches that
// stamp, check, swap, verify, clean up and reverse; plus the readers of sqlcmd output, the role
// tokens and the identity form. Each batch succeeds by selecting its marker and refuses with
// THROW 51000.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"

namespace velmora::project_database_transfer::implementation {

// Inline constexpr gives every including source file the same constant. It is separate from
// rollback_stamp_property, which the query in rollback_receipts.cpp looks up.
inline constexpr std::string_view restore_ownership_property = "VelmoraRestoreToken";

// Equality is memberwise, so two file lists can be compared as whole vectors; order counts, and a
// data file and a log file with the same logical name, such as {"Main", 'D'} and {"Main", 'L'},
// differ.
struct LocalRestoreFileEntry {
  std::string logical_name;
  char type = 'D';  // 'D' data, 'L' log
  bool operator==(const LocalRestoreFileEntry&) const = default;
};

Status validate_database_identity(std::string_view identity);
Result<std::string> local_restore_role_token(std::string_view operation_token, std::string_view role);
Status validate_local_restore_ownership_token(std::string_view token);

Result<std::string> build_local_restore_app_lock(std::string_view target_identity);
// The three property builders take a role token where the larger batches take the operation token.
// Both are string views, so the compiler will not notice if one is passed for the other.
Result<std::string> build_local_restore_property_probe(std::string_view prefix, std::string_view database,
                                                       std::string_view role_token);
Result<std::string> build_local_restore_add_property(std::string_view database, std::string_view role_token);
Result<std::string> build_local_restore_remove_property(std::string_view database, std::string_view role_token);
Result<std::string> build_local_restore_no_user_activity_guard(std::string_view label,
                                                               const std::vector<std::string_view>& names);

Result<std::string> build_local_restore_inspection_query(std::string_view target);
Result<std::string> build_local_restore_names_available_query(std::string_view stage, std::string_view rollback);
Result<std::string> build_local_restore_identity_query(std::string_view database, std::string_view marker);
// The three artifact queries return a plain string rather than a Result, so they cannot report a
// bad path to the caller.
std::string build_local_restore_header_query(std::string_view artifact);
std::string build_local_restore_verify_backup_query(std::string_view artifact);
std::string build_local_restore_file_list_query(std::string_view artifact);
Result<std::string> build_local_restore_stamp_query(std::string_view stage, std::string_view stage_identity,
                                                    std::string_view operation_token);
Result<std::string> build_local_restore_stage_check_query(std::string_view stage);
// The commit, verify and reverse builders share one order of six string views. Swapping two of
// them still compiles, so check the order at each call.
Result<std::string> build_local_restore_commit_query(std::string_view target, std::string_view target_identity,
                                                     std::string_view stage, std::string_view stage_identity,
                                                     std::string_view rollback, std::string_view operation_token);
Result<std::string> build_local_restore_verify_query(std::string_view target, std::string_view target_identity,
                                                     std::string_view stage, std::string_view stage_identity,
                                                     std::string_view rollback, std::string_view operation_token);
// The order differs from the commit builder: stage_identity follows target and target_identity
// comes after rollback. This fits the state after the swap, when the restored database carries the
// target name and the former one the rollback name.
Result<std::string> build_local_restore_rollback_cleanup_query(std::string_view target,
                                                               std::string_view stage_identity,
                                                               std::string_view rollback,
                                                               std::string_view target_identity,
                                                               std::string_view operation_token);
Result<std::string> build_local_restore_target_stamp_cleanup_query(std::string_view target,
                                                                   std::string_view stage_identity,
                                                                   std::string_view target_identity,
                                                                   std::string_view operation_token);
Result<std::string> build_local_restore_reverse_query(std::string_view target, std::string_view target_identity,
                                                      std::string_view stage, std::string_view stage_identity,
                                                      std::string_view rollback, std::string_view operation_token);

// Pass the marker that was given to build_local_restore_identity_query; only the caller keeps the
// two in step.
Result<std::string> parse_local_restore_identity(std::string_view output, std::string_view marker);
Result<std::vector<LocalRestoreFileEntry>> parse_local_restore_file_list(std::string_view output);
Result<std::string> local_restore_database_identity(DockerCli& docker, const SqlServerContainer& container,
                                                    std::string_view database);

}  // namespace velmora::project_database_transfer::implementation
