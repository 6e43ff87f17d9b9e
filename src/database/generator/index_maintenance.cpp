/*
 * Writes T-SQL text that decides at run time which indexes to rebuild and how far to shrink the
 * database files; nothing here connects to a database. Targets are gathered in a map keyed by
 * object id, turned into a sorted list and passed to the stage writer, which emits one rebuild
 * block per table. Each block builds ALTER INDEX statements from the server's own statistics into
 * the script variable @sql and executes them. The surrounding script must therefore declare @sql
 * before either stage.
 */
#include "database/generator/index_maintenance.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

bool is_ze7_table(std::string_view name) {
  return text::ascii_iequals(name, "pcx_ze7cost") || text::ascii_iequals(name, "pcx_ze7compsubline_ext");
}

// Writes one line at the block's base indent plus extra spaces. It holds a reference to the output
// string, so that string must outlive it.
struct Indented {
  std::string& out;
  std::string base;
  void operator()(std::size_t extra, std::string_view text) const {
    out += base;
    out.append(extra, ' ');
    out += text;
    out += '\n';
  }
};

// Leaves the WITH list open after a comma, so the caller must continue with another common table
// expression. The leading semicolon ends the previous statement, which T-SQL requires before such
// a WITH. The sums have no GROUP BY and so give exactly one row, which lets callers cross join it
// without multiplying indexes. Pages are 8 KB: 12800 pages * 8 / 1024 is 100 MB.
void emit_size_statistics(const Indented& w, std::int32_t id) {
  w(0, ";WITH table_size_stats AS (");
  w(4, "SELECT");
  w(8, "approx_rows = SUM(CASE WHEN ps.index_id IN (0, 1) THEN CAST(ps.row_count AS bigint) ELSE 0 END),");
  w(8,
    "data_mb = SUM(CASE WHEN ps.index_id IN (0, 1) THEN CAST(ps.in_row_data_page_count + ps.lob_used_page_count + "
    "ps.row_overflow_used_page_count AS bigint) ELSE 0 END) * 8.0 / 1024.0,");
  // A heap adds nothing to the index size, a clustered index only its used pages beyond the data
  // pages, and a nonclustered index all its used pages.
  w(8,
    "index_mb = SUM(CASE WHEN ps.index_id = 0 THEN 0 WHEN ps.index_id = 1 THEN CAST(CASE WHEN ps.used_page_count > "
    "ps.in_row_data_page_count + ps.lob_used_page_count + ps.row_overflow_used_page_count THEN ps.used_page_count - "
    "ps.in_row_data_page_count - ps.lob_used_page_count - ps.row_overflow_used_page_count ELSE 0 END AS bigint) ELSE "
    "CAST(ps.used_page_count AS bigint) END) * 8.0 / 1024.0");
  w(4, "FROM sys.dm_db_partition_stats ps");
  w(4, "JOIN sys.indexes ti ON ti.object_id = ps.object_id AND ti.index_id = ps.index_id");
  w(4, fmt::format("WHERE ps.object_id = {}", id));
  w(0, "),");
}

// Index id 0 is a heap, which has no index name to alter. Disabled indexes are left out because a
// rebuild would enable them again.
void emit_index_filters(const Indented& w, std::int32_t id) {
  w(4, fmt::format("WHERE i.object_id = {}", id));
  w(6, "AND i.index_id > 0");
  w(6, "AND i.type_desc IN (N'CLUSTERED', N'NONCLUSTERED')");
  w(6, "AND i.is_disabled = 0");
  w(6, "AND i.is_hypothetical = 0");
}

}  // namespace

// The first entry for an object id stays; a later one with another spelling is ignored. has_id is
// stored as false whatever the source table says.
void insert_index_target(IndexTargetSet& set, std::int32_t object_id, std::string_view schema_name,
                         std::string_view table_name) {
  set.try_emplace(object_id, SqlTableTarget{std::string(schema_name), std::string(table_name), object_id, false});
}

// The map is ordered by object id, so the list is sorted again to give the script a stable order
// by name.
std::vector<SqlTableTarget> index_target_list(const IndexTargetSet& set) {
  std::vector<SqlTableTarget> list;
  for (const auto& [id, target] : set) list.push_back(target);
  std::sort(list.begin(), list.end(), [](const SqlTableTarget& a, const SqlTableTarget& b) {
    return std::tie(a.schema_name, a.table_name, a.object_id) < std::tie(b.schema_name, b.table_name, b.object_id);
  });
  return list;
}

