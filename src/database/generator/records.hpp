#pragma once
// The records every cleanup script generator shares: the request the command line fills, the
// transaction mode of a script and the report each generator returns and its entry prints.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/entity_root.hpp"

namespace velmora::database::generator {

struct DatabaseSchemaSnapshot;

enum class CleanupSqlTransactionMode { atomic, streaming };

struct CleanupSqlGeneratorRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> fk_snapshot;
  // The fk_snapshot file already read and normalized (read_snapshot_file), when a caller that
  // generates several scripts from one file has it; the file is not read again.
  std::shared_ptr<const DatabaseSchemaSnapshot> preloaded_fk_snapshot;
  std::optional<std::filesystem::path> snapshot_output;
  std::string root_entity = "PolicyPeriod";
  std::optional<std::string> root_timestamp_column;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;
  bool trusted_connection = false;
  RetentionWindow retention = RetentionWindow::months(6);
  std::optional<std::uint32_t> delete_batch_size;
  std::optional<std::uint32_t> root_batch_size;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  std::optional<std::uint64_t> effdated_heavy_threshold;
  std::optional<std::uint64_t> descendant_heavy_threshold;
  bool effdated_disable_root_nonclustered_indexes = false;
  bool full_policy_family_cleanup = false;
  bool full_policy_family_keep_latest_per_business_unit = false;
  bool skip_orphan_effdated_cleanup = false;
  bool cleanup_orphan_retireables = false;
  bool shrink_database_at_end = false;
  bool cleanup_unused_accounts = false;
  bool cleanup_unused_organizations = false;
  bool cleanup_unused_users = false;
};

struct CleanupSqlGeneratorReport {
  std::filesystem::path output_path;
  std::string root_table;  // "schema.table", unbracketed
  std::string snapshot_source;
  std::string rules_source;
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kBuiltInRules = "built-in defaults";

// The path as the platform displays it (bytes that are not UTF-8 become U+FFFD).
std::string rules_source_text(std::filesystem::path path);

// "{label}: {path}", the root table, snapshot and rules lines, then "Warnings:" and "- {warning}"
// lines when there are any; every line ends with a line feed.
std::string render_generator_report(std::string_view label, const CleanupSqlGeneratorReport& report);

}  // namespace velmora::database::generator
