#pragma once
// The candidate cleanup plans of the optimization report: retention plans that follow the entity
// metadata's foreign keys so dependent rows are counted and deleted before the rows they point
// to, the log-table plan and the configured pre-server commands. Proposals for review only.
//
// Table and foreign-key column names go into the SQL as the metadata spells them, unquoted, but
// only when they are plain identifiers (an ASCII letter or "_", then letters, digits, "_" or "$"); any other
// name leaves its entity's statements out with a note, so a hostile name never adds a statement
// (timestamp columns are always one of the catalog's twelve plain names).
// Names in SQL comment lines have their control characters replaced, so none ends its comment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/sections.hpp"
#include "database/metadata_catalog.hpp"
#include "database/optimization_report.hpp"

namespace velmora::database {

std::optional<std::string> preferred_timestamp_column(const EntityMetadata& entity);
std::optional<std::string> preferred_login_timestamp_column(const EntityMetadata& entity);

using TimestampChooser = std::function<std::optional<std::string>(const EntityMetadata&)>;

SqlPlan build_cascade_retention_plan(const std::filesystem::path& project_root, const DatabaseRuntime& runtime,
                                     const MetadataCatalog& catalog, std::string_view plan_name,
                                     const EntityMetadata* entity, std::uint32_t retention_months,
                                     const TimestampChooser& chooser, std::string_view missing_metadata_note,
                                     std::string_view no_sql_line);

void collect_cascade_cleanup_sql(const MetadataCatalog& catalog, const EntityMetadata& entity,
                                 const std::string& predicate, std::vector<std::string>& validation,
                                 std::vector<std::string>& candidate, std::vector<std::string>& notes,
                                 std::set<std::string>& emitted_deletes, std::vector<std::string>& path);

// The report's five plans in their order (the fifth only with configured commands).
std::vector<SqlPlan> report_plans(const std::filesystem::path& project_root, const DatabaseRuntime& runtime,
                                  const MetadataCatalog& catalog, const config::SqlConfig& sql);

// Whether a name may be written into the plans' SQL unquoted.
bool is_plain_sql_identifier(std::string_view name);

}  // namespace velmora::database