void emit_index_maintenance_stage(std::string& out, const std::vector<SqlTableTarget>& targets,
                                  const IndexMaintenanceOptions& o) {
  // The optionals are tested for presence, not value, so an explicit 0 still turns the stage on.
  const bool anything = o.rebuild_min_used_mb || o.rebuild_min_fragmentation_percent || o.rebuild_skip_recent_hours ||
                        o.rebuild_oversized_indexes || o.page_compression || o.force_ze7_compression;
  // Returning before BEGIN matters because T-SQL rejects an empty BEGIN ... END block.
  if (targets.empty() || !anything) return;
  out += "BEGIN\n";
  for (const auto& target : targets) {
    out += "\n";
    line(out, "    ", fmt::format("-- index rebuild for {}", qualify(target.schema_name, target.table_name)));
    emit_index_rebuild_sql(out, target, o, "    ");
  }
  out += "END;\n";
}

// Writes a rebuild pass and, where compression applies, a second pass that measures the table
// afresh after the first has run. The fallbacks 256 MB, 20 percent and 24 hours serve callers that
// left a threshold unset.
void emit_index_rebuild_sql(std::string& out, const SqlTableTarget& target, const IndexMaintenanceOptions& o,
                            std::string_view indent) {
  const Indented w{out, std::string(indent)};
  const std::int32_t id = target.object_id;
  // The qualified name ends up inside an N'...' literal, so its quotes must be escaped.
  const std::string table = quote_escaped(qualify(target.schema_name, target.table_name));
  w(0, "SET @sql = NULL;");
  emit_size_statistics(w, id);
  w(0, "candidate_indexes AS (");
  w(4, "SELECT");
  w(8, "i.name");
  w(4, "FROM sys.indexes i");
  w(4, "CROSS JOIN table_size_stats sz");
  w(4, fmt::format("JOIN sys.dm_db_index_physical_stats(DB_ID(), {}, NULL, NULL, 'LIMITED') ips ON ips.object_id = "
                   "i.object_id AND ips.index_id = i.index_id",
                   id));
  // The outer apply keeps an index without a statistics row; its NULL date then counts as not
  // recent.
  w(4, "OUTER APPLY sys.dm_db_stats_properties(i.object_id, i.index_id) sp");
  emit_index_filters(w, id);
  w(6, "AND ips.index_level = 0");
  w(6, "AND ips.alloc_unit_type_desc = N'IN_ROW_DATA'");
  w(4, "GROUP BY i.name, i.index_id, sz.approx_rows, sz.data_mb, sz.index_mb");
  w(4, fmt::format("HAVING SUM(ips.page_count) * 8.0 / 1024 >= {}", o.rebuild_min_used_mb.value_or(256)));
  // Fragmentation is weighted by pages: 900 pages at 10 percent and 100 at 90 percent give 18,
  // below the default of 20. NULLIF turns a zero page total into NULL, which fails the test
  // instead of dividing by zero.
  w(7, fmt::format("AND SUM(CAST(ips.avg_fragmentation_in_percent AS float) * ips.page_count) / "
                   "NULLIF(SUM(CAST(ips.page_count AS float)), 0.0) >= {}",
                   o.rebuild_min_fragmentation_percent.value_or(20)));
  // Skips an index whose statistics were updated within the window and have seen no changes since,
  // as is the case shortly after a rebuild.
  w(7, fmt::format("AND MAX(CASE WHEN sp.last_updated >= DATEADD(hour, -{}, SYSDATETIME()) AND "
                   "ISNULL(sp.modification_counter, 0) = 0 THEN 1 ELSE 0 END) = 0",
                   o.rebuild_skip_recent_hours.value_or(24)));
  // AND binds tighter than OR, so this condition alone admits an index, past the size,
  // fragmentation and recency tests. With 100 MB of data and 150 MB of indexes, each index left by
  // the WHERE filters is rebuilt.
  if (o.rebuild_oversized_indexes) w(7, "OR (ISNULL(sz.index_mb, 0) > ISNULL(sz.data_mb, 0))");
  w(0, ")");
  // The cast to nvarchar(max) keeps STRING_AGG from hitting its 8000-byte limit. With no
  // candidates the aggregate is NULL and the check below skips execution.
  w(0, fmt::format("SELECT @sql = STRING_AGG(CAST(N'ALTER INDEX ' + QUOTENAME(name) + N' ON {} REBUILD;' AS "
                   "nvarchar(max)), CHAR(10)) FROM candidate_indexes;",
                   table));
  w(0, "IF @sql IS NOT NULL EXEC sp_executesql @sql;");

  const bool ze7 = o.force_ze7_compression && is_ze7_table(target.table_name);
  if (!o.page_compression && !ze7) return;
  out += "\n";
  w(0, "SET @sql = NULL;");
  emit_size_statistics(w, id);
  w(0, "compression_candidate_indexes AS (");
  w(4, "SELECT");
  w(8, "i.name");
  w(4, "FROM sys.indexes i");
  w(4, "CROSS JOIN table_size_stats sz");
  w(4, "JOIN sys.partitions p ON p.object_id = i.object_id AND p.index_id = i.index_id");
  emit_index_filters(w, id);
  w(4, "GROUP BY i.name, i.index_id, sz.approx_rows, sz.data_mb, sz.index_mb");
  // One partition without PAGE compression is enough to pick the index, and ROW compression counts
  // as without.
  w(4, "HAVING MAX(CASE WHEN p.data_compression_desc <> N'PAGE' THEN 1 ELSE 0 END) = 1");
  // A forced table takes every index that passed the line above; other tables must also have more
  // index than data.
  w(7, ze7 ? "AND 1 = 1" : "AND ISNULL(sz.index_mb, 0) > ISNULL(sz.data_mb, 0)");
  w(0, ")");
  w(0, fmt::format("SELECT @sql = STRING_AGG(CAST(N'ALTER INDEX ' + QUOTENAME(name) + N' ON {} REBUILD WITH "
                   "(DATA_COMPRESSION = PAGE);' AS nvarchar(max)), CHAR(10)) FROM compression_candidate_indexes;",
                   table));
  w(0, "IF @sql IS NOT NULL EXEC sp_executesql @sql;");
}

