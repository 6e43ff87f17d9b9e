#pragma once
// The pieces of T-SQL the inactive account script repeats for every referencing table: the
// ID-or-public-ID match, the branch context its error handler logs, the set-aside (blocked)
// bookkeeping, and the blocks that detach, delete or set aside the rows of one referencing column
// of an account or of an account contact. Every emitter appends whole lines and cannot fail.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/snapshot.hpp"

namespace velmora::database::generator {

// The aliases are fixed words of the caller, written as given.
std::string id_or_public_id_match_expression(std::string_view source_alias, std::string_view column,
                                             std::string_view target_alias);
void emit_unactive_account_branch_context(std::string& out, std::string_view branch, std::string_view schema,
                                          std::string_view table, std::string_view column, std::string_view indent);
void emit_mark_unactive_account_blocked_pass_ids(std::string& out, std::string_view indent);
void emit_prune_unactive_account_batch_refs(std::string& out, std::string_view indent);
// The blocked-log insert for a branch, table (dotted) and column.
void emit_unactive_account_blocked_log(std::string& out, std::string_view indent, std::string_view branch,
                                       std::string_view dotted_table, std::string_view column);

void emit_account_batch_nullable_or_block_by_temp_ids(std::string& out, std::string_view schema, std::string_view table,
                                                      std::string_view column, std::string_view branch,
                                                      bool detach_nullable, bool block_non_nullable,
                                                      bool delete_non_nullable);
void emit_resilient_account_batch_detach_or_delete_by_temp_ids(std::string& out, const DatabaseSchemaSnapshot& snapshot,
                                                               std::string_view schema, std::string_view table,
                                                               std::string_view column, std::uint32_t batch_size,
                                                               std::span<const SnapshotForeignKey> blockers,
                                                               std::span<const SnapshotForeignKey> tails,
                                                               bool block_only, bool skip_block,
                                                               std::optional<std::string> blocked_select);

// The same with the tails' own children looked up through `descendants` (an object id's
// direct_enabled_id_descendants), so a caller writing many blocks indexes the snapshot once.
using DescendantLookup = std::function<const std::vector<SnapshotForeignKey>&(std::int32_t)>;
void emit_resilient_account_batch_detach_or_delete_by_temp_ids(std::string& out, const DescendantLookup& descendants,
                                                               std::string_view schema, std::string_view table,
                                                               std::string_view column, std::uint32_t batch_size,
                                                               std::span<const SnapshotForeignKey> blockers,
                                                               std::span<const SnapshotForeignKey> tails,
                                                               bool block_only, bool skip_block,
                                                               std::optional<std::string> blocked_select);

void emit_accountcontact_batch_nullable_or_block_by_temp_ids(std::string& out, std::string_view accountcontact_table,
                                                             std::string_view account_table, std::string_view schema,
                                                             std::string_view table, std::string_view column,
                                                             std::string_view branch, bool detach_nullable,
                                                             bool block_non_nullable, bool delete_non_nullable);
void emit_resilient_accountcontact_batch_detach_or_delete_by_temp_ids(std::string& out, std::string_view account_table,
                                                                      std::string_view accountcontact_table,
                                                                      std::string_view schema, std::string_view table,
                                                                      std::string_view column, std::uint32_t batch_size,
                                                                      std::span<const SnapshotForeignKey> blockers,
                                                                      std::span<const SnapshotForeignKey> tails,
                                                                      bool block_only, bool skip_block);

// The direct references to a table (enabled, single-column, onto ID), stably sorted by child
// schema, table and column, byte-wise.
std::vector<SnapshotForeignKey> direct_enabled_id_descendants(const DatabaseSchemaSnapshot& snapshot,
                                                              std::int32_t parent_object_id);

}  // namespace velmora::database::generator
