#include "database/retention_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::database {
namespace {

constexpr std::array<std::string_view, 7> kPreferredTimestamps = {
    "WrittenDate", "CreateTime", "CreateDate", "UpdateTime", "LastUpdatedTime", "ModifiedTime", "RetiredTime"};
constexpr std::array<std::string_view, 5> kPreferredLoginTimestamps = {"LastLoginTime", "LastLoginDate", "LoginTime",
                                                                       "LastAccessTime", "AccessTime"};
constexpr std::array<std::string_view, 6> kLogWords = {"log", "history", "message", "instrumented", "audit", "error"};

template <std::size_t N>
std::optional<std::string> first_preferred(const EntityMetadata& entity, const std::array<std::string_view, N>& names) {
  for (const std::string_view name : names) {
    for (const auto& column : entity.timestamp_columns) {
      if (text::ascii_iequals(column, name)) return std::string(name);
    }
  }
  return std::nullopt;
}

// Text for an SQL comment line: a line break (or any control character) would end the comment.
std::string comment_safe(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(value.substr(at), &c);
    if (length == 0 || c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      out += "\uFFFD";
      at += length == 0 ? 1 : length;
      continue;
    }
    out.append(value.substr(at, length));
    at += length;
  }
  return out;
}

std::string months_cutoff(DatabaseDialect dialect, std::uint32_t months) {
  switch (dialect) {
    case DatabaseDialect::H2:
      return fmt::format("DATEADD('MONTH', -{}, CURRENT_DATE)", months);
    case DatabaseDialect::SqlServer:
      return fmt::format("DATEADD(month, -{}, CONVERT(date, GETDATE()))", months);
    case DatabaseDialect::Generic:
      break;
  }
  return fmt::format("CURRENT_DATE - INTERVAL '{}' MONTH", months);
}

std::string days_cutoff(DatabaseDialect dialect, std::uint32_t days) {
  switch (dialect) {
    case DatabaseDialect::H2:
      return fmt::format("DATEADD('DAY', -{}, CURRENT_DATE)", days);
    case DatabaseDialect::SqlServer:
      return fmt::format("DATEADD(day, -{}, CONVERT(date, GETDATE()))", days);
    case DatabaseDialect::Generic:
      break;
  }
  return fmt::format("CURRENT_DATE - INTERVAL '{}' DAY", days);
}

bool refers_to(const ForeignKeyMetadata& key, const EntityMetadata& entity) {
  return text::ascii_iequals(key.target_entity, entity.name) || text::ascii_iequals(key.target_entity, entity.table);
}

std::string scope_of(const std::filesystem::path& project_root, const DatabaseRuntime& runtime) {
  return paths::display(project_root) + " / " + runtime.environment;
}

bool is_log_style(const EntityMetadata& entity) {
  const std::string name = text::ascii_lower(entity.name);
  const std::string table = text::ascii_lower(entity.table);
  if (name.starts_with("lease") || table.starts_with("lease")) return false;
  const bool word = std::ranges::any_of(kLogWords, [&](std::string_view w) {
    return name.find(w) != std::string::npos || table.find(w) != std::string::npos;
  });
  return word && !entity.timestamp_columns.empty();
}

std::string joined_tables(const std::vector<const EntityMetadata*>& entities) {
  std::string out;
  for (const auto* entity : entities) {
    if (!out.empty()) out += ", ";
    out += comment_safe(entity->table);
  }
  return out;
}

}  // namespace

bool is_plain_sql_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::ranges::all_of(name.substr(1), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '$'; });
}

std::optional<std::string> preferred_timestamp_column(const EntityMetadata& entity) {
  if (entity.timestamp_columns.empty()) return std::nullopt;
  if (auto preferred = first_preferred(entity, kPreferredTimestamps)) return preferred;
  return entity.timestamp_columns.front();
}

std::optional<std::string> preferred_login_timestamp_column(const EntityMetadata& entity) {
  return first_preferred(entity, kPreferredLoginTimestamps);
}

