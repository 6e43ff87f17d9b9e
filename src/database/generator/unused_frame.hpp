#pragma once
// What the unused-row, account and most popular accounts generators share: their request records,
// the frame every builder runs (batch sizes, database report, rules source, snapshot with its
// optional copy, the refusal of unsafe names, then the confined write and the report), the key
// lookups their plans use, and the pieces of the guarded scripts: their opening, the foreign-key
// guard, the ID tables and the pending-batch loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/records.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/snapshot.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

// The one request of the eleven cleanup builders.
struct UnusedJobgroupCleanupSqlGeneratorRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> fk_snapshot;
  std::shared_ptr<const DatabaseSchemaSnapshot> preloaded_fk_snapshot;  // as in CleanupSqlGeneratorRequest
  std::optional<std::filesystem::path> snapshot_output;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;
  std::optional<std::uint32_t> delete_batch_size;
  std::optional<std::uint32_t> root_batch_size;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  bool trusted_connection = false;
};

struct MostPopularAccountsSqlGeneratorRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> output;
};

// The given size with 0 raised to 1, or the fallback.
std::uint32_t batch_size_or(std::optional<std::uint32_t> given, std::uint32_t fallback);

// The snapshot loader's request: this request's files, login and batch settings, root "PolicyPeriod".
CleanupSqlGeneratorRequest snapshot_request(const UnusedJobgroupCleanupSqlGeneratorRequest& request);

struct UnusedFrameInputs {
  DatabaseOptimizationReport report;
  std::optional<std::filesystem::path> rules_path;
  SnapshotLoadResult loaded;
};
// The database report, the rules source, the snapshot and its requested copy, in this order;
// then every snapshot name (and the rules' names, when given) refused if it could end a comment
// line or reach sqlcmd's own syntax.
Result<UnusedFrameInputs> load_unused_frame_inputs(const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Status refuse_unsafe_frame_names(const UnusedFrameInputs& in, const CleanupRuleSet& rules);

// Writes the script at `output` or the default file and fills the report: the database report's
// warnings, the snapshot load's, then `own_warnings`.
Result<CleanupSqlGeneratorReport> finish_unused_frame(const UnusedJobgroupCleanupSqlGeneratorRequest& request,
                                                      const UnusedFrameInputs& in, std::string_view default_file,
                                                      std::string_view root_table, std::string_view script,
                                                      const std::vector<std::string>& own_warnings = {});

// The whole frame for a script made from the snapshot alone: the inputs, the refusal of unsafe
// names (no rules), `script` (its error, such as NotApplicable, ends the run before anything is
// written), then finish_unused_frame.
using FrameScript = std::function<Result<std::string>(const DatabaseSchemaSnapshot&)>;
Result<CleanupSqlGeneratorReport> build_unused_frame_script(const UnusedJobgroupCleanupSqlGeneratorRequest& request,
                                                            std::string_view default_file, std::string_view root_table,
                                                            const FrameScript& script,
                                                            const std::vector<std::string>& own_warnings = {});

// The first enabled single-column key from the child table to the parent table, in snapshot order.
std::optional<SnapshotForeignKey> resolve_snapshot_fk(const std::vector<SnapshotForeignKey>& keys,
                                                      std::int32_t child_object_id, std::int32_t parent_object_id);
// The same, also requiring the child column to equal `column` ignoring ASCII case.
std::optional<SnapshotForeignKey> resolve_snapshot_fk_on(const std::vector<SnapshotForeignKey>& keys,
                                                         std::int32_t child_object_id, std::int32_t parent_object_id,
                                                         std::string_view column);

// The table resolve_table finds for the name without a schema, or nothing (its error dropped).
std::optional<SqlTableTarget> resolve_target(const DatabaseSchemaSnapshot& snapshot, std::string_view name);

// Enabled, single-column, onto the table's ID (ignoring ASCII case), in snapshot order.
bool is_direct_reference_to(const SnapshotForeignKey& key, std::int32_t parent_object_id);
std::vector<SnapshotForeignKey> direct_references(const DatabaseSchemaSnapshot& snapshot,
                                                  std::int32_t parent_object_id);

// "schema.table", unbracketed.
std::string dotted_name(std::string_view schema, std::string_view table);
std::string dotted_name(const SqlTableTarget& target);
std::string qualify(const SqlTableTarget& target);

// "IF OBJECT_ID('tempdb..#t') IS NOT NULL DROP TABLE #t;" per name.
void emit_temp_drops(std::string& out, const std::vector<std::string_view>& names);
// "IF EXISTS (SELECT 1 FROM sys.indexes ...) ALTER INDEX ALL ON ... REBUILD;"
std::string index_rebuild_line(std::int32_t object_id, std::string_view qualified);

// The live-key guard: #known_fks is created by the caller; this writes #actual_fks from
// sys.foreign_key_columns for `filter` ("= 12" or "IN (1, 2)"), an empty line, and the IF EXISTS
// block that lists keys #known_fks lacks and throws 51000 with `label`; `gap_before_throw`
// puts an empty line before the THROW.
void emit_actual_fks(std::string& out, std::string_view filter);
void emit_known_fk_guard(std::string& out, std::string_view label, bool gap_before_throw);

// A guarded script's opening: the generated-by line, `comments` (whole lines), the session
// settings, `declarations`, the drops of `temps` and an empty line.
std::string open_guarded_script(std::string_view comments, std::string_view declarations,
                                const std::vector<std::string_view>& temps);
// #known_fks, with a row a key the script expects: parent, child and the key's child column.
struct KnownFk {
  const SqlTableTarget& parent;
  const SqlTableTarget& child;
  const SnapshotForeignKey& key;
};
void emit_known_fks(std::string& out, std::initializer_list<KnownFk> keys);
// "CREATE TABLE #t (ID decimal(38, 0) NOT NULL PRIMARY KEY);" per name, then an empty line.
void emit_decimal_id_tables(std::string& out, std::initializer_list<std::string_view> names);
// Deletes the rows of `table` whose IDs `pending` holds, `batch_size` at a time through `batch`;
// `child_deletes` (worded against `batch`) run first in each round.
void emit_pending_batch_loop(std::string& out, std::string_view pending, std::string_view batch,
                             std::uint32_t batch_size, std::string_view table, std::string_view child_deletes = {});

}  // namespace velmora::database::generator