void emit_database_shrink_stage(std::string& out) {
  const Indented w{out, ""};
  w(0, "BEGIN");
  w(4, "DECLARE @ShrinkFileName sysname;");
  w(4, "DECLARE @ShrinkFileType nvarchar(60);");
  w(4, "DECLARE @ShrinkCurrentSizeMb decimal(19, 2);");
  w(4, "DECLARE @ShrinkUsedMb decimal(19, 2);");
  w(4, "DECLARE @ShrinkTargetMb int;");
  w(4, "DECLARE @ShrinkRowsReserveMb int = 3072;");
  w(4, "DECLARE @ShrinkLogTargetMb int = 1024;");
  out += "\n";
  w(4, "DECLARE shrink_cursor CURSOR LOCAL FAST_FORWARD FOR");
  w(4, "SELECT name, type_desc, size / 128.0, FILEPROPERTY(name, 'SpaceUsed') / 128.0");
  w(4, "FROM sys.database_files");
  w(4, "WHERE state_desc = N'ONLINE';");
  out += "\n";
  w(4, "OPEN shrink_cursor;");
  w(4, "FETCH NEXT FROM shrink_cursor INTO @ShrinkFileName, @ShrinkFileType, @ShrinkCurrentSizeMb, @ShrinkUsedMb;");
  out += "\n";
  w(4, "WHILE @@FETCH_STATUS = 0");
  w(4, "BEGIN");
  // A log file aims for its used size but at least 1024 MB, a data file for its used size plus
  // 3072 MB. A data file of 10000 MB with 5000 used gets 8072 and is shrunk, since 10000 exceeds
  // 8072 + 128.
  w(8,
    "SET @ShrinkTargetMb = CASE WHEN @ShrinkFileType = N'LOG' THEN CASE WHEN CEILING(ISNULL(@ShrinkUsedMb, 0)) > "
    "@ShrinkLogTargetMb THEN CEILING(ISNULL(@ShrinkUsedMb, 0)) ELSE @ShrinkLogTargetMb END ELSE "
    "CEILING(ISNULL(@ShrinkUsedMb, 0) + @ShrinkRowsReserveMb) END;");
  w(8, "IF @ShrinkCurrentSizeMb > @ShrinkTargetMb + 128");
  w(8, "BEGIN");
  w(12,
    "SET @sql = N'DBCC SHRINKFILE (' + QUOTENAME(@ShrinkFileName, CHAR(39)) + N', ' + CAST(@ShrinkTargetMb AS "
    "nvarchar(20)) + N');';");
  w(12, "EXEC sp_executesql @sql;");
  w(8, "END;");
  // The fetch stands outside the IF so that a file left alone still advances the cursor; inside
  // it, the loop would never end.
  w(8, "FETCH NEXT FROM shrink_cursor INTO @ShrinkFileName, @ShrinkFileType, @ShrinkCurrentSizeMb, @ShrinkUsedMb;");
  w(4, "END;");
  out += "\n";
  w(4, "CLOSE shrink_cursor;");
  w(4, "DEALLOCATE shrink_cursor;");
  w(0, "END;");
}

}  // namespace velmora::database::generator