void collect_cascade_cleanup_sql(const MetadataCatalog& catalog, const EntityMetadata& entity,
                                 const std::string& predicate, std::vector<std::string>& validation,
                                 std::vector<std::string>& candidate, std::vector<std::string>& notes,
                                 std::set<std::string>& emitted_deletes, std::vector<std::string>& path) {
  if (std::ranges::any_of(path, [&](const std::string& name) { return text::ascii_iequals(name, entity.name); })) {
    notes.push_back(fmt::format("Skipped recursive cleanup for {} because a dependency cycle was detected.",
                                comment_safe(entity.table)));
    return;
  }
  if (!is_plain_sql_identifier(entity.table)) {
    notes.push_back(fmt::format("Skipped cleanup for {} because its table name is not a plain SQL identifier.",
                                comment_safe(entity.table)));
    return;
  }
  path.push_back(entity.name);
  std::vector<const EntityMetadata*> dependents;
  for (const auto& other : catalog.entities) {
    if (std::ranges::any_of(other.foreign_keys,
                            [&](const ForeignKeyMetadata& key) { return refers_to(key, entity); })) {
      dependents.push_back(&other);
    }
  }
  if (path.size() == 1) {
    if (dependents.empty()) {
      notes.push_back(fmt::format("No direct dependents were discovered for {}.", entity.table));
    } else {
      notes.push_back(fmt::format("Direct dependents discovered for {}: {}", entity.table, joined_tables(dependents)));
    }
  }
  for (const auto* dependent : dependents) {
    std::vector<std::string> clauses;
    bool plain = true;
    for (const auto& key : dependent->foreign_keys) {
      if (!refers_to(key, entity) || !key.column_name) continue;
      plain = plain && is_plain_sql_identifier(*key.column_name);
      clauses.push_back(fmt::format("{} IN (SELECT ID FROM {} WHERE {})", *key.column_name, entity.table, predicate));
    }
    if (clauses.empty()) continue;
    if (!plain) {
      notes.push_back(
          fmt::format("Skipped cleanup for {} because a column that refers to {} is not a plain SQL identifier.",
                      comment_safe(dependent->table), comment_safe(entity.table)));
      continue;
    }
    const std::string dependent_predicate =
        clauses.size() == 1 ? clauses.front() : "(" + fmt::format("{}", fmt::join(clauses, " OR ")) + ")";
    collect_cascade_cleanup_sql(catalog, *dependent, dependent_predicate, validation, candidate, notes, emitted_deletes,
                                path);
  }
  validation.push_back(fmt::format("SELECT COUNT(*) AS candidate_rows FROM {} WHERE {};", entity.table, predicate));
  std::string deletion = fmt::format("DELETE FROM {} WHERE {};", entity.table, predicate);
  if (emitted_deletes.insert(deletion).second) candidate.push_back(std::move(deletion));
  path.pop_back();
}

SqlPlan build_cascade_retention_plan(const std::filesystem::path& project_root, const DatabaseRuntime& runtime,
                                     const MetadataCatalog& catalog, std::string_view plan_name,
                                     const EntityMetadata* entity, std::uint32_t retention_months,
                                     const TimestampChooser& chooser, std::string_view missing_metadata_note,
                                     std::string_view no_sql_line) {
  SqlPlan plan{std::string(plan_name), scope_of(project_root, runtime), {}, {}, {}, true};
  if (entity == nullptr) {
    plan.validation_sql.push_back("-- " + std::string(missing_metadata_note));
    plan.candidate_sql.emplace_back(no_sql_line);
    plan.notes.emplace_back(missing_metadata_note);
    return plan;
  }
  const auto column = chooser(*entity);
  if (!column) {
    plan.validation_sql.push_back(
        fmt::format("-- The {} entity does not expose a cleanup timestamp in metadata for {}.",
                    comment_safe(entity->name), comment_safe(paths::display(entity->source_path))));
    plan.validation_sql.emplace_back("-- Add an explicit timestamp override before enabling destructive cleanup.");
    plan.candidate_sql.emplace_back(no_sql_line);
    plan.notes.emplace_back("Cleanup remains validation-only until a timestamp column is configured.");
    return plan;
  }
  const std::string predicate =
      *column + " < " + months_cutoff(dialect_from_db_type(runtime.db_type), retention_months);
  std::set<std::string> emitted;
  std::vector<std::string> path;
  collect_cascade_cleanup_sql(catalog, *entity, predicate, plan.validation_sql, plan.candidate_sql, plan.notes, emitted,
                              path);
  if (plan.candidate_sql.empty()) plan.candidate_sql.emplace_back(no_sql_line);
  return plan;
}

std::vector<SqlPlan> report_plans(const std::filesystem::path& project_root, const DatabaseRuntime& runtime,
                                  const MetadataCatalog& catalog, const config::SqlConfig& sql) {
  std::vector<SqlPlan> plans;
  plans.push_back(build_cascade_retention_plan(
      project_root, runtime, catalog, "Policy period cleanup", find_entity(catalog.entities, "PolicyPeriod"), 6,
      preferred_timestamp_column, "PolicyPeriod metadata is missing, so the module only emits validation steps.",
      "-- No PolicyPeriod cleanup SQL could be generated."));
  plans.push_back(build_cascade_retention_plan(project_root, runtime, catalog, "Policy cleanup",
                                               find_entity(catalog.entities, "Policy"), 6, preferred_timestamp_column,
                                               "Policy metadata is missing, so the module only emits validation steps.",
                                               "-- No Policy cleanup SQL could be generated."));

  constexpr std::string_view kUserMissing = "User metadata is missing, so only a report can be produced.";
  if (const EntityMetadata* user = find_entity(catalog.entities, "User")) {
    plans.push_back(build_cascade_retention_plan(project_root, runtime, catalog, "Inactive user cleanup", user, 3,
                                                 preferred_login_timestamp_column, kUserMissing,
                                                 "-- No destructive user cleanup SQL was generated."));
  } else {
    plans.push_back(SqlPlan{"Inactive user cleanup",
                            scope_of(project_root, runtime),
                            {"-- " + std::string(kUserMissing)},
                            {"-- No User cleanup SQL could be generated."},
                            {std::string(kUserMissing)},
                            true});
  }

  SqlPlan logs{"Log data cleanup", scope_of(project_root, runtime), {}, {}, {}, true};
  std::vector<const EntityMetadata*> log_entities;
  for (const auto& entity : catalog.entities) {
    if (is_log_style(entity)) log_entities.push_back(&entity);
  }
  if (log_entities.empty()) {
    logs.validation_sql.emplace_back("-- No log-style tables were discovered in metadata.");
    logs.candidate_sql.emplace_back("-- No log cleanup SQL could be generated.");
    logs.notes.emplace_back(
        "Log cleanup falls back to validation-only mode because no log-style entities were discovered.");
  } else {
    logs.notes.push_back("Log-style tables discovered: " + joined_tables(log_entities));
    std::set<std::string> emitted;
    const std::string cutoff = days_cutoff(dialect_from_db_type(runtime.db_type), 90);
    for (const auto* entity : log_entities) {
      const std::string column = *preferred_timestamp_column(*entity);
      std::vector<std::string> path;
      collect_cascade_cleanup_sql(catalog, *entity, column + " < " + cutoff, logs.validation_sql, logs.candidate_sql,
                                  logs.notes, emitted, path);
    }
    if (logs.candidate_sql.empty()) logs.candidate_sql.emplace_back("-- No log cleanup SQL could be generated.");
  }
  plans.push_back(std::move(logs));

  if (!sql.pre_server_commands.empty()) {
    plans.push_back(SqlPlan{"Pre-server SQL commands",
                            "configuration",
                            {"-- Review the configured SQL commands before execution."},
                            sql.pre_server_commands,
                            {"Commands come from the local [SQL] configuration block and should be reviewed before "
                             "the server starts."},
                            true});
  }
  return plans;
}

}  // namespace velmora::database
